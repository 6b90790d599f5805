// SPDX-License-Identifier: GPL-3.0-or-later
// The decay gains of a decay-time signal (reverb/decay_gain.h) against
// (float)pow itself: over dense sweeps of every float decay time at the
// common sample rates, at the edges (zero, negative, NaN, infinite,
// subnormal and huge decay times), in both instruction-set copies, and with
// subnormals flushed as in the perform routine.
#include <math.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "reverb/decay_gain.h"
#include "reverb/tank.h"
#include "simd/dispatch.h"
#include "simd/flush_subnormals.h"

namespace {

// The numerator of the gain's exponent at a sample rate, as platetank~
// forms it: ms_per_sample * -16416.
double numerator_at(double sample_rate) {
    return plate_ms_per_sample(sample_rate) * -16416.0;
}

float float_of_bits(uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
uint32_t bits_of(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// exact_gains in runs of DECAY_GAIN_RUN, in each copy; the number of
// values that pow had to decide.
MSP_INLINE int64_t gains_in_runs(double numerator, const float *d, float *gains, int64_t n) {
    const DecayGainForm form = decay_gain_form(numerator);
    int64_t undecided = 0;
    for (int64_t start = 0; start < n; start += DECAY_GAIN_RUN) {
        const int32_t count = (int32_t)std::min<int64_t>(DECAY_GAIN_RUN, n - start);
        undecided += exact_gains(form, d + start, count, gains + start);
    }
    return undecided;
}

int64_t gains_baseline(double numerator, const float *d, float *gains, int64_t n) {
    return gains_in_runs(numerator, d, gains, n);
}

MSP_WIDE_REGION_BEGIN
int64_t gains_wide(double numerator, const float *d, float *gains, int64_t n) {
    return gains_in_runs(numerator, d, gains, n);
}
MSP_WIDE_REGION_END

const double SAMPLE_RATES[] = {44100.0, 48000.0, 96000.0};

// The unoptimised sanitizer build, whose code runs ten times slower and
// which is there for memory and undefined behaviour, takes every seventh
// of the floats that the sweeps below take.
#if defined(__OPTIMIZE__)
const uint32_t SWEEP_THINNING = 1;
#else
const uint32_t SWEEP_THINNING = 7;
#endif

// Every float from `first` up to below `end`, `step` floats apart, through
// both copies against (float)pow; returns the share that pow had to decide.
double expect_exact(double sample_rate, float first, float end, uint32_t step) {
    const double numerator = numerator_at(sample_rate);
    std::vector<float> d;
    for (uint32_t b = bits_of(first); b < bits_of(end); b += step * SWEEP_THINNING) {
        d.push_back(float_of_bits(b));
    }
    std::vector<float> baseline(d.size()), wide(d.size());
    const int64_t undecided = gains_baseline(numerator, d.data(), baseline.data(), (int64_t)d.size());
    if (wide_available()) gains_wide(numerator, d.data(), wide.data(), (int64_t)d.size());
    size_t wrong = 0, wrong_wide = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        const uint32_t expected = bits_of((float)pow(10.0, numerator / (double)d[i]));
        if (bits_of(baseline[i]) != expected && wrong++ < 5) ADD_FAILURE() << d[i] << " ms at " << sample_rate << " Hz";
        if (wide_available() && bits_of(wide[i]) != expected && wrong_wide++ < 5) {
            ADD_FAILURE() << d[i] << " ms at " << sample_rate << " Hz, wide copy";
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(wrong_wide, 0u);
    return (double)undecided / (double)d.size();
}

// Every float decay time from 500 ms to 2 s (16.8 million) at 44.1 kHz,
// from 1 s to 2 s at 48 and 96 kHz.
TEST(DecayGain, EveryFloatOfTheCommonDecayTimes) {
    EXPECT_LT(expect_exact(44100.0, 500.0f, 2000.0f, 1), 1e-4);
    EXPECT_LT(expect_exact(48000.0, 1000.0f, 2000.0f, 1), 1e-4);
    EXPECT_LT(expect_exact(96000.0, 1000.0f, 2000.0f, 1), 1e-4);
}

// Every 331st float from the smallest subnormal to the largest float:
// gains that round to 1, to 0 and everything between, at each rate.
TEST(DecayGain, EveryFloatRangeSampled) {
    for (double sample_rate : SAMPLE_RATES) {
        SCOPED_TRACE(sample_rate);
        expect_exact(sample_rate, float_of_bits(1), std::numeric_limits<float>::infinity(), 331);
    }
}

// Around the edges of the fast form, every float: exponents near -37
// (decay times near 10 ms at 44.1 kHz), and gains near 1 - 2^-25, where
// they start to round to 1 (decay times near 3e10 ms at 44.1 kHz).
TEST(DecayGain, EveryFloatAtTheEdgesOfTheFastForm) {
    for (double sample_rate : SAMPLE_RATES) {
        SCOPED_TRACE(sample_rate);
        const double numerator = numerator_at(sample_rate);
        const float at_limit = (float)(numerator / -FAST_EXP10_LIMIT);
        const float rounding_to_one = (float)(-numerator * log(10.0) * 0x1p25);
        const float least = least_fast_decay_ms(numerator);
        EXPECT_LE(fabs(numerator / (double)least), FAST_EXP10_LIMIT);
        EXPECT_GT(least, at_limit * 0.99999f);
        EXPECT_LT(least, at_limit * 1.00001f);
        expect_exact(sample_rate, at_limit * 0.999f, at_limit * 1.001f, 1);
        expect_exact(sample_rate, rounding_to_one * 0.999f, rounding_to_one * 1.001f, 1);
        EXPECT_EQ((float)pow(10.0, numerator / (double)(rounding_to_one * 1.001f)), 1.0f);
        EXPECT_LT((float)pow(10.0, numerator / (double)(rounding_to_one * 0.999f)), 1.0f);
    }
}

// A numerator that is not a number or not finite (a sample rate of 0 or
// NaN) leaves every gain to pow.
TEST(DecayGain, NoFastFormForANumeratorOutOfRange) {
    EXPECT_TRUE(std::isnan(least_fast_decay_ms(NAN)));
    EXPECT_TRUE(std::isnan(least_fast_decay_ms(-INFINITY)));
    EXPECT_TRUE(std::isnan(least_fast_decay_ms(1e300)));
    const float decay_ms[] = {1000.0f, INFINITY, 1e-30f};
    for (double numerator : {(double)NAN, -(double)INFINITY, 1e300}) {
        float gains[3];
        EXPECT_EQ(exact_gains(decay_gain_form(numerator), decay_ms, 3, gains), 3);
        for (int32_t i = 0; i < 3; ++i) {
            const float expected = (float)pow(10.0, numerator / (double)decay_ms[i]);
            EXPECT_TRUE(bits_of(gains[i]) == bits_of(expected) || (std::isnan(gains[i]) && std::isnan(expected)))
                << numerator << " over " << decay_ms[i];
        }
    }
}

// The fast form itself against the exact power, from long double's powl:
// within the bound the header proves, 2^-44.9, over exponents from -37 to
// 37.
TEST(DecayGain, FastFormWithinItsBound) {
    double worst = 0.0;
    for (int64_t k = -370000; k <= 370000; ++k) {
        const double e = (double)k * 1e-4 + (double)(k % 7) * 1.3e-6;
        if (fabs(e) > FAST_EXP10_LIMIT) continue;
        const long double exact = powl(10.0L, (long double)e);
        const double relative = (double)fabsl(((long double)fast_exp10(e) - exact) / exact);
        if (relative > worst) worst = relative;
    }
    EXPECT_LT(worst, exp2(-44.9));
    EXPECT_GT(worst, 0x1p-60) << "compared with itself";
}

// The sequence of gains as one plate_signal_gain per changed sample gives
// it, against signal_gains, from a gain and a sample before the first.
std::vector<float> gains_one_by_one(double sample_rate, const std::vector<float> &d, float held) {
    const double ms_per_sample = plate_ms_per_sample(sample_rate);
    std::vector<float> gains;
    float last = NAN;
    for (float v : d) {
        if (v != last) {
            held = plate_signal_gain(ms_per_sample, v, held);
            last = v;
        }
        gains.push_back(held);
    }
    return gains;
}

std::vector<float> gains_together(double sample_rate, const std::vector<float> &d, float held) {
    std::vector<float> gains(d.size());
    float last = NAN;
    signal_gains(decay_gain_form(numerator_at(sample_rate)), d.data(), (int32_t)d.size(), &last, &held, gains.data());
    if (!d.empty()) {
        EXPECT_EQ(bits_of(last), bits_of(d.back()));
        EXPECT_EQ(bits_of(held), bits_of(gains.back()));
    }
    return gains;
}

const float NaNf = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// Decay times that are not greater than 0 keep the gain before them; a
// subnormal is greater than 0 unless subnormals are flushed; an infinite
// one gives 1, the largest and the smallest give 1 and 0; repeats and
// changes in every pattern, longer than one run of DECAY_GAIN_RUN.
const std::vector<float> EDGES = {
    1000.0f, 1000.0f, 0.0f,     -0.0f,  1000.0f,         -5.0f,  NaNf,   NaNf,   1000.0f, -INF,   INF,
    INF,     3.4e38f, 1.4e-45f, 1e-40f, 1.17549435e-38f, 0.0f,   1e-40f, 1e-40f, 10.0f,   10.06f, 9.0f,
    2e-3f,   1e30f,   -0.0f,    0.0f,   750.0f,          750.0f, NaNf,   751.0f,
};

TEST(DecayGain, EdgesAsOneByOne) {
    std::vector<float> d;
    for (int k = 0; k < 9; ++k) d.insert(d.end(), EDGES.begin(), EDGES.end());
    for (double sample_rate : SAMPLE_RATES) {
        SCOPED_TRACE(sample_rate);
        for (float held : {0.42f, 1.0f}) {
            const std::vector<float> expected = gains_one_by_one(sample_rate, d, held);
            const std::vector<float> got = gains_together(sample_rate, d, held);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < d.size(); ++i) {
                EXPECT_EQ(bits_of(got[i]), bits_of(expected[i])) << "sample " << i << ": " << d[i] << " ms";
            }
        }
    }
    // The cases are what they claim: the held gain, 1, 0.
    const std::vector<float> g = gains_together(44100.0, {0.0f, INF, 3.4e38f, 1.4e-45f, -1.0f}, 0.5f);
    EXPECT_EQ(g, (std::vector<float>{0.5f, 1.0f, 1.0f, 0.0f, 0.0f}));
}

#if defined(__x86_64__)
// The perform routine runs with flush-to-zero and denormals-are-zero: a
// subnormal decay time counts as 0 there and keeps the gain before it.
TEST(DecayGain, EdgesWithSubnormalsFlushed) {
    std::vector<float> d;
    for (int k = 0; k < 9; ++k) d.insert(d.end(), EDGES.begin(), EDGES.end());
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u);
    const std::vector<float> expected = gains_one_by_one(48000.0, d, 0.3f);
    const std::vector<float> got = gains_together(48000.0, d, 0.3f);
    const std::vector<float> subnormal = gains_together(48000.0, {1.4e-45f, 1e-40f}, 0.3f);
    _mm_setcsr(saved);
    for (size_t i = 0; i < d.size(); ++i) {
        EXPECT_EQ(bits_of(got[i]), bits_of(expected[i])) << "sample " << i << ": " << d[i] << " ms";
    }
    EXPECT_EQ(subnormal, (std::vector<float>{0.3f, 0.3f}));
}
#endif

// Runs in which no sample, every sample, or some samples take a new gain,
// the three ways through signal_gains: the gains are those of the samples
// one by one.
TEST(DecayGain, EveryPatternOfChanges) {
    std::vector<float> sweep(1000), held(1000, 700.0f), held_invalid(1000, -1.0f);
    for (size_t i = 0; i < sweep.size(); ++i) sweep[i] = 800.0f + 0.037f * (float)i;
    std::vector<float> sweep_with_holes = sweep, held_with_steps = held;
    for (size_t i = 0; i < 1000; i += 97) sweep_with_holes[i] = i % 2 == 0 ? 0.0f : sweep_with_holes[i - 1];
    for (size_t i = 300; i < 1000; ++i) held_with_steps[i] = i < 600 ? 900.0f : 1e30f;
    for (double sample_rate : SAMPLE_RATES) {
        for (const std::vector<float> *d : {&sweep, &held, &held_invalid, &sweep_with_holes, &held_with_steps}) {
            EXPECT_EQ(gains_together(sample_rate, *d, 0.5f), gains_one_by_one(sample_rate, *d, 0.5f));
        }
    }
}

}  // namespace
