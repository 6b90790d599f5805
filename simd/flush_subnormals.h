// SPDX-License-Identifier: GPL-3.0-or-later
// Flushing subnormal numbers to zero for the length of one perform call.
//
// A plate tank left in silence decays into subnormal values that never
// reach zero (an allpass gain times the smallest subnormal rounds back to
// it) and that make every operation on them slow. With the processor's
// flush-to-zero and denormals-are-zero modes such values become exact
// zeros; this changes only samples far below -600 dBFS. The caller's mode
// is given back before the routine returns, since the host and the other
// classes rely on gradual underflow.
#pragma once

#include <stdint.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// The caller's floating-point control word.
#if defined(__aarch64__)
typedef uint64_t FpMode;
#else
typedef uint32_t FpMode;
#endif

#if defined(__x86_64__)
// MXCSR bits: flush-to-zero (15) and denormals-are-zero (6).
constexpr FpMode FLUSH_SUBNORMAL_BITS = 0x8040u;
#elif defined(__aarch64__)
// FPCR bit FZ (24): subnormal inputs and results both become zero.
constexpr FpMode FLUSH_SUBNORMAL_BITS = (FpMode)1 << 24;
#endif

// Sets the flushing modes; returns the mode to hand to restore_fp_mode.
inline FpMode flush_subnormals(void) {
#if defined(__x86_64__)
    FpMode saved = _mm_getcsr();
    _mm_setcsr(saved | FLUSH_SUBNORMAL_BITS);
    return saved;
#elif defined(__aarch64__)
    FpMode saved;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved));
    FpMode flushing = saved | FLUSH_SUBNORMAL_BITS;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(flushing));
    return saved;
#else
    // Elsewhere the arithmetic keeps gradual underflow.
    return 0;
#endif
}

inline void restore_fp_mode(FpMode saved) {
#if defined(__x86_64__)
    _mm_setcsr(saved);
#elif defined(__aarch64__)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
#else
    (void)saved;
#endif
}
