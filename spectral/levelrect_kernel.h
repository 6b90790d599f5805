// SPDX-License-Identifier: GPL-3.0-or-later
// levelrect~'s cartesian bins, Lanes::width at a time. Included by
// spectral/levelrect.cpp once per instruction set (see simd/kernel_copies.h).

static void levelrect_run(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    // The level binlevel~ gives a bin without energy: at or below it a bin
    // comes back as exact zeros rather than a tiny amplitude.
    const Lanes::Doubles no_energy = Lanes::splat(-76.0);
    // A product with 0.05: a division by 20 would round differently and
    // break exact agreement with other builds of this converter.
    const Lanes::Doubles level_to_exponent = Lanes::splat(0.05);
    const Lanes::Doubles zero = Lanes::splat(0.0);
    for_each_lane_group(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // Both inputs of the group are read before an output is written, so
        // an output vector may be one of the input vectors.
        const Lanes::Doubles level = Lanes::load(from[0] + i);
        const Lanes::Doubles phase = Lanes::load(from[1] + i);
        // NaN fails the test. Silent bins get harmless arguments: their
        // outputs are zeros whatever the functions give, and a huge phase
        // would only take the library's slow path.
        const auto audible = level > no_energy;
        // pow(10, x) as exp10(x), the same function of x: the library's
        // vector exp10 is about five times as fast as its vector pow.
        const Lanes::Doubles amplitude = Lanes::narrow(Lanes::exp10(audible ? level * level_to_exponent : zero));
        const Lanes::Doubles turn = audible ? phase : zero;
        const Lanes::Doubles re = Lanes::cos(turn) * amplitude;
        const Lanes::Doubles im = Lanes::sin(turn) * amplitude;
        Lanes::store(to[0] + i, audible ? re : zero);
        Lanes::store(to[1] + i, audible ? im : zero);
    });
}
