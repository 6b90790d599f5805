// SPDX-License-Identifier: GPL-3.0-or-later
// The test build of the binary also exports what the plug-in's calls of
// the host amount to, for the adapter's test (tests/lv2/lv2_test.cpp).
#include "lv2/host.h"

extern "C" __attribute__((visibility("default"))) msp_lv2::HostStats *msp_lv2_host_stats(void) {
    return &msp_lv2::host_stats();
}
