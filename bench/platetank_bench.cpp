// platetank~: a stored decay, a decay signal, and a tail of silence.
#include <algorithm>

#include "bench/bench_support.h"

namespace {

using msp::bench::PerformBench;

const std::vector<double> DECAY_MS = {1000.0};

void platetank(benchmark::State &state, bool reference) {
    PerformBench bench("platetank~", DECAY_MS, (int32_t)state.range(0), {1, 0});
    if (reference) bench.use_reference();
    std::vector<float> x = msp::bench::noise((size_t)bench.vector_length(), 1);
    std::copy(x.begin(), x.end(), bench.inlet(0));
    for (auto _ : state) {
        bench.run();
        benchmark::DoNotOptimize(bench.outlet(0));
    }
    msp::bench::count_frames(state, bench.vector_length());
}

// The decay time moves through sixteen values, one per vector.
void platetank_signal(benchmark::State &state, bool reference) {
    PerformBench bench("platetank~", DECAY_MS, (int32_t)state.range(0), {1, 1});
    if (reference) bench.use_reference();
    std::vector<float> x = msp::bench::noise((size_t)bench.vector_length(), 2);
    std::copy(x.begin(), x.end(), bench.inlet(0));
    float *decay = bench.inlet(1);
    int k = 0;
    for (auto _ : state) {
        std::fill(decay, decay + bench.vector_length(), 800.0f + 25.0f * (float)k);
        k = (k + 1) % 16;
        bench.run();
        benchmark::DoNotOptimize(bench.outlet(0));
    }
    msp::bench::count_frames(state, bench.vector_length());
}

// Silence after ten seconds of noise: the tank dies away to zeros.
void platetank_tail(benchmark::State &state, bool reference) {
    PerformBench bench("platetank~", DECAY_MS, (int32_t)state.range(0), {1, 0});
    if (reference) bench.use_reference();
    const size_t n = (size_t)bench.vector_length();
    for (size_t done = 0; done < 441000; done += n) {
        std::vector<float> x = msp::bench::noise(n, (uint32_t)done + 3);
        std::copy(x.begin(), x.end(), bench.inlet(0));
        bench.run();
    }
    std::fill(bench.inlet(0), bench.inlet(0) + n, 0.0f);
    for (auto _ : state) {
        bench.run();
        benchmark::DoNotOptimize(bench.outlet(0));
    }
    msp::bench::count_frames(state, bench.vector_length());
}

const bool registered = [] {
    msp::bench::register_with_reference("platetank", platetank);
    msp::bench::register_with_reference("platetank_signal", platetank_signal);
    msp::bench::register_with_reference("platetank_tail", platetank_tail);
    return true;
}();

}  // namespace
