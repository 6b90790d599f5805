// SPDX-License-Identifier: GPL-3.0-or-later
// ztimes~'s products, Lanes::width samples at a time. Included by
// complex/ztimes.cpp once per instruction set (see simd/kernel_copies.h).

static void ztimes_run(const float *const (&in)[4], float *const (&out)[2], int32_t n) {
    for_each_lane_group(in, out, n, [](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // Every input of the group is read before an output is written,
        // so an output vector may be one of the input vectors.
        const Lanes::Doubles re1 = Lanes::load(from[0] + i);
        const Lanes::Doubles im1 = Lanes::load(from[1] + i);
        const Lanes::Doubles re2 = Lanes::load(from[2] + i);
        const Lanes::Doubles im2 = Lanes::load(from[3] + i);
        // Three products instead of four; k1 serves both parts. The
        // groupings decide the rounding, so they stay as they are.
        const Lanes::Doubles k1 = re1 * (re2 + im2);
        const Lanes::Doubles k2 = im2 * (re1 + im1);
        Lanes::store(to[0] + i, k1 - k2);
        Lanes::store(to[1] + i, k1 + re2 * (im1 - re1));
    });
}
