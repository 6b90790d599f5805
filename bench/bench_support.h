// What the benchmarks share: an instance of a plug-in with the routine its
// dsp method added, run on vectors of its own, and the registration of a
// benchmark beside its reference twin.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace msp::bench {

// A busy signal in [-0.5, 0.5), the same for the same seed.
std::vector<float> noise(size_t n, uint32_t seed);

// One instance of a class whose dsp method was called with vectors of
// `vector_length` samples at 44100 Hz: one per signal inlet, then one per
// outlet. Inlet k counts `inlet_counts[k]` connections (0: unconnected);
// every outlet counts one.
class PerformBench {
public:
    PerformBench(const std::string &class_name, const std::vector<double> &arguments,
                 int32_t vector_length, const std::vector<int16_t> &inlet_counts);
    ~PerformBench();
    PerformBench(const PerformBench &) = delete;
    PerformBench &operator=(const PerformBench &) = delete;

    float *inlet(int k) { return vectors_.at((size_t)k).data(); }
    const float *outlet(int k) const { return vectors_.at(inlets_ + (size_t)k).data(); }
    int32_t vector_length() const { return vector_length_; }
    void *record() const { return object_->record(); }

    // From now on, run() calls the class's reference routine instead.
    void use_reference();
    // One call of the routine: one vector.
    void run() { routine_(list_.data()); }

private:
    Object *object_;
    int32_t vector_length_;
    size_t inlets_;
    std::vector<std::vector<float>> vectors_;
    std::vector<intptr_t> list_;
    PerformRoutine routine_;
};

// A benchmark body: the state and whether to run the reference routine.
using PerformBody = void (*)(benchmark::State &state, bool reference);

// Registers `body` as NAME/N and NAME_ref/N for N = 64, 512 and 4096.
void register_with_reference(const std::string &name, PerformBody body);

// Sets the counter ns_per_frame: nanoseconds of one sample frame, from the
// state's iterations of `frames` frames each.
void count_frames(benchmark::State &state, int64_t frames);

}  // namespace msp::bench
