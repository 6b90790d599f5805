// The spectral converters and the complex operators, each on busy inputs
// that take every branch of its reference.
#include <algorithm>

#include "bench/bench_support.h"

namespace {

using msp::bench::noise;
using msp::bench::PerformBench;

const float TWO_PI = 6.28318531f;

// Fills inlet k with noise, scaled and offset.
void fill(PerformBench &bench, int k, uint32_t seed, float scale = 1.0f, float offset = 0.0f) {
    std::vector<float> x = noise((size_t)bench.vector_length(), seed);
    float *in = bench.inlet(k);
    for (size_t i = 0; i < x.size(); ++i) in[i] = offset + scale * x[i];
}

// Random divisors on inlets `re` and `im`, one in five with a zero part
// (the real and the imaginary part in turn), so that the guard of the
// reference branches unpredictably.
void fill_divisors(PerformBench &bench, int re, int im, uint32_t seed) {
    fill(bench, re, seed);
    fill(bench, im, seed + 1);
    std::vector<float> pick = noise((size_t)bench.vector_length(), seed + 2);
    bool real_part = true;
    for (size_t i = 0; i < pick.size(); ++i) {
        if (pick[i] < -0.3f) {
            bench.inlet(real_part ? re : im)[i] = 0.0f;
            real_part = !real_part;
        }
    }
}

void run(benchmark::State &state, PerformBench &bench) {
    for (auto _ : state) {
        bench.run();
        benchmark::DoNotOptimize(bench.outlet(0));
    }
    msp::bench::count_frames(state, bench.vector_length());
}

void binlevel(benchmark::State &state, bool reference) {
    PerformBench bench("binlevel~", {}, (int32_t)state.range(0), {1, 1});
    if (reference) bench.use_reference();
    fill(bench, 0, 1);
    fill(bench, 1, 2);
    run(state, bench);
}

// Frames of 64 bins, as a 128-point spectrum would give.
void framelevel(benchmark::State &state, bool reference) {
    PerformBench bench("framelevel~", {}, (int32_t)state.range(0), {1, 1, 1});
    if (reference) bench.use_reference();
    fill(bench, 0, 3);
    fill(bench, 1, 4);
    float *frame = bench.inlet(2);
    for (int32_t i = 0; i < bench.vector_length(); ++i) frame[i] = (float)(i % 64);
    run(state, bench);
}

// Levels from -100 to 20 dB, a fifth of them at or below the floor, and
// phases over a whole turn.
void levelrect(benchmark::State &state, bool reference) {
    PerformBench bench("levelrect~", {}, (int32_t)state.range(0), {1, 1});
    if (reference) bench.use_reference();
    fill(bench, 0, 5, 120.0f, -40.0f);
    fill(bench, 1, 6, TWO_PI);
    run(state, bench);
}

void ztimes(benchmark::State &state, bool reference) {
    PerformBench bench("ztimes~", {}, (int32_t)state.range(0), {1, 1, 1, 1});
    if (reference) bench.use_reference();
    for (int k = 0; k < 4; ++k) fill(bench, k, 7 + (uint32_t)k);
    run(state, bench);
}

void zratio(benchmark::State &state, bool reference) {
    PerformBench bench("zratio~", {}, (int32_t)state.range(0), {1, 1, 1, 1});
    if (reference) bench.use_reference();
    fill(bench, 0, 11);
    fill(bench, 1, 12);
    fill_divisors(bench, 2, 3, 13);
    run(state, bench);
}

// The same divisors as zratio's: the guard is the same.
void zrecip(benchmark::State &state, bool reference) {
    PerformBench bench("zrecip~", {}, (int32_t)state.range(0), {1, 1});
    if (reference) bench.use_reference();
    fill_divisors(bench, 0, 1, 13);
    run(state, bench);
}

const bool registered = [] {
    msp::bench::register_with_reference("binlevel", binlevel);
    msp::bench::register_with_reference("framelevel", framelevel);
    msp::bench::register_with_reference("levelrect", levelrect);
    msp::bench::register_with_reference("ztimes", ztimes);
    msp::bench::register_with_reference("zratio", zratio);
    msp::bench::register_with_reference("zrecip", zrecip);
    return true;
}();

}  // namespace
