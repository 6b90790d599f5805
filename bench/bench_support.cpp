// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/bench_support.h"

#include <stdexcept>

#include "reference/reference.h"

namespace msp::bench {

// Drives one instance of a plug-in class from Google Benchmark. Constructing a PerformBench loads
// the class, creates the object and has the driver run its dsp method, then keeps the vectors and
// the argument list that run() hands to the routine. The register functions wrap a function that
// makes such an instance into benchmark bodies, which build it afresh and time it alone or in
// turns with a second one. noise() supplies repeatable input.
std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> x(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fill [0, 1) in steps of 2^-24. Seed 1 gives state 1015568748, then
        // 3967065 after the shift, and a first sample of about -0.2635.
        x[i] = (float)((double)(state >> 8) / 16777216.0 - 0.5);
    }
    return x;
}

PerformBench::PerformBench(const std::string &class_name, const std::vector<double> &arguments, int32_t vector_length,
                           const std::vector<int16_t> &inlet_counts)
    : vector_length_(vector_length) {
    Runtime &runtime = Runtime::get();
    runtime.set_sample_rate(44100.0f);
    PluginClass &plugin = runtime.load(std::string(MSP_PLUGIN_DIR) + "/" + class_name + ".so");
    object_ = &runtime.create(plugin, arguments);
    if (inlet_counts.size() != (size_t)object_->signal_inlets())
        throw Error(class_name + ": one count per signal inlet");
    driver_ = std::make_unique<InstanceDriver>(*object_, VectorStorage::Exact);
    DspSetup setup;
    setup.length = vector_length;
    setup.counts = inlet_counts;
    // Outlet counts follow the inlet counts: {1, 0} with two outlets becomes {1, 0, 1, 1}.
    setup.counts.resize(inlet_counts.size() + (size_t)object_->outlets(), 1);
    const std::vector<PerformCall> &calls = driver_->dsp(setup);
    if (calls.size() != 1) throw Error(class_name + ": the dsp method added no single routine");
    for (int k = 0; k < object_->signal_inlets(); ++k) inlets_.push_back(driver_->in(k));
    for (int k = 0; k < object_->outlets(); ++k) outlets_.push_back(driver_->out(k));
    // The timed loop calls the routine itself, without the checks of run().
    list_ = calls[0].list;
    routine_ = reinterpret_cast<PerformRoutine>(list_[0]);
}

PerformBench::~PerformBench() {
    // Members are destroyed after this body, so driver_ still exists while the object goes.
    Runtime::get().destroy(*object_);
}

void PerformBench::use_reference() {
    routine_ = reference::perform_routine(object_->name());
    if (routine_ == nullptr) throw Error(object_->name() + ": no reference routine");
    // Slot 0 of the list holds the routine's own address, so it has to change together with
    // routine_.
    list_[0] = reinterpret_cast<intptr_t>(routine_);
}

void count_frames(benchmark::State &state, int64_t frames) {
    // Frames per second, inverted, in units of 1e-9 frames: nanoseconds
    // per frame.
    state.counters["ns_per_frame"] = benchmark::Counter(
        (double)frames * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void register_lengths(const std::string &name, const std::function<void(benchmark::State &)> &body) {
    benchmark::RegisterBenchmark(name.c_str(), body)->Arg(64)->Arg(512)->Arg(4096);
}

namespace {

void run_alone(benchmark::State &state, Side side) {
    // Built before the timed loop starts, so loading and setup stay out of the measurement.
    std::unique_ptr<PerformBench> bench = side.make((int32_t)state.range(0), side.reference);
    run_each_vector(state, *bench);
}

void run_paired(benchmark::State &state, Side first, Side second) {
    const int32_t n = (int32_t)state.range(0);
    // Both sides take the same n, because run_turns reads the vector length from the first one
    // only.
    std::unique_ptr<PerformBench> a = first.make(n, first.reference);
    std::unique_ptr<PerformBench> b = second.make(n, second.reference);
    run_turns(state, *a, *b);
}

}  // namespace

void register_with_reference(const std::string &name, MakeBench make) {
    const Side routine = {make, false};
    const Side reference = {make, true};
    // The lambdas copy their Side, since the bodies run long after this function has returned.
    register_lengths(name, [routine](benchmark::State &state) { run_alone(state, routine); });
    register_lengths(name + "_ref", [reference](benchmark::State &state) { run_alone(state, reference); });
    register_paired(name + "_paired", routine, reference);
}

void register_paired(const std::string &name, Side first, Side second) {
    register_lengths(name, [first, second](benchmark::State &state) { run_paired(state, first, second); });
}

}  // namespace msp::bench
