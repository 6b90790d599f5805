// SPDX-License-Identifier: GPL-3.0-or-later
// The decay gains of a decay-time signal: for each sample d > 0 the float
// (float)pow(10.0, numerator / (double)d), bit for bit, with pow called
// only where a faster form cannot prove that it rounds to the same float.
//
// The fast form, for an exponent e with |e| <= FAST_EXP10_LIMIT:
//   t = e * LOG2_10, n = t rounded to a whole number, r = t - n,
//   y = p(r) * 2^n, p the Taylor polynomial of 2^r of degree 11,
// all in double, with no fused operation. Its error against the exact
// power 10^e, relative, with u = 2^-53:
// - t: LOG2_10 lies within 1.7e-16 < 2^-52 of log2(10), times |e| <= 37
//   below 2^-46.79; the product, below 128 in magnitude, rounds by at most
//   2^-47. So t is e log2(10) within 2^-45.89, and 2^t is 10^e within a
//   factor 2^(2^-45.89), a relative 2^-46.41.
// - n and r are exact: t + 1.5 * 2^52 rounds to the nearest whole number
//   (its unit in the last place is 1 while |t| < 2^51), taking 1.5 * 2^52
//   away again is exact, and t - n is a multiple of t's last place below
//   1 in magnitude, so it is a double. |r| <= 1/2.
// - 2^n: the low 52 bits of t + 1.5 * 2^52 hold 2^51 + n; shifted up by 52
//   they leave n in the exponent field (mod 2^64), and adding 1023 << 52
//   makes the double 2^n, for |n| <= 123. The product p * 2^n is exact:
//   it stays within the normal range.
// - Truncation: the Lagrange remainder of 2^r = sum (r ln 2)^k / k! after
//   degree 11 is at most (ln 2 / 2)^12 / 12! * 2^(1/2), against 2^r >=
//   2^(-1/2): relative 2 * 6.29e-15 < 2^-46.17.
// - Rounding in the evaluation (Estrin's scheme below, no fused
//   operations): the computed p is sum c_k r^k (1 + theta_k), each theta_k
//   a product of the roundings on term k's path, at most 15 (c_11 r^11:
//   the product and sum of its pair, r^2 and its product and sum, r^4
//   with its three and its product and sum, twice over, the last sum).
//   With its coefficient's, at most 16: |theta_k| <= gamma(16) =
//   16u / (1 - 16u) < 2^-48.99 (Higham, Accuracy and Stability of
//   Numerical Algorithms, lemma 3.1), times sum |c_k| |r|^k <= 2^(1/2),
//   against 2^r: 2^-47.99. This covers the coefficients' own errors, each
//   within u of ln(2)^k / k!.
// Together (2^-46.41 + 2^-46.17 + 2^-47.99): y is 10^e within a
// relative eps < 2^-45.
//
// glibc's pow states an error below 0.54 units in the last place (its
// source's comment); allowing a whole unit, a relative 2^-52, pow's result
// P lies within (2^-45 + 2^-52) / (1 - 2^-45) < 2^-44.9 of y, relative
// to y. The interval y * (1 -+ 2^-40), each end rounded (moving it by at
// most a relative u inward), holds P with room to spare: it would hold it
// for a pow a thousand units in the last place off. Rounding to float is
// monotonic: if both ends round to the same float, so does every double
// between them, P included, and that float is (float)P. Otherwise (about one exponent in 50000, where y lies that near
// the midpoint between two floats) pow decides. |e| <= 37 keeps 10^e, the
// interval and the float between 1e-37 and 1e37, normal numbers, so the
// flush-to-zero modes of the perform routine change nothing.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "reverb/elements.h"
#include "simd/dispatch.h"

// Exponents of at most this magnitude take the fast form.
constexpr double FAST_EXP10_LIMIT = 37.0;

// The fast form's interval around y: 1 -+ 2^-40.
constexpr double FAST_EXP10_BELOW = 1.0 - 0x1p-40;
constexpr double FAST_EXP10_ABOVE = 1.0 + 0x1p-40;

// The nearest double to log2(10).
constexpr double LOG2_10 = 0x1.a934f0979a371p+1;
// Added and taken away again, rounds a double below 2^51 in magnitude to
// a whole number.
constexpr double ROUNDING_SHIFT = 0x1.8p52;

// ln(2)^k / k!, k = 0 to 11, each the nearest double.
constexpr double EXP2_TAYLOR[12] = {
    0x1.0000000000000p+0,  0x1.62e42fefa39efp-1,  0x1.ebfbdff82c58fp-3,  0x1.c6b08d704a0c0p-5,
    0x1.3b2ab6fba4e77p-7,  0x1.5d87fe78a6731p-10, 0x1.430912f86c787p-13, 0x1.ffcbfc588b0c7p-17,
    0x1.62c0223a5c824p-20, 0x1.b5253d395e7c4p-24, 0x1.e4cf5158b8ecap-28, 0x1.e8cac7351bb25p-32,
};

// 10^e by the fast form, for |e| <= FAST_EXP10_LIMIT; for any other e a
// number that means nothing.
MSP_INLINE double fast_exp10(double e) {
    double t = e * LOG2_10;
    double shifted = t + ROUNDING_SHIFT;
    double n = shifted - ROUNDING_SHIFT;
    double r = t - n;
    // Estrin's scheme: the pairs, then the pairs of pairs, so that the
    // longest chain of dependent operations is 8 long, not the 22 of
    // Horner's rule; the loop around it keeps more runs in flight.
    const double *c = EXP2_TAYLOR;
    double r2 = r * r;
    double r4 = r2 * r2;
    double q0 = c[1] * r + c[0], q1 = c[3] * r + c[2], q2 = c[5] * r + c[4];
    double q3 = c[7] * r + c[6], q4 = c[9] * r + c[8], q5 = c[11] * r + c[10];
    double s0 = q1 * r2 + q0, s1 = q3 * r2 + q2, s2 = q5 * r2 + q4;
    double p = (s2 * r4 + s1) * r4 + s0;
    uint64_t bits;
    memcpy(&bits, &shifted, sizeof bits);
    uint64_t scale_bits = (bits << 52) + ((uint64_t)1023 << 52);
    double scale;
    memcpy(&scale, &scale_bits, sizeof scale);
    return p * scale;
}

// The least decay time from which on every exponent numerator / d lies
// within FAST_EXP10_LIMIT: the float above |numerator| / 37 (which is
// within a unit of double rounding of the exact quotient, far closer than
// a float's step). NaN, below which nothing lies, for a numerator that is
// not a number or too large.
MSP_INLINE float least_fast_decay_ms(double numerator) {
    const double least = fabs(numerator) / FAST_EXP10_LIMIT;
    return least < 3e38 ? nextafterf((float)least, INFINITY) : NAN;
}

// The exponent's numerator at a sample rate, with the least decay time the
// fast form takes for it, found once for all the runs of a vector.
struct DecayGainForm {
    double numerator;
    float least_fast_ms;
};

MSP_INLINE DecayGainForm decay_gain_form(double numerator) {
    return {numerator, least_fast_decay_ms(numerator)};
}

// The gains of eight decay times by the fast form. unproven[i] comes out
// nonzero where pow has to decide: the gain not proven, or the time too
// short for the fast form (NaN and not above 0 included), which is taken
// as 1e30 ms, an exponent near 0, so that nothing overflows there. Each
// lane of `lanes` gathers its unproven flags. The times are sorted out in
// a loop of their own: a choice of divisor inside the loop that divides
// keeps the compiler from vectorising it.
MSP_INLINE void fast_gains_part(const DecayGainForm &form, const float *__restrict decay_ms, float *__restrict gains,
                                int32_t *__restrict unproven, int32_t *__restrict lanes) {
    float fast_ms[8];
    int32_t too_short[8];
    for (int32_t i = 0; i < 8; ++i) {
        fast_ms[i] = decay_ms[i] >= form.least_fast_ms ? decay_ms[i] : 1e30f;
        too_short[i] = !(decay_ms[i] >= form.least_fast_ms);
    }
    for (int32_t i = 0; i < 8; ++i) {
        double y = fast_exp10(form.numerator / (double)fast_ms[i]);
        float low = (float)(y * FAST_EXP10_BELOW);
        float high = (float)(y * FAST_EXP10_ABOVE);
        gains[i] = low;
        unproven[i] = (low != high) | too_short[i];
        lanes[i] |= unproven[i];
    }
}

// The longest run of samples whose gains are computed together.
constexpr int32_t DECAY_GAIN_RUN = 128;

// gains[i] = (float)pow(10.0, numerator / (double)decay_ms[i]) for count
// decay times, up to DECAY_GAIN_RUN, read and written where they lie.
// Whole parts of eight go through the fast form in place; the rest, at
// most seven, through a part filled up with the last decay time, which
// needs pow only where that time does. Returns how many gains pow
// decided.
MSP_INLINE int32_t exact_gains(const DecayGainForm &form, const float *decay_ms, int32_t count, float *gains) {
    int32_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t unproven[DECAY_GAIN_RUN + 8];
    int32_t from = 0;
    for (; count - from >= 8; from += 8) {
        fast_gains_part(form, decay_ms + from, gains + from, unproven + from, lanes);
    }
    if (from < count) {
        float rest_ms[8], rest_gains[8];
        for (int32_t i = 0; i < 8; ++i) rest_ms[i] = decay_ms[from + i < count ? from + i : count - 1];
        fast_gains_part(form, rest_ms, rest_gains, unproven + from, lanes);
        for (int32_t i = from; i < count; ++i) gains[i] = rest_gains[i - from];
    }
    int32_t needed = 0;
    for (int32_t lane : lanes) needed |= lane;
    // Almost always none: the look at every sample is left for a run that
    // has one.
    if (needed == 0) return 0;
    int32_t decided = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (unproven[i] != 0) {
            gains[i] = (float)pow(10.0, form.numerator / (double)decay_ms[i]);
            ++decided;
        }
    }
    return decided;
}

// takes[i] = 1 where sample i of d takes a new gain: it differs from the
// sample before and is greater than 0. Taking the sample before, rather
// than the last one that changed the gain, makes no difference: the two
// compare equal (as +0 and -0 do), and whatever compares equal to the one
// compares equal to the other. Counted in eight lanes, which vectorise.
MSP_INLINE void takes_range(const float *__restrict d, int32_t *__restrict takes, int32_t *__restrict lanes,
                            int32_t from, int32_t count) {
    for (int32_t i = from; i < from + count; ++i) {
        takes[i] = (d[i] != d[i - 1]) & (d[i] > 0.0f);
        lanes[i - from] += takes[i];
    }
}

MSP_INLINE void fill_range(float value, float *__restrict out, int32_t from, int32_t count) {
    for (int32_t i = from; i < from + count; ++i) out[i] = value;
}

// The gains of n samples of a decay-time signal, as one call per sample of
// plate_signal_gain gives them, calling it only where the sample differs
// from the one before (a repeated value gives the same gain again):
// gains[i] = (float)pow(10.0, numerator / decay_ms[i]) where decay_ms[i]
// is greater than 0 and differs from the sample before, the gain of the
// sample before where it does not. `last_decay_ms` and `gain` carry the
// sample and the gain before the first one and come back with the last
// ones.
//
// The samples that take a new gain are marked first; the gains of all of
// them are computed together. A run in which none does, only the first
// does, or every one does, needs no gathering or handing out one by one.
MSP_INLINE void signal_gains(const DecayGainForm &form, const float *decay_ms, int32_t n, float *last_decay_ms,
                             float *gain, float *gains) {
    float g = *gain;
    for (int32_t start = 0; start < n; start += DECAY_GAIN_RUN) {
        const int32_t count = n - start < DECAY_GAIN_RUN ? n - start : DECAY_GAIN_RUN;
        const float *d = decay_ms + start;
        float *out = gains + start;
        int32_t takes[DECAY_GAIN_RUN];
        int32_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        takes[0] = (d[0] != *last_decay_ms) & (d[0] > 0.0f);
        in_vector_parts(count - 1, [&](int32_t from, int32_t part)
                                       MSP_INLINE_LAMBDA { takes_range(d + 1, takes + 1, lanes, from, part); });
        int32_t m = takes[0];
        for (int32_t lane : lanes) m += lane;
        *last_decay_ms = d[count - 1];

        // No sample, or only the first (as at the start of each vector of
        // a held value), takes a new gain.
        if (m == takes[0]) {
            if (m == 1) exact_gains(form, d, 1, &g);
            in_vector_parts(count,
                            [&](int32_t from, int32_t part) MSP_INLINE_LAMBDA { fill_range(g, out, from, part); });
            continue;
        }
        // Every sample does: the gains go straight to their places.
        if (m == count) {
            exact_gains(form, d, count, out);
            g = out[count - 1];
            continue;
        }
        float run_ms[DECAY_GAIN_RUN], run_gains[DECAY_GAIN_RUN];
        int32_t k = 0;
        for (int32_t i = 0; i < count; ++i) {
            run_ms[k] = d[i];
            k += takes[i];
        }
        exact_gains(form, run_ms, m, run_gains);
        k = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (takes[i] != 0) g = run_gains[k++];
            out[i] = g;
        }
    }
    *gain = g;
}
