// zratio~'s quotients, Lanes::width samples at a time. Included by
// complex/zratio.cpp once per instruction set (see host/lanes.h).

static void zratio_run(const float *const (&in)[4], float *const (&out)[2], int32_t n) {
    const Lanes::Doubles zero = Lanes::splat(0.0);
    const Lanes::Doubles one = Lanes::splat(1.0);
    for_each_lane_group(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // (a + bi) / (c + di) = (a + bi)(c - di) / (c² + d²). Every input
        // of the group is read before an output is written, so an output
        // vector may be one of the input vectors.
        const Lanes::Doubles a = Lanes::load(from[0] + i);
        const Lanes::Doubles b = Lanes::load(from[1] + i);
        const Lanes::Doubles c = Lanes::load(from[2] + i);
        const Lanes::Doubles d = Lanes::load(from[3] + i);
        // Squares of float parts neither overflow nor vanish in double, so
        // the divisor needs no rescaling. A divisor with a zero part makes
        // this infinite or NaN, which the guard below discards.
        const Lanes::Doubles r = one / Lanes::add_exact_product(c, c, d * d);
        const Lanes::Doubles quotient_re = Lanes::add_exact_product(a, c, b * d) * r;
        const Lanes::Doubles quotient_im = Lanes::subtract_from_exact_product(b, c, a * d) * r;
        // Either divisor part at zero (either sign; widening keeps it)
        // silences the bin, not only a zero divisor: a purely real or
        // purely imaginary divisor gives zeros too. A NaN part does not
        // count as zero. A mask, not a branch, and +0 either way.
        const auto guarded = (c == zero) | (d == zero);
        Lanes::store(to[0] + i, Lanes::zero_where(guarded, quotient_re));
        Lanes::store(to[1] + i, Lanes::zero_where(guarded, quotient_im));
    });
}
