// SPDX-License-Identifier: GPL-3.0-or-later
// The spectral converters and the complex operators (every class of
// classes.txt outside reverb/), each on busy inputs that take every branch
// of its reference.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/bench_support.h"
#include "class_list.h"

namespace {

using msp::bench::noise;
using msp::bench::PerformBench;

const float TWO_PI = 6.28318531f;

// Every inlet connected.
std::unique_ptr<PerformBench> instance(const char *class_name, int32_t vector_length, bool reference) {
    const int inlets = msp::class_list::find(class_name)->inlets;
    auto bench = std::make_unique<PerformBench>(class_name, std::vector<double>{}, vector_length,
                                                std::vector<int16_t>((size_t)inlets, 1));
    if (reference) bench->use_reference();
    return bench;
}

// Fills inlet k with noise, scaled and offset.
void fill(PerformBench &bench, int k, uint32_t seed, float scale = 1.0f, float offset = 0.0f) {
    std::vector<float> x = noise((size_t)bench.vector_length(), seed);
    float *in = bench.inlet(k);
    for (size_t i = 0; i < x.size(); ++i) in[i] = offset + scale * x[i];
}

// Random divisors on inlets `re` and `im`, one in five with a zero real
// part, a zero imaginary part or both in turn, so that the zero-divisor
// guard of the reference branches unpredictably and the divisors with one
// zero part take the arithmetic like the others.
void fill_divisors(PerformBench &bench, int re, int im, uint32_t seed) {
    fill(bench, re, seed);
    fill(bench, im, seed + 1);
    std::vector<float> pick = noise((size_t)bench.vector_length(), seed + 2);
    int turn = 0;
    for (size_t i = 0; i < pick.size(); ++i) {
        if (pick[i] < -0.3f) {
            if (turn != 1) bench.inlet(re)[i] = 0.0f;
            if (turn != 0) bench.inlet(im)[i] = 0.0f;
            turn = (turn + 1) % 3;
        }
    }
}

std::unique_ptr<PerformBench> binlevel(int32_t vector_length, bool reference) {
    auto bench = instance("binlevel~", vector_length, reference);
    fill(*bench, 0, 1);
    fill(*bench, 1, 2);
    return bench;
}

// Frames of 64 bins, as a 128-point spectrum would give.
std::unique_ptr<PerformBench> framelevel(int32_t vector_length, bool reference) {
    auto bench = instance("framelevel~", vector_length, reference);
    fill(*bench, 0, 3);
    fill(*bench, 1, 4);
    float *frame = bench->inlet(2);
    for (int32_t i = 0; i < vector_length; ++i) frame[i] = (float)(i % 64);
    return bench;
}

// Levels from -100 to 20 dB, a fifth of them at or below the floor, and
// phases over a whole turn.
std::unique_ptr<PerformBench> levelrect(int32_t vector_length, bool reference) {
    auto bench = instance("levelrect~", vector_length, reference);
    fill(*bench, 0, 5, 120.0f, -40.0f);
    fill(*bench, 1, 6, TWO_PI);
    return bench;
}

std::unique_ptr<PerformBench> ztimes(int32_t vector_length, bool reference) {
    auto bench = instance("ztimes~", vector_length, reference);
    for (int k = 0; k < 4; ++k) fill(*bench, k, 7 + (uint32_t)k);
    return bench;
}

std::unique_ptr<PerformBench> zratio(int32_t vector_length, bool reference) {
    auto bench = instance("zratio~", vector_length, reference);
    fill(*bench, 0, 11);
    fill(*bench, 1, 12);
    fill_divisors(*bench, 2, 3, 13);
    return bench;
}

// The same divisors as zratio's: the guard is the same.
std::unique_ptr<PerformBench> zrecip(int32_t vector_length, bool reference) {
    auto bench = instance("zrecip~", vector_length, reference);
    fill_divisors(*bench, 0, 1, 13);
    return bench;
}

struct BusyInputs {
    const char *class_name;
    msp::bench::MakeBench make;
};

const BusyInputs BUSY_INPUTS[] = {
    {"binlevel~", binlevel}, {"framelevel~", framelevel}, {"levelrect~", levelrect},
    {"ztimes~", ztimes},     {"zratio~", zratio},         {"zrecip~", zrecip},
};

// Each class under its target's name; platetank_bench.cpp has the reverb's.
// A class without busy inputs here stops the benchmarks before they start.
const bool registered = [] {
    for (const msp::class_list::ClassFacts &facts : msp::class_list::CLASSES) {
        if (strcmp(facts.folder, "reverb") == 0) continue;
        const BusyInputs *found = nullptr;
        for (const BusyInputs &inputs : BUSY_INPUTS) {
            if (strcmp(inputs.class_name, facts.name) == 0) found = &inputs;
        }
        if (found == nullptr) {
            std::fprintf(stderr, "converters_bench: no busy inputs for %s\n", facts.name);
            std::abort();
        }
        msp::bench::register_with_reference(facts.target, found->make);
    }
    return true;
}();

}  // namespace
