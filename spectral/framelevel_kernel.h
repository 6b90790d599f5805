// SPDX-License-Identifier: GPL-3.0-or-later
// framelevel~'s levels, Lanes::width bins at a time. Included by
// spectral/framelevel.cpp once per instruction set (see simd/kernel_copies.h).

#include "spectral/level_lanes.h"

static void framelevel_run(const float *const (&in)[3], float *const (&out)[1], int32_t n, float &ref_recip,
                           float threshold) {
    const double frame_start = 0.0;
    const double one = 1.0;
    const LevelLanes levels(threshold);
    for_each_lane_group(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // All inputs of the group are read before the output is written, so
        // the output vector may be one of the input vectors.
        const Lanes::Doubles power_lanes = LevelLanes::power(from[0] + i, from[1] + i);
        // The reference is the one recursion, bin by bin: a frame start
        // sets it and every bin until the next start takes it. Starts are
        // rare; a group without one takes the reference in force.
        Lanes::Doubles recip = Lanes::splat(ref_recip);
        if (Lanes::any(Lanes::load(from[2] + i) == Lanes::splat(frame_start))) {
            float power[Lanes::width];
            float bin_recip[Lanes::width];
            Lanes::store(power, power_lanes);
            for (int32_t j = 0; j < Lanes::width; ++j) {
                // The start bin becomes the reference before its own level
                // is taken, so it reads (about) 0 dB. -0 starts a frame
                // too; NaN does not.
                if ((double)from[2][i + j] == frame_start) {
                    if (power[j] > threshold) {
                        ref_recip = (float)(one / (double)power[j]);
                    } else {
                        // A silent reference: the threshold stands in for
                        // its power, and every later bin of the frame with
                        // energy reads +inf.
                        ref_recip = (float)(one / (double)threshold);
                    }
                }
                bin_recip[j] = ref_recip;
            }
            recip = Lanes::load(bin_recip);
        }
        // The test is of the bin's own power; the level is of its power
        // relative to the reference.
        Lanes::store(to[0] + i, levels.level(power_lanes, power_lanes * recip));
    });
}
