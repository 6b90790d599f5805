// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/frame.h"

#include <string.h>

#include "host/api.h"

#ifndef MSP_MAKER_URL
#error "MSP_MAKER_URL must be set by the build"
#endif

// __DATE__ pads a one-digit day with a blank ("Feb  4 2009"); the banner
// shows the day without it ("Feb 4 2009").
static const char compiler_date[] = __DATE__;

static const char *build_date() {
    static char date[sizeof compiler_date];
    if (date[0] == 0) {
        const char *from = compiler_date;
        char *to = date;
        for (int k = 0; from[k] != 0; ++k) {
            if (k == 4 && from[k] == ' ') continue;
            *to++ = from[k];
        }
        *to = 0;
    }
    return date;
}

void frame_assist(const AssistTable &table, int32_t selector, int32_t index, char *buffer) {
    const char *const *texts;
    int32_t count;
    if (selector == ASSIST_INLET) {
        texts = table.inlets;
        count = table.inlet_count;
    } else if (selector == ASSIST_OUTLET) {
        texts = table.outlets;
        count = table.outlet_count;
    } else {
        return;
    }
    if (index < 0 || index >= count) return;
    const char *text = texts[index];
    memcpy(buffer, text, strlen(text) + 1);
}

void frame_banner(const char *class_name) {
    post("%s object by Tavrin", class_name);
    // The address is a build setting, spliced into the format; the build
    // refuses one that holds a '%'.
    post("Last updated on %s - " MSP_MAKER_URL, build_date());
}
