// SPDX-License-Identifier: GPL-3.0-or-later
// zratio~'s quotients, two lane groups at a time. Included by
// complex/zratio.cpp once per instruction set (see simd/kernel_copies.h).

static void zratio_run(const float *const (&in)[4], float *const (&out)[2], int32_t n) {
    const Lanes::Floats zero = Lanes::splat_floats(0.0f);
    const Lanes::Doubles one = Lanes::splat(1.0);
    struct Quotient {
        Lanes::Doubles re, im;
    };
    // (a + bi) / (c + di) = (a + bi)(c - di) / (c² + d²), for the lane
    // group at index i of the four inputs.
    auto quotient = [&](const float *const *from, int32_t i) MSP_INLINE_LAMBDA {
        const Lanes::Doubles a = Lanes::load(from[0] + i);
        const Lanes::Doubles b = Lanes::load(from[1] + i);
        const Lanes::Doubles c = Lanes::load(from[2] + i);
        const Lanes::Doubles d = Lanes::load(from[3] + i);
        // Squares of float parts neither overflow nor vanish in double, so
        // the divisor needs no rescaling, and c² + d² is zero only for a
        // zero divisor, whose NaN quotient the guard below discards.
        const Lanes::Doubles r = one / Lanes::add_exact_product(c, c, d * d);
        return Quotient{Lanes::add_exact_product(a, c, b * d) * r, Lanes::subtract_from_exact_product(b, c, a * d) * r};
    };
    for_each_lane_group<2>(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // Every input of the step is read before an output is written, so
        // an output vector may be one of the input vectors.
        const Lanes::Floats divisor_re = Lanes::load_floats(from[2] + i);
        const Lanes::Floats divisor_im = Lanes::load_floats(from[3] + i);
        const Quotient first = quotient(from, i);
        const Quotient second = quotient(from, i + Lanes::width);
        // A zero divisor (both parts zero, of either sign) gives +0; a
        // divisor with one zero part is divided like any other. A NaN part
        // does not count as zero. A mask on the float samples themselves,
        // not a branch.
        const auto guarded = (divisor_re == zero) & (divisor_im == zero);
        Lanes::store_floats(to[0] + i, Lanes::zero_where(guarded, Lanes::narrow_pair(first.re, second.re)));
        Lanes::store_floats(to[1] + i, Lanes::zero_where(guarded, Lanes::narrow_pair(first.im, second.im)));
    });
}
