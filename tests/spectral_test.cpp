// SPDX-License-Identifier: GPL-3.0-or-later
// binlevel~, framelevel~ and levelrect~: exact outputs at the edges of
// their arithmetic, and framelevel~'s reference across vectors and dsp
// calls. What they share with the complex operators is in
// bin_classes_test.cpp.
//
// Expected bit patterns that involve log10 or pow were worked out apart
// from the plug-ins, with exact rational arithmetic for every double step
// and 200-bit log10/pow/sin/cos; each lies far enough from a rounding
// boundary of float that a last-bit difference in the library's double
// result cannot move it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/signal_checks.h"
#include "tests/support.h"

namespace msp::test {
namespace {

// Levels the converters write.
constexpr uint64_t no_energy = 0xc2980000;  // -76.0
constexpr uint64_t zero = 0x00000000;
constexpr uint64_t plus_inf = 0x7f800000;
constexpr uint64_t minus_inf = 0xff800000;
constexpr uint64_t db_6_0206 = 0x40c0a8c1;   // 10 log10(4)
constexpr uint64_t db_13_9794 = 0x415fab9f;  // 10 log10(25)
constexpr uint64_t db_20 = 0x41a00000;       // 10 log10(100), exact
constexpr uint64_t db_26_0206 = 0x41d02a30;  // 10 log10(400)

// 2^-75 squared is half the smallest positive float: it rounds to 0 (to
// even). The next float up squares to just over half and rounds up.
const float half_smallest_root = std::ldexp(1.0f, -75);
const float smallest_root = from_bits(0x1a000001);  // (1 + 2^-23) 2^-75

using SpectralTest = RuntimeTest;

// ---------------------------------------------------------------- binlevel~

TEST_F(SpectralTest, BinlevelEdgeCases) {
    Instance binlevel("binlevel~");
    const std::vector<SampleCase> cases = {
        {"no power", {0.0f, 0.0f}, {no_energy}},
        {"no power, negative zeros", {-0.0f, -0.0f}, {no_energy}},
        {"unit real part: 10 log10(1) is +0", {1.0f, 0.0f}, {zero}},
        {"unit imaginary part, negative", {0.0f, -1.0f}, {zero}},
        {"6 + 8i has power 100", {6.0f, 8.0f}, {db_20}},
        {"-6 - 8i", {-6.0f, -8.0f}, {db_20}},
        {"power 4", {2.0f, 0.0f}, {db_6_0206}},
        // 1e-40 is a subnormal power: far below -76, not clamped.
        {"1e-20: about -400", {1e-20f, 0.0f}, {0xc3c80001}},                   // -400.000031
        {"2^-74: power 2^-148", {0.0f, std::ldexp(1.0f, -74)}, {0xc3dec31f}},  // -445.524384
        {"smallest positive power", {smallest_root, 0.0f}, {0xc3e04471}},      // -448.534698
        {"power rounds to zero", {half_smallest_root, 0.0f}, {no_energy}},
        {"NaN real part", {NaN, 1.0f}, {no_energy}},
        {"NaN imaginary part", {1.0f, NaN}, {no_energy}},
        {"infinite and NaN: NaN power", {inf, NaN}, {no_energy}},
        {"infinite real part", {inf, 1.0f}, {plus_inf}},
        {"infinite imaginary part, negative", {1.0f, -inf}, {plus_inf}},
        {"power beyond float: 2e19 squared", {2e19f, 0.0f}, {plus_inf}},
    };
    expect_cases(*binlevel, cases);
}

// -------------------------------------------------------------- framelevel~

// A run of bins through a fresh chain (so from a "dsp" call: unit
// reference), cut into vectors of `vector_length`.
struct FrameCase {
    const char *what;
    std::vector<float> re, im, frame;
    std::vector<uint64_t> out;
    int vector_length;
};

TEST_F(SpectralTest, FramelevelEdgeCases) {
    const float s = 1.0f;  // any frame index but 0: the frame goes on
    const std::vector<FrameCase> cases = {
        {"reference power 4: reciprocal 0.25 is exact", {2, 20}, {0, 0}, {0, s}, {zero, db_20}, 8},
        // 1/5 narrowed to float is 0.200000003: the start bin reads 6.47e-8.
        {"reference power 5: inexact reciprocal", {1}, {2}, {0}, {0x338af967}, 8},
        {"no frame start: absolute levels", {2, 20, 0}, {0, 0, 0}, {s, 5, -1}, {db_6_0206, db_26_0206, no_energy}, 8},
        // 9 (1/9 in float) is 1.00000003: the start bin reads 3.24e-8.
        {"every bin starts a frame",
         {2, 1, 0, 3},
         {0, 2, 0, 0},
         {0, 0, 0, 0},
         {zero, 0x338af967, no_energy, 0x330af967},
         8},
        {"-0 starts a frame; NaN, infinity and 0.5 do not",
         {20, 2, 20, 20, 20, 4},
         {0, 0, 0, 0, 0, 0},
         {s, -0.0f, NaN, inf, 0.5f, -inf},
         {db_26_0206, zero, db_20, db_20, db_20, db_6_0206},
         8},
        {"reference carried across vectors",
         {2, 20, 20, 20, 20, 20, 20},
         {0, 0, 0, 0, 0, 0, 0},
         {0, s, s, s, s, s, s},
         {zero, db_20, db_20, db_20, db_20, db_20, db_20},
         2},
        {"frame start in a later vector",
         {20, 20, 4, 20, 20},
         {0, 0, 0, 0, 0},
         {s, s, 0, s, s},
         {db_26_0206, db_26_0206, zero, db_13_9794, db_13_9794},
         2},
        {"a new start replaces the reference",
         {2, 20, 4, 20},
         {0, 0, 0, 0},
         {0, s, 0, s},
         {zero, db_20, zero, db_13_9794},
         8},
        // 1/T with T = +0: the reciprocal is +inf.
        {"silent reference bin",
         {0, 1, 0, 2},
         {0, 0, 0, 0},
         {0, s, s, s},
         {no_energy, plus_inf, no_energy, plus_inf},
         8},
        {"NaN reference bin", {NaN, 1}, {0, 0}, {0, s}, {no_energy, plus_inf}, 8},
        {"silent reference carried into the next vector",
         {0, 1, 1},
         {0, 0, 0},
         {0, s, s},
         {no_energy, plus_inf, plus_inf},
         1},
        // Power about 1e-40: 1e40 does not fit a float.
        {"reciprocal beyond float", {1e-20f, 1}, {0, 0}, {0, s}, {plus_inf, plus_inf}, 8},
        // Power +inf: reciprocal 0, inf * 0 is NaN, later bins log10(0).
        {"reference power beyond float", {2e19f, 1, 0}, {0, 0, 0}, {0, s, s}, {any_nan, minus_inf, no_energy}, 8},
        {"NaN bins read -76", {2, NaN, 2}, {0, 0, NaN}, {0, s, s}, {zero, no_energy, no_energy}, 8},
    };
    Instance framelevel("framelevel~");
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.re.size(), c.out.size());
        std::vector<std::vector<float>> out = run_object(*framelevel, {c.re, c.im, c.frame}, c.vector_length);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), c.out.size());
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_TRUE(has_bits(out[0][i], c.out[i])) << "bin " << i;
    }
}

TEST_F(SpectralTest, FramelevelWithoutFrameStartMatchesBinlevel) {
    const std::vector<float> re = {1, 0, 6, -3.5f, NaN, 1e-20f, 2e19f, 0.001f, 123.456f, -0.0f};
    const std::vector<float> im = {0, 0, 8, 0.25f, 1, 1e-21f, 1, 0.002f, -654.321f, 7};
    const std::vector<float> frame(re.size(), 1.0f);
    Instance framelevel("framelevel~");
    Instance binlevel("binlevel~");
    std::vector<std::vector<float>> relative = run_object(*framelevel, {re, im, frame}, 4);
    std::vector<std::vector<float>> absolute = run_object(*binlevel, {re, im}, 4);
    for (size_t i = 0; i < re.size(); ++i) EXPECT_EQ(bits(relative[0][i]), bits(absolute[0][i])) << "bin " << i;
}

// The vectors of one framelevel~ with a chain of its own.
struct FrameSignals {
    explicit FrameSignals(Object &object) : signals(object, 2) {}
    std::vector<float> run(const PerformCall &call, std::vector<float> re, std::vector<float> frame) {
        signals.set(0, re);
        signals.set(1, {0, 0});
        signals.set(2, frame);
        EXPECT_NO_THROW(call.run());
        return signals.vector(3);
    }
    DirectSignals signals;
};

std::vector<uint32_t> bits_of(const std::vector<float> &v) {
    std::vector<uint32_t> b;
    for (float x : v) b.push_back(bits(x));
    return b;
}

TEST_F(SpectralTest, FramelevelDspResetsTheReference) {
    Instance framelevel("framelevel~");
    FrameSignals f(*framelevel);
    std::vector<PerformCall> first = f.signals.dsp(2);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(bits_of(f.run(first[0], {2, 20}, {0, 1})), (std::vector<uint32_t>{zero, db_20}));
    EXPECT_EQ(bits_of(f.run(first[0], {20, 20}, {1, 1})), (std::vector<uint32_t>{db_20, db_20}));
    // A rebuilt chain in the middle of a frame: absolute levels until the
    // next frame start.
    std::vector<PerformCall> second = f.signals.dsp(2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(bits_of(f.run(second[0], {20, 20}, {1, 1})), (std::vector<uint32_t>{db_26_0206, db_26_0206}));
    EXPECT_EQ(bits_of(f.run(second[0], {20, 4}, {1, 0})), (std::vector<uint32_t>{db_26_0206, zero}));
}

TEST_F(SpectralTest, FramelevelDspWithOutletUnconnectedStillResets) {
    Instance framelevel("framelevel~");
    FrameSignals f(*framelevel);
    std::vector<PerformCall> calls = f.signals.dsp(2);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(bits_of(f.run(calls[0], {2, 20}, {0, 1})), (std::vector<uint32_t>{zero, db_20}));
    EXPECT_TRUE(f.signals.dsp(2, {1, 1, 1, 0}).empty());
    // The routine of the first chain sees the unit reference the second dsp call set.
    EXPECT_EQ(bits_of(f.run(calls[0], {20, 20}, {1, 1})), (std::vector<uint32_t>{db_26_0206, db_26_0206}));
}

TEST_F(SpectralTest, FramelevelZeroLengthVectorKeepsTheReference) {
    Instance framelevel("framelevel~");
    FrameSignals f(*framelevel);
    std::vector<PerformCall> calls = f.signals.dsp(2);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(bits_of(f.run(calls[0], {20, 2}, {1, 0})), (std::vector<uint32_t>{db_26_0206, zero}));
    PerformCall empty = calls[0];
    empty.list.back() = 0;
    std::vector<float> before = f.signals.vector(3);
    EXPECT_NO_THROW(empty.run());
    EXPECT_EQ(bits_of(f.signals.vector(3)), bits_of(before));
    EXPECT_EQ(bits_of(f.run(calls[0], {20, 20}, {1, 1})), (std::vector<uint32_t>{db_20, db_20}));
}

// --------------------------------------------------------------- levelrect~

TEST_F(SpectralTest, LevelrectEdgeCases) {
    const float just_above_floor = from_bits(0xc297ffff);  // -75.9999924
    const float half_pi = from_bits(0x3fc90fdb);           // pi/2 as a float, a little above
    Instance levelrect("levelrect~");
    const std::vector<SampleCase> cases = {
        {"-76 exactly: the floor is strict", {-76.0f, 0.0f}, {zero, zero}},
        {"-76 with any phase", {-76.0f, 1.0f}, {zero, zero}},
        // pow(10, -3.79999962) = 1.58489e-4: just above the floor there is
        // an amplitude.
        {"just above -76", {just_above_floor, 0.0f}, {0x39263031, zero}},
        {"-80: no small amplitude", {-80.0f, 0.5f}, {zero, zero}},
        {"-inf", {-inf, 0.5f}, {zero, zero}},
        {"NaN level", {NaN, 0.5f}, {zero, zero}},
        {"NaN level and phase", {NaN, NaN}, {zero, zero}},
        {"0 dB, phase 0", {0.0f, 0.0f}, {0x3f800000, zero}},
        // 20 * 0.05 rounds to exactly 1 in double.
        {"20 dB, phase 0", {20.0f, 0.0f}, {0x41200000, zero}},
        // cos of the float nearest -pi/2 is -4.37e-8, not 0.
        {"20 dB, phase -pi/2", {20.0f, -half_pi}, {0xb4eaac7a, 0xc1200000}},
        {"20 dB, phase pi/2", {20.0f, half_pi}, {0xb4eaac7a, 0x41200000}},
        {"NaN phase", {0.0f, NaN}, {any_nan, any_nan}},
        {"infinite phase", {0.0f, inf}, {any_nan, any_nan}},
        // Amplitude beyond float: inf * cos 0 and inf * sin 0 (= 0).
        {"800 dB", {800.0f, 0.0f}, {plus_inf, any_nan}},
        // The float nearest pi lies above pi: its sine is -8.74e-8.
        {"800 dB, phase pi", {800.0f, from_bits(0x40490fdb)}, {minus_inf, minus_inf}},
    };
    expect_cases(*levelrect, cases);
}

}  // namespace
}  // namespace msp::test
