// SPDX-License-Identifier: GPL-3.0-or-later
// The instance record of binlevel~, shared by the plug-in and the reference
// form of its perform routine.
#pragma once

#include "host/api.h"

struct Binlevel {
    SignalHeader header;
    // Power at or below which a bin carries no energy.
    double threshold;
};
