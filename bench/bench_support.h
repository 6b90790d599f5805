// SPDX-License-Identifier: GPL-3.0-or-later
// What the benchmarks share: an instance of a plug-in with the routine its
// dsp method added, run on vectors of its own, and the registration of a
// benchmark beside its reference twin and a paired run of the two.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
    PerformBench(const std::string &class_name, const std::vector<double> &arguments, int32_t vector_length,
                 const std::vector<int16_t> &inlet_counts);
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

// Sets the counter ns_per_frame: nanoseconds of one sample frame, from the
// state's iterations of `frames` frames each.
void count_frames(benchmark::State &state, int64_t frames);

// What the timing below takes of a benchmark's instance: call() runs one
// vector of vector_length() frames, outlet(0) is where it wrote.

// Times one instance by itself.
template <typename Bench>
void run_each_vector(benchmark::State &state, Bench &bench) {
    for (auto _ : state) {
        bench.call();
        benchmark::DoNotOptimize(bench.outlet(0));
    }
    count_frames(state, bench.vector_length());
}

// Nanoseconds of `calls` vectors of `bench`.
template <typename Bench>
double time_calls(Bench &bench, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) {
        bench.call();
        benchmark::DoNotOptimize(bench.outlet(0));
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Two instances of the same vector length taking turns of 8192 frames:
// long beside the clock's own cost, short beside the spells in which
// other work slows the processor down. Sets the counters ratio (the time
// of `a` over the time of `b`), first_ns_per_frame and
// second_ns_per_frame.
template <typename First, typename Second>
void run_turns(benchmark::State &state, First &a, Second &b) {
    const int32_t n = a.vector_length();
    const int calls = std::max(1, 8192 / n);
    double time_a = 0.0;
    double time_b = 0.0;
    for (auto _ : state) {
        time_a += time_calls(a, calls);
        time_b += time_calls(b, calls);
    }
    const double frames = (double)state.iterations() * calls * n;
    state.counters["ratio"] = time_a / time_b;
    state.counters["first_ns_per_frame"] = time_a / frames;
    state.counters["second_ns_per_frame"] = time_b / frames;
}

// Registers NAME/N for N = 64, 512 and 4096, `body` taking N from
// state.range(0).
void register_lengths(const std::string &name, const std::function<void(benchmark::State &)> &body);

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
