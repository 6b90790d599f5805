// SPDX-License-Identifier: GPL-3.0-or-later
// The external's one exported entry, named by Pd's rule for a class ending
// in "~" ("platetank~" is set up by platetank_tilde_setup). The build names
// the class and the function for each plug-in.
#include "pd/bridge.h"

#if !defined(MSP_PD_CLASS_NAME) || !defined(MSP_PD_SETUP)
#error "MSP_PD_CLASS_NAME and MSP_PD_SETUP must be set by the build"
#endif

// The plug-in's entry. It is local to the external (the version script
// exports only the setup function), so Pd's own main is never in its way.
extern "C" int msp_pd_plugin_main(void) __asm__("main");

extern "C" __attribute__((visibility("default"))) void MSP_PD_SETUP(void) {
    msp_pd::load(MSP_PD_CLASS_NAME, msp_pd_plugin_main);
}
