// Block-wise kernels for the stateless-per-sample classes (the spectral
// converters and the complex operators).
//
// A perform routine walks its vectors in blocks of `block_length` samples.
// Within a block a kernel reads every input of an index before it writes
// that index's outputs, and no index reads what another index wrote, so an
// output vector that is also an input vector gives the same samples as
// separate vectors (the host's no-in-place flag asks for separate ones in
// any case). The loops have a fixed trip count, so the compiler turns them
// into vector code even at -O2, where it would not vectorise a loop that
// needs a scalar remainder. The same kernel is compiled twice: once for
// AVX2 (MSP_WIDE), once for the x86-64 baseline, and the routine picks one
// per call.
#pragma once

#include <stdint.h>
#include <string.h>

#if defined(__x86_64__)
#define MSP_WIDE __attribute__((target("avx2")))
#else
#define MSP_WIDE
#endif

// Kernels must be inlined into the wide and the baseline routine alike, so
// that each copy is compiled for its own instruction set.
#define MSP_INLINE inline __attribute__((always_inline))
// The same for the block lambda a kernel hands to for_each_block.
#define MSP_INLINE_LAMBDA __attribute__((always_inline))

// Whether this processor runs the AVX2 copy. Builds with MSP_PLAIN_ONLY
// (test-only plug-ins) always take the baseline copy, so that it is tested
// on machines that would never choose it.
inline bool wide_available() {
#if defined(__x86_64__) && !defined(MSP_PLAIN_ONLY)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Long enough to spread each block's set-up and the spills around calls
// into the vector math library; the usual host vector lengths (64 and up)
// are whole blocks.
constexpr int32_t block_length = 64;

// Branch-free choice: a comparison becomes a lane mask and the choice a
// blend. An if/else (or ?:) on floats stays a branch under the default
// trapping-math rules, and the loop around it would not vectorise.
MSP_INLINE float select(bool take_first, float first, float second) {
    uint32_t a, b;
    memcpy(&a, &first, sizeof a);
    memcpy(&b, &second, sizeof b);
    const uint32_t mask = 0u - static_cast<uint32_t>(take_first);
    const uint32_t chosen = (a & mask) | (b & ~mask);
    float result;
    memcpy(&result, &chosen, sizeof result);
    return result;
}

MSP_INLINE double select(bool take_first, double first, double second) {
    uint64_t a, b;
    memcpy(&a, &first, sizeof a);
    memcpy(&b, &second, sizeof b);
    const uint64_t mask = 0u - static_cast<uint64_t>(take_first);
    const uint64_t chosen = (a & mask) | (b & ~mask);
    double result;
    memcpy(&result, &chosen, sizeof result);
    return result;
}

// Runs `block(in, out)` over n samples, block_length at a time, where `in`
// and `out` point at the block's first sample of each vector. The last,
// partial block works on copies padded with 1.0, a value that takes no
// slow path in any kernel and starts no frame; only its first samples are
// written back. A length of 0 touches no vector.
template <int Inputs, int Outputs, typename Block>
MSP_INLINE void for_each_block(const float *const (&in)[Inputs], float *const (&out)[Outputs], int32_t n,
                               Block &&block) {
    const float *block_in[Inputs];
    float *block_out[Outputs];
    int32_t i = 0;
    for (; i + block_length <= n; i += block_length) {
        for (int k = 0; k < Inputs; ++k) block_in[k] = in[k] + i;
        for (int k = 0; k < Outputs; ++k) block_out[k] = out[k] + i;
        block(block_in, block_out);
    }
    const int32_t rest = n - i;
    if (rest == 0) return;
    float padded_in[Inputs][block_length];
    float padded_out[Outputs][block_length];
    for (int k = 0; k < Inputs; ++k) {
        for (int32_t j = 0; j < block_length; ++j) padded_in[k][j] = j < rest ? in[k][i + j] : 1.0f;
        block_in[k] = padded_in[k];
    }
    for (int k = 0; k < Outputs; ++k) block_out[k] = padded_out[k];
    block(block_in, block_out);
    for (int k = 0; k < Outputs; ++k) memcpy(out[k] + i, padded_out[k], sizeof(float) * static_cast<size_t>(rest));
}
