// log10, pow(10, x), sin and cos in double precision over a whole block of
// host/blocks.h, in place, for the converters' kernels.
//
// pow(10, x) is taken as exp10(x), the same function of x: the library's
// vector exp10 is about five times as fast as its vector pow.
//
// On x86-64 these are glibc's own vector functions (libmvec, part of the C
// library like libm): four lanes at a time in the AVX2 copy of a kernel
// (WideMath), two in the baseline copy (PlainMath). They are not correctly
// rounded like the scalar calls, but within a few units of the double
// result, which is far below the float that every converter stores.
// Elsewhere both copies call the scalar functions.
#pragma once

#include <math.h>
#include <string.h>

#include "host/blocks.h"

#if defined(__x86_64__)

typedef double wide_doubles __attribute__((vector_size(32)));
typedef double plain_doubles __attribute__((vector_size(16)));

// The entry points of the x86-64 vector function ABI: 'd' takes AVX2
// registers, 'b' SSE2 registers.
extern "C" {
MSP_WIDE wide_doubles _ZGVdN4v_log10(wide_doubles);
MSP_WIDE wide_doubles _ZGVdN4v_exp10(wide_doubles);
MSP_WIDE wide_doubles _ZGVdN4v_sin(wide_doubles);
MSP_WIDE wide_doubles _ZGVdN4v_cos(wide_doubles);
plain_doubles _ZGVbN2v_log10(plain_doubles);
plain_doubles _ZGVbN2v_exp10(plain_doubles);
plain_doubles _ZGVbN2v_sin(plain_doubles);
plain_doubles _ZGVbN2v_cos(plain_doubles);
}

// Applies `function` to a block in place, a vector of lanes at a time.
// The lambdas handed in capture by value (though they use nothing), so
// that they get no conversion to a plain function pointer: that would be
// a baseline function passing AVX registers.
template <typename Function>
MSP_WIDE MSP_INLINE void map_wide(double (&x)[block_length], Function function) {
    for (int32_t j = 0; j < block_length; j += 4) {
        wide_doubles v;
        memcpy(&v, &x[j], sizeof v);
        v = function(v);
        memcpy(&x[j], &v, sizeof v);
    }
}

template <typename Function>
MSP_INLINE void map_plain(double (&x)[block_length], Function function) {
    for (int32_t j = 0; j < block_length; j += 2) {
        plain_doubles v;
        memcpy(&v, &x[j], sizeof v);
        v = function(v);
        memcpy(&x[j], &v, sizeof v);
    }
}

struct WideMath {
    MSP_WIDE static void log10(double (&x)[block_length]) {
        map_wide(x, [=](wide_doubles v) MSP_WIDE MSP_INLINE_LAMBDA { return _ZGVdN4v_log10(v); });
    }
    // pow(10, x)
    MSP_WIDE static void pow10(double (&x)[block_length]) {
        map_wide(x, [=](wide_doubles v) MSP_WIDE MSP_INLINE_LAMBDA { return _ZGVdN4v_exp10(v); });
    }
    MSP_WIDE static void sin(double (&x)[block_length]) {
        map_wide(x, [=](wide_doubles v) MSP_WIDE MSP_INLINE_LAMBDA { return _ZGVdN4v_sin(v); });
    }
    MSP_WIDE static void cos(double (&x)[block_length]) {
        map_wide(x, [=](wide_doubles v) MSP_WIDE MSP_INLINE_LAMBDA { return _ZGVdN4v_cos(v); });
    }
};

struct PlainMath {
    static MSP_INLINE void log10(double (&x)[block_length]) {
        map_plain(x, [](plain_doubles v) MSP_INLINE_LAMBDA { return _ZGVbN2v_log10(v); });
    }
    static MSP_INLINE void pow10(double (&x)[block_length]) {
        map_plain(x, [](plain_doubles v) MSP_INLINE_LAMBDA { return _ZGVbN2v_exp10(v); });
    }
    static MSP_INLINE void sin(double (&x)[block_length]) {
        map_plain(x, [](plain_doubles v) MSP_INLINE_LAMBDA { return _ZGVbN2v_sin(v); });
    }
    static MSP_INLINE void cos(double (&x)[block_length]) {
        map_plain(x, [](plain_doubles v) MSP_INLINE_LAMBDA { return _ZGVbN2v_cos(v); });
    }
};

#else

struct PlainMath {
    static MSP_INLINE void log10(double (&x)[block_length]) {
        for (double &v : x) v = ::log10(v);
    }
    static MSP_INLINE void pow10(double (&x)[block_length]) {
        for (double &v : x) v = ::pow(10.0, v);
    }
    static MSP_INLINE void sin(double (&x)[block_length]) {
        for (double &v : x) v = ::sin(v);
    }
    static MSP_INLINE void cos(double (&x)[block_length]) {
        for (double &v : x) v = ::cos(v);
    }
};
using WideMath = PlainMath;

#endif
