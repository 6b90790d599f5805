// Lanes of doubles for kernels written with explicit vectors: a float
// vector read a few samples at a time, widened to double, and the results
// rounded back to float where they are stored. WideLanes holds four
// doubles and is for code compiled for AVX2; PlainLanes holds two (SSE2,
// the x86-64 baseline). Elsewhere a lane is one double.
//
// A kernel over these is written once, in a header that its plug-in
// includes twice: inside a `#pragma GCC target("avx2")` region with
// `Lanes` = WideLanes, and outside it with `Lanes` = PlainLanes. A kernel
// compiled for the baseline could not take the AVX2 registers in which
// WideLanes travel.
#pragma once

#include <stdint.h>

#include "host/blocks.h"

#if defined(__x86_64__)

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")
struct WideLanes {
    using Doubles = __m256d;
    static constexpr int32_t width = 4;
    static MSP_INLINE Doubles load(const float *p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static MSP_INLINE void store(float *p, Doubles x) { _mm_storeu_ps(p, _mm256_cvtpd_ps(x)); }
    static MSP_INLINE Doubles splat(double x) { return _mm256_set1_pd(x); }
};
#pragma GCC pop_options

struct PlainLanes {
    using Doubles = __m128d;
    static constexpr int32_t width = 2;
    static MSP_INLINE Doubles load(const float *p) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
    }
    static MSP_INLINE void store(float *p, Doubles x) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_castps_si128(_mm_cvtpd_ps(x)));
    }
    static MSP_INLINE Doubles splat(double x) { return _mm_set1_pd(x); }
};

#define MSP_WIDE_REGION_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define MSP_WIDE_REGION_END _Pragma("GCC pop_options")

#else

struct PlainLanes {
    using Doubles = double;
    static constexpr int32_t width = 1;
    static MSP_INLINE Doubles load(const float *p) { return *p; }
    static MSP_INLINE void store(float *p, Doubles x) { *p = (float)x; }
    static MSP_INLINE Doubles splat(double x) { return x; }
};
using WideLanes = PlainLanes;

#define MSP_WIDE_REGION_BEGIN
#define MSP_WIDE_REGION_END

#endif

// The samples of a vector's last, partial lane group, copied into full
// groups padded with 1.0 (a value that takes no slow path), and written
// back up to the vector's end only.
template <int Inputs, int Outputs>
struct PaddedLanes {
    float in[Inputs][4];
    float out[Outputs][4];
    PaddedLanes(const float *const (&from)[Inputs], int32_t i, int32_t rest) {
        for (int k = 0; k < Inputs; ++k) {
            for (int32_t j = 0; j < 4; ++j) in[k][j] = j < rest ? from[k][i + j] : 1.0f;
        }
    }
    void write(float *const (&to)[Outputs], int32_t i, int32_t rest) const {
        for (int k = 0; k < Outputs; ++k) {
            for (int32_t j = 0; j < rest; ++j) to[k][i + j] = out[k][j];
        }
    }
};
