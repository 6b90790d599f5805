// zrecip~'s reciprocals, Lanes::width samples at a time. Included by
// complex/zrecip.cpp once per instruction set (see host/lanes.h).

static void zrecip_run(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    const Lanes::Doubles zero = Lanes::splat(0.0);
    const Lanes::Doubles one = Lanes::splat(1.0);
    const Lanes::Doubles minus_one = Lanes::splat(-1.0);
    for_each_lane_group(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // 1 / (a + bi) = (a - bi) / (a² + b²). Both inputs of the group are
        // read before an output is written, so an output vector may be one
        // of the input vectors.
        const Lanes::Doubles a = Lanes::load(from[0] + i);
        const Lanes::Doubles b = Lanes::load(from[1] + i);
        // Squares of float parts neither overflow nor vanish in double, so
        // the input needs no rescaling. An input with a zero part makes
        // this infinite or NaN, which the guard below discards.
        const Lanes::Doubles r = one / Lanes::add_exact_product(a, a, b * b);
        const Lanes::Doubles recip_re = a * r;
        const Lanes::Doubles recip_im = (b * minus_one) * r;
        // Either part at zero (either sign; widening keeps it) silences the
        // bin, not only a zero input: a purely real or purely imaginary
        // input gives zeros too. A NaN part does not count as zero. A
        // mask, not a branch, and +0 either way.
        const auto guarded = (a == zero) | (b == zero);
        Lanes::store(to[0] + i, Lanes::zero_where(guarded, recip_re));
        Lanes::store(to[1] + i, Lanes::zero_where(guarded, recip_im));
    });
}
