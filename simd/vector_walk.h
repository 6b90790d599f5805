// SPDX-License-Identifier: GPL-3.0-or-later
// The walk over a vector for a kernel written with explicit lanes. Not a
// header of its own kind: simd/kernel_copies.h includes it inside each of
// a plug-in's two kernel namespaces, after `Lanes`, so that the walk is
// compiled for the same instruction set as the kernel it inlines.

// Calls `group(in, out, i)` for each step of Groups lane groups
// (Groups * Lanes::width samples) from index i; the last, partial step
// works on padded copies (index 0 of them). A length of 0 touches no
// vector.
template <int Groups = 1, int Inputs, int Outputs, typename Group>
MSP_INLINE void for_each_lane_group(const float *const (&in)[Inputs], float *const (&out)[Outputs], int32_t n,
                                    Group &&group) {
    constexpr int32_t step = Groups * Lanes::width;
    // Local copies: the stores of the intrinsics may alias anything, and
    // would otherwise make every group load the vector pointers again.
    const float *vector_in[Inputs];
    float *vector_out[Outputs];
    for (int k = 0; k < Inputs; ++k) vector_in[k] = in[k];
    for (int k = 0; k < Outputs; ++k) vector_out[k] = out[k];
    int32_t i = 0;
    for (; i + step <= n; i += step) group(vector_in, vector_out, i);
    if (i == n) return;
    PaddedLanes<Inputs, Outputs, step> tail(in, i, n - i);
    const float *tail_in[Inputs];
    float *tail_out[Outputs];
    for (int k = 0; k < Inputs; ++k) tail_in[k] = tail.in[k];
    for (int k = 0; k < Outputs; ++k) tail_out[k] = tail.out[k];
    group(tail_in, tail_out, 0);
    tail.write(out, i, n - i);
}
