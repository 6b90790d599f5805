// SPDX-License-Identifier: GPL-3.0-or-later
// binlevel~'s levels, Lanes::width bins at a time. Included by
// spectral/binlevel.cpp once per instruction set (see simd/kernel_copies.h).

#include "spectral/level_lanes.h"

static void binlevel_run(const float *const (&in)[2], float *const (&out)[1], int32_t n, float threshold) {
    const LevelLanes levels(threshold);
    for_each_lane_group(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // Both inputs of the group are read before the output is written,
        // so the output vector may be one of the input vectors.
        const Lanes::Doubles power = LevelLanes::power(from[0] + i, from[1] + i);
        Lanes::store(to[0] + i, levels.level(power, power));
    });
}
