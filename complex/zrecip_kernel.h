// SPDX-License-Identifier: GPL-3.0-or-later
// zrecip~'s reciprocals, two lane groups at a time. Included by
// complex/zrecip.cpp once per instruction set (see simd/kernel_copies.h).

static void zrecip_run(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    const Lanes::Floats zero = Lanes::splat_floats(0.0f);
    const Lanes::Doubles one = Lanes::splat(1.0);
    const Lanes::Doubles minus_one = Lanes::splat(-1.0);
    struct Reciprocal {
        Lanes::Doubles re, im;
    };
    // 1 / (a + bi) = (a - bi) / (a² + b²), for the lane group of real
    // parts at `re` and imaginary parts at `im`.
    auto reciprocal = [&](const float *re, const float *im) MSP_INLINE_LAMBDA {
        const Lanes::Doubles a = Lanes::load(re);
        const Lanes::Doubles b = Lanes::load(im);
        // Squares of float parts neither overflow nor vanish in double, so
        // the input needs no rescaling, and a² + b² is zero only for a
        // zero input, whose NaN reciprocal the guard below discards.
        const Lanes::Doubles r = one / Lanes::add_exact_product(a, a, b * b);
        return Reciprocal{a * r, (b * minus_one) * r};
    };
    for_each_lane_group<2>(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // Every input of the step is read before an output is written, so
        // an output vector may be one of the input vectors.
        const Lanes::Floats re = Lanes::load_floats(from[0] + i);
        const Lanes::Floats im = Lanes::load_floats(from[1] + i);
        const Reciprocal first = reciprocal(from[0] + i, from[1] + i);
        const Reciprocal second = reciprocal(from[0] + i + Lanes::width, from[1] + i + Lanes::width);
        // A zero input (both parts zero, of either sign) gives +0; an
        // input with one zero part is inverted like any other. A NaN part
        // does not count as zero. A mask on the float samples themselves,
        // not a branch.
        const auto guarded = (re == zero) & (im == zero);
        Lanes::store_floats(to[0] + i, Lanes::zero_where(guarded, Lanes::narrow_pair(first.re, second.re)));
        Lanes::store_floats(to[1] + i, Lanes::zero_where(guarded, Lanes::narrow_pair(first.im, second.im)));
    });
}
