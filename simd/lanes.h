// SPDX-License-Identifier: GPL-3.0-or-later
// Kernels for the spectral converters and the complex operators, written
// with explicit lanes of doubles: a float vector read a few samples at a
// time, widened to double, and the results rounded back to float where
// they are stored. WideLanes holds four doubles, for code compiled for
// AVX2 with FMA; BaselineLanes holds two (SSE2, the x86-64 baseline).
// Elsewhere a lane is one double.
//
// A kernel over these is written once, in a header that its plug-in
// compiles twice through simd/kernel_copies.h, one copy per instruction
// set (simd/dispatch.h): the wide copy with `Lanes` = WideLanes, the
// baseline copy with `Lanes` = BaselineLanes. (A kernel compiled for the
// baseline could not take the AVX2 registers that WideLanes travel in.)
//
// add_exact_product(x, y, z) is x * y + z and subtract_from_exact_product
// x * y - z, for an x * y that double holds exactly: the product of two
// widened floats always is (48 significant bits at most, and no float
// product leaves double's normal range). The sum is then rounded once
// either way, so the fused instruction of the wide copy gives the bits of
// the two-step form, which the other copies keep.
//
// Floats holds the float samples of two lane groups, for a kernel that
// walks a vector two groups at a time (for_each_lane_group<2>): a test on
// the float samples themselves and the two groups' results rounded to
// float together cost fewer instructions than one of each per group.
// narrow_pair(first, second) rounds two groups of doubles to float, the
// first in the lower samples; zero_where(mask, x) gives +0 where the mask
// of a comparison of Floats holds (all ones clears every bit) and x
// elsewhere.
#pragma once

#include <math.h>
#include <stdint.h>

#include "simd/dispatch.h"

#if defined(__x86_64__)

#include <immintrin.h>

MSP_WIDE_REGION_BEGIN
// glibc's vector math (libmvec, part of the C library beside libm), by the
// entry points of the x86-64 vector function ABI: 'd' takes AVX2
// registers, 'b' SSE2 registers. Not correctly rounded like the scalar
// functions, but within a few units of the double result, far below the
// float that every converter stores.
extern "C" {
__m256d _ZGVdN4v_log10(__m256d);
__m256d _ZGVdN4v_exp10(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
}

struct WideLanes {
    using Doubles = __m256d;
    static constexpr int32_t width = 4;
    static MSP_INLINE Doubles load(const float *p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static MSP_INLINE void store(float *p, Doubles x) { _mm_storeu_ps(p, _mm256_cvtpd_ps(x)); }
    static MSP_INLINE Doubles splat(double x) { return _mm256_set1_pd(x); }
    static MSP_INLINE Doubles add_exact_product(Doubles x, Doubles y, Doubles z) { return _mm256_fmadd_pd(x, y, z); }
    static MSP_INLINE Doubles subtract_from_exact_product(Doubles x, Doubles y, Doubles z) {
        return _mm256_fmsub_pd(x, y, z);
    }
    // The float nearest to each lane, as a double.
    static MSP_INLINE Doubles narrow(Doubles x) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }
    // Whether any lane of a comparison's result holds.
    template <typename Mask>
    static MSP_INLINE bool any(Mask mask) {
        return _mm256_movemask_pd((__m256d)mask) != 0;
    }
    using Floats = __m256;
    static MSP_INLINE Floats load_floats(const float *p) { return _mm256_loadu_ps(p); }
    static MSP_INLINE void store_floats(float *p, Floats x) { _mm256_storeu_ps(p, x); }
    static MSP_INLINE Floats splat_floats(float x) { return _mm256_set1_ps(x); }
    static MSP_INLINE Floats narrow_pair(Doubles first, Doubles second) {
        return _mm256_set_m128(_mm256_cvtpd_ps(second), _mm256_cvtpd_ps(first));
    }
    template <typename Mask>
    static MSP_INLINE Floats zero_where(Mask mask, Floats x) {
        return _mm256_andnot_ps((__m256)mask, x);
    }
    static MSP_INLINE Doubles log10(Doubles x) { return _ZGVdN4v_log10(x); }
    static MSP_INLINE Doubles exp10(Doubles x) { return _ZGVdN4v_exp10(x); }
    static MSP_INLINE Doubles sin(Doubles x) { return _ZGVdN4v_sin(x); }
    static MSP_INLINE Doubles cos(Doubles x) { return _ZGVdN4v_cos(x); }
};
MSP_WIDE_REGION_END

extern "C" {
__m128d _ZGVbN2v_log10(__m128d);
__m128d _ZGVbN2v_exp10(__m128d);
__m128d _ZGVbN2v_sin(__m128d);
__m128d _ZGVbN2v_cos(__m128d);
}

struct BaselineLanes {
    using Doubles = __m128d;
    static constexpr int32_t width = 2;
    static MSP_INLINE Doubles load(const float *p) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
    }
    static MSP_INLINE void store(float *p, Doubles x) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_castps_si128(_mm_cvtpd_ps(x)));
    }
    static MSP_INLINE Doubles splat(double x) { return _mm_set1_pd(x); }
    static MSP_INLINE Doubles add_exact_product(Doubles x, Doubles y, Doubles z) { return x * y + z; }
    static MSP_INLINE Doubles subtract_from_exact_product(Doubles x, Doubles y, Doubles z) { return x * y - z; }
    static MSP_INLINE Doubles narrow(Doubles x) { return _mm_cvtps_pd(_mm_cvtpd_ps(x)); }
    template <typename Mask>
    static MSP_INLINE bool any(Mask mask) {
        return _mm_movemask_pd((__m128d)mask) != 0;
    }
    using Floats = __m128;
    static MSP_INLINE Floats load_floats(const float *p) { return _mm_loadu_ps(p); }
    static MSP_INLINE void store_floats(float *p, Floats x) { _mm_storeu_ps(p, x); }
    static MSP_INLINE Floats splat_floats(float x) { return _mm_set1_ps(x); }
    static MSP_INLINE Floats narrow_pair(Doubles first, Doubles second) {
        return _mm_movelh_ps(_mm_cvtpd_ps(first), _mm_cvtpd_ps(second));
    }
    template <typename Mask>
    static MSP_INLINE Floats zero_where(Mask mask, Floats x) {
        return _mm_andnot_ps((__m128)mask, x);
    }
    static MSP_INLINE Doubles log10(Doubles x) { return _ZGVbN2v_log10(x); }
    static MSP_INLINE Doubles exp10(Doubles x) { return _ZGVbN2v_exp10(x); }
    static MSP_INLINE Doubles sin(Doubles x) { return _ZGVbN2v_sin(x); }
    static MSP_INLINE Doubles cos(Doubles x) { return _ZGVbN2v_cos(x); }
};

#else

struct BaselineLanes {
    using Doubles = double;
    static constexpr int32_t width = 1;
    static MSP_INLINE Doubles load(const float *p) { return *p; }
    static MSP_INLINE void store(float *p, Doubles x) { *p = (float)x; }
    static MSP_INLINE Doubles splat(double x) { return x; }
    static MSP_INLINE Doubles add_exact_product(Doubles x, Doubles y, Doubles z) { return x * y + z; }
    static MSP_INLINE Doubles subtract_from_exact_product(Doubles x, Doubles y, Doubles z) { return x * y - z; }
    static MSP_INLINE Doubles narrow(Doubles x) { return (float)x; }
    static MSP_INLINE bool any(bool mask) { return mask; }
    // Two floats in the compiler's own vector type, whose comparisons give
    // a mask of all ones or all zeros per float.
    typedef float Floats __attribute__((vector_size(2 * sizeof(float))));
    typedef int32_t FloatBits __attribute__((vector_size(2 * sizeof(float))));
    static MSP_INLINE Floats load_floats(const float *p) { return Floats{p[0], p[1]}; }
    static MSP_INLINE void store_floats(float *p, Floats x) {
        p[0] = x[0];
        p[1] = x[1];
    }
    static MSP_INLINE Floats splat_floats(float x) { return Floats{x, x}; }
    static MSP_INLINE Floats narrow_pair(Doubles first, Doubles second) { return Floats{(float)first, (float)second}; }
    template <typename Mask>
    static MSP_INLINE Floats zero_where(Mask mask, Floats x) {
        return (Floats)(~(FloatBits)mask & (FloatBits)x);
    }
    static MSP_INLINE Doubles log10(Doubles x) { return ::log10(x); }
    static MSP_INLINE Doubles exp10(Doubles x) { return ::pow(10.0, x); }
    static MSP_INLINE Doubles sin(Doubles x) { return ::sin(x); }
    static MSP_INLINE Doubles cos(Doubles x) { return ::cos(x); }
};
using WideLanes = BaselineLanes;

#endif

// The samples of a vector's last, partial step of `Samples` samples,
// copied into a full step padded with 1.0 (a value that takes no slow
// path), and written back up to the vector's end only.
template <int Inputs, int Outputs, int32_t Samples>
struct PaddedLanes {
    float in[Inputs][Samples];
    float out[Outputs][Samples];
    PaddedLanes(const float *const (&from)[Inputs], int32_t i, int32_t rest) {
        for (int k = 0; k < Inputs; ++k) {
            for (int32_t j = 0; j < Samples; ++j) in[k][j] = j < rest ? from[k][i + j] : 1.0f;
        }
    }
    void write(float *const (&to)[Outputs], int32_t i, int32_t rest) const {
        for (int k = 0; k < Outputs; ++k) {
            for (int32_t j = 0; j < rest; ++j) to[k][i + j] = out[k][j];
        }
    }
};
