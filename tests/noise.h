// SPDX-License-Identifier: GPL-3.0-or-later
// Reproducible noise for the tests: one linear congruential generator, so
// that a seed gives the same samples on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace msp::test {

// Uniform in [-amplitude, amplitude), from the state's top 24 bits.
inline std::vector<float> noise(size_t frames, float amplitude, uint32_t seed) {
    std::vector<float> samples(frames);
    for (float &sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return samples;
}

// Uniform in [-0.5, 0.5), from the whole state read as a signed number
// (other samples than noise(frames, 0.5f, seed)).
inline std::vector<float> half_scale_noise(size_t frames, uint32_t seed) {
    std::vector<float> samples(frames);
    for (float &sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<float>(static_cast<int32_t>(seed)) * (0.5f / 2147483648.0f);
    }
    return samples;
}

}  // namespace msp::test
