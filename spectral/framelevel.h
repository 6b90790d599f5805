// SPDX-License-Identifier: GPL-3.0-or-later
// The instance record of framelevel~, shared by the plug-in and the
// reference form of its perform routine.
#pragma once

#include "host/api.h"

struct Framelevel {
    SignalHeader header;
    // Reciprocal of the reference power. Only ever holds a float value, so
    // that a frame continuing into the next vector sees the same reference.
    double ref_recip;
    // Power at or below which a bin carries no energy.
    double threshold;
};
