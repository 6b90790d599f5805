// SPDX-License-Identifier: GPL-3.0-or-later
// ztimes~, zratio~ and zrecip~: exact outputs at the edges of their
// arithmetic: the zero-divisor guard of the quotient and the reciprocal,
// and the signs of zero that a divisor with one zero part gives. What they
// share with the converters is in bin_classes_test.cpp.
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
constexpr uint64_t half = 0x3f000000;
constexpr uint64_t minus_half = 0xbf000000;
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

// The quotient and the reciprocal have a wide and a baseline copy of their
// fast code (simd/kernel_copies.h): the shipped plug-in on this machine and
// its baseline-only test build each take every case.
void expect_cases_in_both_copies(const std::string &class_name, const std::vector<SampleCase> &cases) {
    const std::string stem = class_name.substr(0, class_name.size() - 1);
    for (PluginClass *plugin : {&load(class_name), &load_fixture(stem + "-baseline~")}) {
        SCOPED_TRACE(plugin == &load(class_name) ? class_name : stem + "-baseline~");
        Instance instance(*plugin);
        expect_cases(*instance, cases);
    }
}

// ------------------------------------------------------------------ zratio~

TEST_F(ComplexTest, ZratioEdgeCases) {
    const std::vector<SampleCase> cases = {
        {"(-5 + 10i) / (3 + 4i)", {-5, 10, 3, 4}, {one, 0x40000000}},
        {"(1 + 2i) / (3 + 4i)", {1, 2, 3, 4}, {bits(0.44f), bits(0.08f)}},
        // A divisor with one zero part is divided like any other.
        {"(1 + 2i) / (2 + 0i)", {1, 2, 2, 0}, {half, one}},
        {"(1 + 2i) / (0 + 2i)", {1, 2, 0, 2}, {one, minus_half}},
        {"(1 + 2i) / (3 + 0i)", {1, 2, 3, 0}, {bits(1.0f / 3.0f), bits(2.0f / 3.0f)}},
        // The signs of zero as the formulas give them: im1 re2 - re1 im2 =
        // -0 - +0 = -0, and re1 re2 + im1 im2 = -0 + -0 = -0.
        {"(1 - 0i) / (2 + 0i)", {1, -0.0f, 2, 0}, {half, minus_zero}},
        {"(-0 + 1i) / (2 - 0i)", {-0.0f, 1, 2, -0.0f}, {minus_zero, half}},
        {"(-1 - 2i) / (-0 + 2i)", {-1, -2, -0.0f, 2}, {0xbf800000, half}},   // -1, 0.5
        {"(-1 - 2i) / (-4 - 0i)", {-1, -2, -4, -0.0f}, {0x3e800000, half}},  // 0.25, 0.5
        // One zero divisor part does not shield NaN or infinity.
        {"NaN dividend, zero divisor part", {NaN, NaN, 0, 1}, {any_nan, any_nan}},
        {"(inf - inf i) / (1 + 0i): inf + -inf 0", {inf, -inf, 1, 0}, {any_nan, any_nan}},
        {"(inf + 0i) / (2 + 0i): 0 2 - inf 0", {inf, 0, 2, 0}, {plus_inf, any_nan}},
        {"(0 + inf i) / (0 + 2i)", {0, inf, 0, 2}, {plus_inf, any_nan}},
        {"(1 + 1i) / (inf + 0i): R = 0", {1, 1, inf, 0}, {any_nan, any_nan}},
        {"(1 + 1i) / (0 + inf i): R = 0", {1, 1, 0, inf}, {any_nan, any_nan}},
        {"(1 + 1i) / (NaN + 0i)", {1, 1, NaN, 0}, {any_nan, any_nan}},
        {"(1 + 1i) / (0 + NaN i)", {1, 1, 0, NaN}, {any_nan, any_nan}},
        // R = 2^298 in double; the quotient 2^149 overflows at the store.
        {"(1 + 0i) / smallest subnormal", {1, 0, smallest, 0}, {plus_inf, zero}},
        {"(0 + 1i) / smallest subnormal i", {0, 1, 0, smallest}, {plus_inf, zero}},
        // Only a zero divisor, both parts zero of either sign, gives +0,
        // whatever the dividend holds.
        {"zero divisor", {1, 2, 0, 0}, {zero, zero}},
        {"-0 - 0i divisor", {-1, 2, -0.0f, -0.0f}, {zero, zero}},
        {"-0 + 0i divisor", {-1, -2, -0.0f, 0}, {zero, zero}},
        {"0 - 0i divisor", {1, -2, 0, -0.0f}, {zero, zero}},
        {"NaN dividend, zero divisor", {NaN, NaN, 0, 0}, {zero, zero}},
        {"infinite dividend, -0 divisor", {inf, -inf, -0.0f, -0.0f}, {zero, zero}},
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
    expect_cases_in_both_copies("zratio~", cases);
}

// ------------------------------------------------------------------ zrecip~

TEST_F(ComplexTest, ZrecipEdgeCases) {
    const std::vector<SampleCase> cases = {
        {"1 / (1 + 1i)", {1, 1}, {half, minus_half}},
        {"1 / (3 + 4i)", {3, 4}, {bits(0.12f), bits(-0.16f)}},
        {"1 / (-3 - 4i)", {-3, -4}, {bits(-0.12f), bits(0.16f)}},
        // An input with one zero part is inverted like any other; the
        // imaginary output is (im -1) R, so +0 gives -0 and -0 gives +0.
        {"1 / (2 + 0i)", {2, 0}, {half, minus_zero}},
        {"1 / (2 - 0i)", {2, -0.0f}, {half, zero}},
        {"1 / (-2 + 0i)", {-2, 0}, {minus_half, minus_zero}},
        {"1 / (-2 - 0i)", {-2, -0.0f}, {minus_half, zero}},
        {"1 / (0 + 2i)", {0, 2}, {zero, minus_half}},
        {"1 / (-0 - 2i)", {-0.0f, -2}, {minus_zero, half}},
        {"1 / (3 + 0i)", {3, 0}, {bits(1.0f / 3.0f), minus_zero}},
        // One zero part does not shield NaN or infinity.
        {"1 / (NaN + 0i)", {NaN, 0}, {any_nan, any_nan}},
        {"1 / (0 + NaN i)", {0, NaN}, {any_nan, any_nan}},
        {"1 / (inf + 0i): R = 0", {inf, 0}, {any_nan, minus_zero}},
        {"1 / (-inf + 0i)", {-inf, 0}, {any_nan, minus_zero}},
        {"1 / (0 + inf i)", {0, inf}, {zero, any_nan}},
        // R = 2^298 in double; 2^149 overflows at the store.
        {"1 / smallest subnormal", {smallest, 0}, {plus_inf, minus_zero}},
        {"1 / smallest subnormal i", {0, smallest}, {zero, minus_inf}},
        // Only a zero input, both parts zero of either sign, gives +0.
        {"zero", {0, 0}, {zero, zero}},
        {"-0 - 0i", {-0.0f, -0.0f}, {zero, zero}},
        {"-0 + 0i", {-0.0f, 0}, {zero, zero}},
        {"0 - 0i", {0, -0.0f}, {zero, zero}},
        {"NaN real part", {NaN, 1}, {any_nan, any_nan}},
        {"NaN imaginary part", {1, NaN}, {any_nan, any_nan}},
        // R = 0: inf 0 is NaN, and -1 0 is -0.
        {"1 / (inf + 1i)", {inf, 1}, {any_nan, minus_zero}},
        {"1 / (1 + inf i)", {1, inf}, {zero, any_nan}},
        {"1 / (1e-30 + 1e-30i)", {1e-30f, 1e-30f}, {0x70c9f2ca, 0xf0c9f2ca}},  // +-5.0e29
        // The squares, 1e40, would overflow float, not double.
        {"1 / (1e20 + 1e20i)", {1e20f, 1e20f}, {0x1dbce508, 0x9dbce508}},  // +-5.0e-21
        {"1 / smallest subnormal (1 + i)", {smallest, smallest}, {plus_inf, minus_inf}},
    };
    expect_cases_in_both_copies("zrecip~", cases);
}

}  // namespace
}  // namespace msp::test
