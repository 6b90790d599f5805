// SPDX-License-Identifier: GPL-3.0-or-later
// platetank~: a stored decay, a decay signal that changes once per vector
// and one that changes every sample, and a tail of silence.
#include <algorithm>
#include <memory>

#include "bench/bench_support.h"

namespace {

using msp::bench::PerformBench;

const std::vector<double> DECAY_MS = {1000.0};

// Noise on the input; the decay inlet connected or not.
std::unique_ptr<PerformBench> instance(int32_t vector_length, bool reference, bool decay_signal, uint32_t seed) {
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

// The decay time takes a new value every sample, sweeping up and down
// between 800 and 1200 ms as a modulated decay time would; the sweep is
// made beforehand, so that feeding it costs a copy, as a held value does.
std::unique_ptr<PerformBench> platetank_signal_every_sample(int32_t vector_length, bool reference) {
    auto bench = instance(vector_length, reference, true, 4);
    const size_t period = 40000;
    std::vector<float> sweep(period);
    for (size_t k = 0; k < period; ++k) {
        sweep[k] = 800.0f + 0.02f * (float)(k < period / 2 ? k : period - k);
    }
    size_t at = 0;
    bench->feed_each_vector([sweep, at](PerformBench &b) mutable {
        for (size_t done = 0; done < (size_t)b.vector_length();) {
            size_t run = std::min((size_t)b.vector_length() - done, sweep.size() - at);
            std::copy(sweep.begin() + (long)at, sweep.begin() + (long)(at + run), b.inlet(1) + done);
            done += run;
            at = (at + run) % sweep.size();
        }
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
    msp::bench::register_with_reference("platetank_signal_every_sample", platetank_signal_every_sample);
    msp::bench::register_paired("platetank_signal_every_sample_vs_platetank", {platetank_signal_every_sample, false},
                                {platetank, false});
    msp::bench::register_with_reference("platetank_tail", platetank_tail);
    msp::bench::register_paired("platetank_tail_vs_platetank", {platetank_tail, false}, {platetank, false});
    return true;
}();

}  // namespace
