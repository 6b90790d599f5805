// binlevel~'s levels, Lanes::width bins at a time. Included by
// spectral/binlevel.cpp once per instruction set (see host/lanes.h).

static void binlevel_run(const float *const (&in)[2], float *const (&out)[1], int32_t n, float threshold) {
    const Lanes::Doubles floor = Lanes::splat(threshold);
    const Lanes::Doubles decibels = Lanes::splat(10.0);
    const Lanes::Doubles no_energy = Lanes::splat(-76.0);
    const Lanes::Doubles harmless = Lanes::splat(1.0);
    for_each_lane_group(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // Both inputs of the group are read before the output is written,
        // so the output vector may be one of the input vectors.
        const Lanes::Doubles re = Lanes::load(from[0] + i);
        const Lanes::Doubles im = Lanes::load(from[1] + i);
        const Lanes::Doubles power = Lanes::narrow(Lanes::add_exact_product(re, re, im * im));
        // The test of the float power against the float threshold; NaN
        // fails it. A bin that fails gets its level from the select below,
        // and log10 of its 0 or NaN would only take the library's slow path.
        const auto energy = power > floor;
        const Lanes::Doubles level = decibels * Lanes::log10(energy ? power : harmless);
        Lanes::store(to[0] + i, energy ? level : no_energy);
    });
}
