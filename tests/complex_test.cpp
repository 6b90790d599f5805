// SPDX-License-Identifier: GPL-3.0-or-later
// ztimes~, zratio~ and zrecip~: exact outputs at the edges of their
// arithmetic, including the zero-part guard of the quotient and the
// reciprocal. What they share with the converters is in
// bin_classes_test.cpp.
//
// Where an expected value is not exact, its bit pattern is that of the
// exact quotient rounded once to float (worked out with rational
// arithmetic); the double steps of the plug-ins land on the same float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/signal_checks.h"
#include "tests/support.h"

namespace msp::test {
namespace {

constexpr uint64_t zero = 0x00000000;
constexpr uint64_t minus_zero = 0x80000000;
constexpr uint64_t one = 0x3f800000;
constexpr uint64_t plus_inf = 0x7f800000;
constexpr uint64_t minus_inf = 0xff800000;

const float smallest = from_bits(0x00000001);  // 2^-149
const float two_60 = std::ldexp(1.0f, 60);

using ComplexTest = RuntimeTest;

// ------------------------------------------------------------------ ztimes~

TEST_F(ComplexTest, ZtimesEdgeCases) {
    Instance ztimes("ztimes~");
    const std::vector<SampleCase> cases = {
        {"(1 + 2i)(3 + 4i)", {1, 2, 3, 4}, {0xc0a00000, 0x41200000}},  // -5, 10
        {"(1 + 0i)(1 + 0i)", {1, 0, 1, 0}, {one, zero}},
        // im1 - re1 = 1 - 2^60 rounds to -2^60 in double; k1 then cancels
        // it to 0, where re1 im2 + im1 re2 would give 1.
        {"(2^60 + 1i)(1 + 0i)", {two_60, 1, 1, 0}, {0x5d800000, zero}},
        // k1 = k2 = 1.2e39 in double: the real part cancels to exactly 0,
        // only the stored imaginary part overflows.
        {"(3e38 + 3e38i)(2 + 2i)", {3e38f, 3e38f, 2, 2}, {zero, plus_inf}},
        {"(inf + 0i)(1 + 0i): k2 = 0 inf", {inf, 0, 1, 0}, {any_nan, any_nan}},
        {"NaN in re1", {NaN, 1, 1, 1}, {any_nan, any_nan}},
        {"NaN in im1", {1, NaN, 1, 1}, {any_nan, any_nan}},
        {"NaN in re2", {1, 1, NaN, 1}, {any_nan, any_nan}},
        {"NaN in im2", {1, 1, 1, NaN}, {any_nan, any_nan}},
        {"zero factor, no guard", {0, 0, 5, -7}, {zero, zero}},
    };
    expect_cases(*ztimes, cases);
}

// ------------------------------------------------------------------ zratio~

TEST_F(ComplexTest, ZratioEdgeCases) {
    Instance zratio("zratio~");
    const std::vector<SampleCase> cases = {
        {"(-5 + 10i) / (3 + 4i)", {-5, 10, 3, 4}, {one, 0x40000000}},
        {"(1 + 2i) / (3 + 4i)", {1, 2, 3, 4}, {bits(0.44f), bits(0.08f)}},
        // Either divisor part at zero gives zeros, not the finite quotient.
        {"purely real divisor", {1, 2, 2, 0}, {zero, zero}},
        {"purely imaginary divisor", {1, 2, 0, 2}, {zero, zero}},
        {"zero divisor", {1, 2, 0, 0}, {zero, zero}},
        {"-0 real divisor part", {-1, -2, -0.0f, 2}, {zero, zero}},
        {"-0 imaginary divisor part", {-1, -2, -3, -0.0f}, {zero, zero}},
        {"-0 divisor", {-1, 2, -0.0f, -0.0f}, {zero, zero}},
        {"NaN dividend, zero divisor part", {NaN, NaN, 0, 1}, {zero, zero}},
        {"infinite dividend, zero divisor part", {inf, -inf, 1, 0}, {zero, zero}},
        {"zero dividend", {0, 0, 3, 4}, {zero, zero}},
        {"NaN real divisor part", {1, 1, NaN, 1}, {any_nan, any_nan}},
        {"NaN imaginary divisor part", {1, 1, 1, NaN}, {any_nan, any_nan}},
        // R = 1 / inf = 0 and each numerator holds inf: inf 0.
        {"(1 + 1i) / (inf + 1i)", {1, 1, inf, 1}, {any_nan, any_nan}},
        // |divisor|^2 = 2e-60 would vanish in float, not in double.
        {"(1 + 0i) / (1e-30 + 1e-30i)", {1, 0, 1e-30f, 1e-30f}, {0x70c9f2ca, 0xf0c9f2ca}},  // +-5.0e29
        {"(1e30 + 1e30i) / (1e-30 + 1e-30i)", {1e30f, 1e30f, 1e-30f, 1e-30f}, {plus_inf, zero}},
        // The quotient 1e-60 underflows only at the store.
        {"(1e-30 + 1e-30i) / (1e30 + 1e30i)", {1e-30f, 1e-30f, 1e30f, 1e30f}, {zero, zero}},
        {"(1 + 0i) / smallest subnormal (1 + i)", {1, 0, smallest, smallest}, {plus_inf, minus_inf}},
    };
    expect_cases(*zratio, cases);
}

// ------------------------------------------------------------------ zrecip~

TEST_F(ComplexTest, ZrecipEdgeCases) {
    Instance zrecip("zrecip~");
    const std::vector<SampleCase> cases = {
        {"1 / (1 + 1i)", {1, 1}, {0x3f000000, 0xbf000000}},  // 0.5, -0.5
        {"1 / (3 + 4i)", {3, 4}, {bits(0.12f), bits(-0.16f)}},
        {"1 / (-3 - 4i)", {-3, -4}, {bits(-0.12f), bits(0.16f)}},
        // Either part at zero gives zeros, not the finite reciprocal.
        {"purely real", {2, 0}, {zero, zero}},
        {"purely imaginary", {0, 2}, {zero, zero}},
        {"zero", {0, 0}, {zero, zero}},
        {"-0 real part", {-0.0f, -2}, {zero, zero}},
        {"-0 imaginary part", {-2, -0.0f}, {zero, zero}},
        {"NaN real part", {NaN, 1}, {any_nan, any_nan}},
        {"NaN imaginary part", {1, NaN}, {any_nan, any_nan}},
        {"NaN with a zero part", {NaN, 0}, {zero, zero}},
        // R = 0: inf 0 is NaN, and -1 0 is -0.
        {"1 / (inf + 1i)", {inf, 1}, {any_nan, minus_zero}},
        {"1 / (1 + inf i)", {1, inf}, {zero, any_nan}},
        {"1 / (1e-30 + 1e-30i)", {1e-30f, 1e-30f}, {0x70c9f2ca, 0xf0c9f2ca}},  // +-5.0e29
        // The squares, 1e40, would overflow float, not double.
        {"1 / (1e20 + 1e20i)", {1e20f, 1e20f}, {0x1dbce508, 0x9dbce508}},  // +-5.0e-21
        {"1 / smallest subnormal (1 + i)", {smallest, smallest}, {plus_inf, minus_inf}},
    };
    expect_cases(*zrecip, cases);
}

}  // namespace
}  // namespace msp::test
