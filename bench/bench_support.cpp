#include "bench/bench_support.h"

#include <stdexcept>

#include "reference/reference.h"

namespace msp::bench {

std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> x(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        x[i] = (float)((double)(state >> 8) / 16777216.0 - 0.5);
    }
    return x;
}

PerformBench::PerformBench(const std::string &class_name, const std::vector<double> &arguments,
                           int32_t vector_length, const std::vector<int16_t> &inlet_counts)
    : vector_length_(vector_length) {
    Runtime &runtime = Runtime::get();
    runtime.set_sample_rate(44100.0f);
    PluginClass &plugin = runtime.load(std::string(MSP_PLUGIN_DIR) + "/" + class_name + ".so");
    object_ = &runtime.create(plugin, arguments);
    inlets_ = (size_t)object_->signal_inlets();
    if (inlet_counts.size() != inlets_) throw Error(class_name + ": one count per signal inlet");
    size_t signals = inlets_ + (size_t)object_->outlets();
    vectors_.assign(signals, std::vector<float>((size_t)vector_length, 0.0f));
    std::vector<SignalDescriptor> descriptors;
    std::vector<int16_t> counts = inlet_counts;
    for (size_t k = 0; k < signals; ++k) {
        descriptors.push_back({vector_length, vectors_[k].data(), 44100.0f});
        if (k >= inlets_) counts.push_back(1);
    }
    std::vector<PerformCall> calls = runtime.dsp(*object_, descriptors, counts);
    if (calls.size() != 1) throw Error(class_name + ": the dsp method added no single routine");
    list_ = calls[0].list;
    routine_ = reinterpret_cast<PerformRoutine>(list_[0]);
}

PerformBench::~PerformBench() { Runtime::get().destroy(*object_); }

void PerformBench::use_reference() {
    routine_ = reference::perform_routine(object_->name());
    if (routine_ == nullptr) throw Error(object_->name() + ": no reference routine");
    list_[0] = reinterpret_cast<intptr_t>(routine_);
}

void register_with_reference(const std::string &name, PerformBody body) {
    for (bool reference : {false, true}) {
        std::string full = reference ? name + "_ref" : name;
        benchmark::RegisterBenchmark(full.c_str(), body, reference)->Arg(64)->Arg(512)->Arg(4096);
    }
}

void count_frames(benchmark::State &state, int64_t frames) {
    // Frames per second, inverted, in units of 1e-9 frames: nanoseconds
    // per frame.
    state.counters["ns_per_frame"] = benchmark::Counter(
        (double)frames * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace msp::bench
