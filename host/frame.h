// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces every plug-in shares: the info banner and the assist lookup.
#pragma once

#include <stdint.h>

// Selectors of an assist request.
enum AssistSelector {
    ASSIST_INLET = 1,
    ASSIST_OUTLET = 2,
};

// The texts of a class's inlets and outlets, leftmost first.
struct AssistTable {
    const char *const *inlets;
    int32_t inlet_count;
    const char *const *outlets;
    int32_t outlet_count;
};

// Copies the text for (selector, index), with its zero byte, into `buffer`;
// writes nothing when the table has no text for the pair.
void frame_assist(const AssistTable &table, int32_t selector, int32_t index, char *buffer);

// Prints the two-line info banner with the class name, the build date (as
// "Feb 24 2009") and the maker's address.
void frame_banner(const char *class_name);
