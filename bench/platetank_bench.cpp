// platetank~: a stored decay, a decay signal, and a tail of silence.
#include <algorithm>
#include <memory>

#include "bench/bench_support.h"

namespace {

using msp::bench::PerformBench;

const std::vector<double> DECAY_MS = {1000.0};

// Noise on the input; the decay inlet connected or not.
std::unique_ptr<PerformBench> instance(int32_t vector_length, bool reference, bool decay_signal,
                                       uint32_t seed) {
    auto bench = std::make_unique<PerformBench>("platetank~", DECAY_MS, vector_length,
                                                std::vector<int16_t>{1, (int16_t)(decay_signal ? 1 : 0)});
    if (reference) bench->use_reference();
    std::vector<float> x = msp::bench::noise((size_t)vector_length, seed);
    std::copy(x.begin(), x.end(), bench->inlet(0));
    return bench;
}

std::unique_ptr<PerformBench> platetank(int32_t vector_length, bool reference) {
    return instance(vector_length, reference, false, 1);
}

// The decay time moves through sixteen values, one per vector.
std::unique_ptr<PerformBench> platetank_signal(int32_t vector_length, bool reference) {
    auto bench = instance(vector_length, reference, true, 2);
    int step = 0;
    bench->feed_each_vector([step](PerformBench &b) mutable {
        std::fill(b.inlet(1), b.inlet(1) + b.vector_length(), 800.0f + 25.0f * (float)step);
        step = (step + 1) % 16;
    });
    return bench;
}

// Silence after ten seconds of noise: the tank dies away to zeros.
std::unique_ptr<PerformBench> platetank_tail(int32_t vector_length, bool reference) {
    auto bench = instance(vector_length, reference, false, 3);
    const size_t n = (size_t)vector_length;
    for (size_t done = 0; done < 441000; done += n) {
        std::vector<float> x = msp::bench::noise(n, (uint32_t)done + 3);
        std::copy(x.begin(), x.end(), bench->inlet(0));
        bench->run();
    }
    std::fill(bench->inlet(0), bench->inlet(0) + n, 0.0f);
    return bench;
}

const bool registered = [] {
    msp::bench::register_with_reference("platetank", platetank);
    msp::bench::register_with_reference("platetank_signal", platetank_signal);
    msp::bench::register_with_reference("platetank_tail", platetank_tail);
    msp::bench::register_paired("platetank_tail_vs_platetank", {platetank_tail, false}, {platetank, false});
    return true;
}();

}  // namespace
