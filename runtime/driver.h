// SPDX-License-Identifier: GPL-3.0-or-later
// One instance driven through its dsp method on vectors the driver owns,
// one per signal (inlets, then outlets): what validate, the tests, the
// benchmarks and the fuzz target hand a plug-in instead of a signal chain.
// The storage of the vectors is what each of them needs to see: guard zones
// for a write outside a vector, blocks of exactly the vector's length for
// AddressSanitizer, or vectors that stay put for a test that fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace msp {

enum class VectorStorage {
    // Every dsp call hands over new vectors of zeros between guard zones of
    // a signalling NaN; run() fails when a routine wrote in a guard zone.
    Guarded,
    // Every dsp call hands over new heap blocks of exactly the vector's
    // length, zeros, so that AddressSanitizer sees an access past one.
    Exact,
    // Vectors of a fixed capacity, made once and filled with one value;
    // every dsp call hands over the same vectors as they are.
    Fixed,
};

// What one dsp call hands over.
struct DspSetup {
    int32_t length = 0;
    float sample_rate = 44100.0f;
    // One connection count per signal, inlets then outlets; none given:
    // every signal counts one.
    std::vector<int16_t> counts;
    // Per outlet, the inlet whose vector it is handed (-1 or none given:
    // a vector of its own), as a host does for in-place processing.
    std::vector<int> alias;
    // Per signal, the sample rate its descriptor carries where it is not
    // `sample_rate` (0 or none given: `sample_rate`).
    std::vector<float> rates;
    // Run in place of each routine the dsp method adds (a reference routine).
    PerformRoutine substitute = nullptr;
};

class InstanceDriver {
public:
    // `capacity` and `fill` are those of Fixed storage.
    explicit InstanceDriver(Object &object, VectorStorage storage = VectorStorage::Guarded, size_t capacity = 0,
                            float fill = 0.0f);
    Object &object() const { return object_; }

    // Gives every signal its vector and calls the dsp method through
    // Runtime::dsp, with the runtime's sample rate set to the setup's.
    // Returns the routines it added (with the substitute in place).
    const std::vector<PerformCall> &dsp(const DspSetup &setup);
    const std::vector<PerformCall> &routines() const { return calls_; }
    int32_t length() const { return length_; }
    size_t signals() const { return vectors_.size(); }

    // Signal k's own vector (inlets, then outlets).
    float *signal(size_t k) const { return vectors_[k].samples; }
    float *in(int k) const { return signal(static_cast<size_t>(k)); }
    // The vector outlet k was handed: an inlet's when aliased.
    float *out(int k) const;
    // Signal k's vector in Fixed storage, for a test that reads it whole.
    std::vector<float> &fixed(size_t k);
    const std::vector<float> &fixed(size_t k) const;

    // With it, run() also fails when a routine called any host operation,
    // and notes a routine that left the floating-point control changed.
    void watch_host_calls(bool watch) { watch_host_calls_ = watch; }
    // Runs every routine once: one vector. Throws msp::Error naming what
    // went wrong: a wrong returned pointer, a host call (when watched), a
    // write in a guard zone.
    void run();
    // Where a routine wrote outside a vector, "" when nowhere (Guarded).
    std::string damaged_guard() const;

private:
    struct Vector {
        std::vector<float> storage;      // Guarded and Fixed
        std::unique_ptr<float[]> exact;  // Exact
        float *samples = nullptr;
    };

    Object &object_;
    VectorStorage storage_;
    size_t capacity_;
    int32_t length_ = 0;
    bool watch_host_calls_ = false;
    std::vector<Vector> vectors_;
    std::vector<int> alias_;
    std::vector<PerformCall> calls_;
};

}  // namespace msp
