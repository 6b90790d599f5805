// What the benchmarks share: an instance of a plug-in with the routine its
// dsp method added, run on vectors of its own, and the registration of a
// benchmark beside its reference twin and a paired run of the two.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/driver.h"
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

    float *inlet(int k) { return inlets_.at((size_t)k); }
    const float *outlet(int k) const { return outlets_.at((size_t)k); }
    int32_t vector_length() const { return vector_length_; }
    void *record() const { return object_->record(); }

    // From now on, run() calls the class's reference routine instead.
    void use_reference();
    // One call of the routine, unchecked: one vector.
    void run() { routine_(list_.data()); }

    // `feed` writes the inputs of the next vector before each call(), for a
    // benchmark whose inputs change from vector to vector.
    void feed_each_vector(std::function<void(PerformBench &)> feed) { feed_ = std::move(feed); }
    // One vector as a benchmark times it: fed, then run.
    void call() {
        if (feed_) feed_(*this);
        run();
    }

private:
    Object *object_;
    std::unique_ptr<InstanceDriver> driver_;
    int32_t vector_length_;
    std::vector<float *> inlets_, outlets_;
    std::vector<intptr_t> list_;
    PerformRoutine routine_;
    std::function<void(PerformBench &)> feed_;
};

// A benchmark's instance, ready for its first call(): the vector length and
// whether it runs the reference routine.
using MakeBench = std::unique_ptr<PerformBench> (*)(int32_t vector_length, bool reference);

// One side of a paired run.
struct Side {
    MakeBench make;
    bool reference;
};

// Registers NAME/N, NAME_ref/N and NAME_paired/N for N = 64, 512 and 4096:
// the routine, its reference, and the two taking turns (see
// register_paired).
void register_with_reference(const std::string &name, MakeBench make);

// Registers NAME/N for N = 64, 512 and 4096: `first` and `second` take
// turns of a few microseconds each, so that both see the same machine, and
// the counter `ratio` is the time of `first` over the time of `second`.
// On a machine shared with other work this ratio holds where the times of
// two separate benchmarks drift apart.
void register_paired(const std::string &name, Side first, Side second);

}  // namespace msp::bench
