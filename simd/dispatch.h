// SPDX-License-Identifier: GPL-3.0-or-later
// The two instruction-set copies of the fast code, and the choice between
// them. Code that has a wide copy is compiled twice: inside
// MSP_WIDE_REGION_BEGIN/END, for AVX2 with FMA, and outside, for the x86-64
// baseline (SSE2). Everything it calls is MSP_INLINE, so that it is
// compiled into each copy for that copy's instruction set. Its perform
// routine asks wide_available(), on every call, which copy to run.
//
// The build's -ffp-contract=off holds inside the region as well: the
// compiler fuses no multiply and add on its own, so a copy of code that
// writes no fused operation gives the bits of the other copy.
#pragma once

// Whether this processor runs the wide copy. Builds with MSP_BASELINE_ONLY
// (the test-only NAME-baseline~ plug-ins) always take the baseline copy,
// so that it is tested on machines that would never choose it.
inline bool wide_available() {
#if defined(__x86_64__) && !defined(MSP_BASELINE_ONLY)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

#define MSP_INLINE inline __attribute__((always_inline))
#define MSP_INLINE_LAMBDA __attribute__((always_inline))

// a * b + c for doubles a and b that hold floats, whose product is exact in
// double: the wide copy fuses the two into one instruction, whose single
// rounding is the one the sum takes in the baseline's multiply and add, so
// that both copies give the same bits. Code that has a wide copy takes the
// form of its copy as a template argument.
struct BaselineProducts {
    static MSP_INLINE double float_product_plus(double a, double b, double c) { return a * b + c; }
};
struct WideProducts {
    static MSP_INLINE double float_product_plus(double a, double b, double c) { return __builtin_fma(a, b, c); }
};

#if defined(__x86_64__)
#if defined(__clang__)
// clang has no target pragma; it gives every function of the region the
// attribute instead.
#define MSP_WIDE_REGION_BEGIN \
    _Pragma("clang attribute push (__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define MSP_WIDE_REGION_END _Pragma("clang attribute pop")
#else
#define MSP_WIDE_REGION_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define MSP_WIDE_REGION_END _Pragma("GCC pop_options")
#endif
#else
// Elsewhere there is one instruction set, and both copies are compiled for it.
#define MSP_WIDE_REGION_BEGIN
#define MSP_WIDE_REGION_END
#endif
