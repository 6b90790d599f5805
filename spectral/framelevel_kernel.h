// framelevel~'s levels, Lanes::width bins at a time. Included by
// spectral/framelevel.cpp once per instruction set (see host/lanes.h).

static void framelevel_run(const float *const (&in)[3], float *const (&out)[1], int32_t n, float &ref_recip,
                           float threshold) {
    const double frame_start = 0.0;
    const double one = 1.0;
    const Lanes::Doubles floor = Lanes::splat(threshold);
    const Lanes::Doubles decibels = Lanes::splat(10.0);
    const Lanes::Doubles no_energy = Lanes::splat(-76.0);
    const Lanes::Doubles harmless = Lanes::splat(1.0);
    for_each_lane_group(in, out, n, [&](const float *const *from, float *const *to, int32_t i) MSP_INLINE_LAMBDA {
        // All inputs of the group are read before the output is written, so
        // the output vector may be one of the input vectors.
        const Lanes::Doubles re = Lanes::load(from[0] + i);
        const Lanes::Doubles im = Lanes::load(from[1] + i);
        const Lanes::Doubles power_lanes = Lanes::narrow(Lanes::add_exact_product(re, re, im * im));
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
        // As in binlevel~: NaN fails the test, and a bin that fails keeps
        // log10 off its 0 or NaN.
        const auto energy = power_lanes > floor;
        const Lanes::Doubles relative = power_lanes * recip;
        const Lanes::Doubles level = decibels * Lanes::log10(energy ? relative : harmless);
        Lanes::store(to[0] + i, energy ? level : no_energy);
    });
}
