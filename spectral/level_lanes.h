// SPDX-License-Identifier: GPL-3.0-or-later
// What binlevel~'s and framelevel~'s kernels share, Lanes::width bins at a
// time: the float power of a cartesian bin and its level in dB. Included by
// both kernel headers, so once per instruction set like them (no include
// guard: each copy lives in its own namespace).

struct LevelLanes {
    Lanes::Doubles floor;
    Lanes::Doubles decibels;
    Lanes::Doubles no_energy;
    Lanes::Doubles harmless;

    explicit MSP_INLINE LevelLanes(float threshold)
        : floor(Lanes::splat(threshold)), decibels(Lanes::splat(10.0)), no_energy(Lanes::splat(-76.0)),
          harmless(Lanes::splat(1.0)) {}

    // re² + im², rounded to float, of the bins at `re` and `im`.
    static MSP_INLINE Lanes::Doubles power(const float *re, const float *im) {
        const Lanes::Doubles x = Lanes::load(re);
        const Lanes::Doubles y = Lanes::load(im);
        return Lanes::narrow(Lanes::add_exact_product(x, x, y * y));
    }

    // 10 log10(x) for a bin whose float power passes the test against the
    // float threshold, the no-energy level for one that fails it (NaN
    // fails). A failing bin's log10 is taken of 1 instead: of its 0 or NaN
    // it would only take the library's slow path.
    MSP_INLINE Lanes::Doubles level(Lanes::Doubles power, Lanes::Doubles x) const {
        const auto energy = power > floor;
        const Lanes::Doubles level = decibels * Lanes::log10(energy ? x : harmless);
        return energy ? level : no_energy;
    }
};
