// SPDX-License-Identifier: GPL-3.0-or-later
// The wet stage after platetank~ (wet/wet_stage.h) as the LV2 plug-ins run
// it, paired with the plate alone; and the stereo-in plug-in's true-stereo
// form (two tanks and the stage) paired with its mono-sum form (one tank
// on the mean and the stage).
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "bench/bench_support.h"
#include "wet/wet_stage.h"

namespace {

using msp::bench::PerformBench;

const std::vector<double> DECAY_MS = {1000.0};

void *bench_allocate(void *, long bytes) {
    return calloc(1, (size_t)bytes);
}

void bench_free(void *, void *block, long) {
    free(block);
}

// The LV2 plug-ins' defaults: the plate's own arrival, width 180 %
// mono-safe, no filters, the automatic level; `busy` adds the low cut at
// 100 Hz and the high cut at 8 kHz, a pre-delay of 150 ms and a mix of
// 50 %, so that every part runs.
msp_wet::WetSettings lv2_defaults(bool busy, bool true_stereo) {
    msp_wet::WetSettings settings;
    settings.width = 1.8;
    settings.mono_safe = true;
    settings.auto_level = true;
    settings.true_stereo = true_stereo;
    if (busy) {
        settings.low_cut_hz = 100.0;
        settings.high_cut_hz = 8000.0;
        settings.predelay_ms = 150.0;
        settings.mix = 0.5;
    }
    return settings;
}

std::unique_ptr<PerformBench> plate(int32_t vector_length, uint32_t seed) {
    auto bench = std::make_unique<PerformBench>("platetank~", DECAY_MS, vector_length, std::vector<int16_t>{1, 0});
    std::vector<float> x = msp::bench::noise((size_t)vector_length, seed);
    std::copy(x.begin(), x.end(), bench->inlet(0));
    return bench;
}

// One or two tanks and the stage after them, as the adapter's run does
// it, or (without tanks) the stage alone on noise where the tanks'
// outputs would be.
class WetBench {
public:
    WetBench(int32_t vector_length, int tanks, const msp_wet::WetSettings &settings) : n_(vector_length) {
        msp_wet::wet_init(&stage_, 44100.0, 2, vector_length, bench_allocate, nullptr);
        msp_wet::wet_set(&stage_, settings);
        for (int t = 0; t < tanks; ++t) tanks_.push_back(plate(vector_length, 10 + (uint32_t)t));
        for (int k = 0; k < 4; ++k) wet_.push_back(msp::bench::noise((size_t)n_, 20 + (uint32_t)k));
        dry_ = {msp::bench::noise((size_t)n_, 30), msp::bench::noise((size_t)n_, 31)};
        out_.assign(2, std::vector<float>((size_t)n_));
    }
    ~WetBench() { msp_wet::wet_release(&stage_, bench_free, nullptr); }
    WetBench(const WetBench &) = delete;
    WetBench &operator=(const WetBench &) = delete;

    int32_t vector_length() const { return n_; }
    const float *outlet(int k) const { return out_[(size_t)k].data(); }
    void call() {
        const float *tanks[4] = {wet_[0].data(), wet_[1].data(), wet_[2].data(), wet_[3].data()};
        for (size_t t = 0; t < tanks_.size(); ++t) {
            tanks_[t]->run();
            tanks[2 * t] = tanks_[t]->outlet(0);
            tanks[2 * t + 1] = tanks_[t]->outlet(1);
        }
        const float *dry[2] = {dry_[0].data(), dry_[1].data()};
        float *out[2] = {out_[0].data(), out_[1].data()};
        msp_wet::wet_process(&stage_, tanks, dry, out, n_);
    }

private:
    int32_t n_;
    msp_wet::WetStage stage_;
    std::vector<std::unique_ptr<PerformBench>> tanks_;
    std::vector<std::vector<float>> wet_, dry_, out_;
};

// The stage alone, against the plate alone.
void stage_vs_plate(benchmark::State &state, bool busy) {
    const int32_t n = (int32_t)state.range(0);
    WetBench stage(n, 0, lv2_defaults(busy, false));
    std::unique_ptr<PerformBench> tank = plate(n, 1);
    msp::bench::run_turns(state, stage, *tank);
}

// Two tanks and the stage, against one tank and the stage.
void true_stereo_vs_mono_sum(benchmark::State &state) {
    const int32_t n = (int32_t)state.range(0);
    WetBench both(n, 2, lv2_defaults(false, true));
    WetBench mean(n, 1, lv2_defaults(false, false));
    msp::bench::run_turns(state, both, mean);
}

const bool registered = [] {
    msp::bench::register_lengths("wet_stage_vs_platetank", [](benchmark::State &s) { stage_vs_plate(s, false); });
    msp::bench::register_lengths("wet_stage_busy_vs_platetank", [](benchmark::State &s) { stage_vs_plate(s, true); });
    msp::bench::register_lengths("true_stereo_vs_mono_sum", true_stereo_vs_mono_sum);
    return true;
}();

}  // namespace
