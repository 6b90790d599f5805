// SPDX-License-Identifier: GPL-3.0-or-later
// Two builds of the plate tank in one process: the tank library of a base
// build with its symbols prefixed B_, and of a new build prefixed N_
// (bench/ab/plate_ab.sh makes both). Each instance runs a decay of 2.5 s
// on the same noise at 44.1 kHz; the two take turns of 8192 frames, the
// first of a turn alternating, on whatever processor the caller pins.
// Prints the fastest and the median turn of each, in ns per frame, the
// median of the turn-by-turn ratio new / base, and whether the two wrote
// the same bits. Usage: plate_ab VECTOR_LENGTH TURNS
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "reverb/tank.h"

// The host calls the tank library makes.
void *t_getbytes(long bytes) {
    return calloc(1, (size_t)bytes);
}
void t_freebytes(void *block, long) {
    free(block);
}
void post(const char *, ...) {}

namespace {

// The entry points of one build, by their prefixed (mangled) names.
struct Build {
    bool (*init)(PlateTank *);
    void (*fill_wide_sine)();
    intptr_t *(*perform)(intptr_t *);
    void (*set_rate)(ModulatedAllpass *, float, float);
    double (*decay_gain)(double, double);
};

#define MSP_AB_BUILD(prefix)                                                                                   \
    extern "C" bool prefix##_init(PlateTank *) __asm__(#prefix "__Z4initP9PlateTank");                         \
    extern "C" void prefix##_fill_wide_sine() __asm__(#prefix "__Z14fill_wide_sinev");                         \
    extern "C" intptr_t *prefix##_perform(intptr_t *) __asm__(#prefix "__Z17platetank_performPl");             \
    extern "C" void prefix##_set_rate(ModulatedAllpass *, float,                                               \
                                      float) __asm__(#prefix "__Z8set_rateP16ModulatedAllpassff");             \
    extern "C" double prefix##_decay_gain(double, double) __asm__(#prefix "__Z16plate_decay_gaindd");          \
    const Build prefix##_build = {prefix##_init, prefix##_fill_wide_sine, prefix##_perform, prefix##_set_rate, \
                                  prefix##_decay_gain};

MSP_AB_BUILD(B)
MSP_AB_BUILD(N)

struct Side {
    const Build *build;
    PlatetankInstance instance;
    std::vector<float> left, right;
    intptr_t args[7];
    std::vector<double> turns;  // ns per frame
};

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

bool set_up(Side *side, const Build *build, const float *input, const float *decay, int32_t n) {
    side->build = build;
    memset(&side->instance, 0, sizeof side->instance);
    PlateTank *tank = &side->instance.tank;
    build->fill_wide_sine();
    if (!build->init(tank)) return false;
    tank->sample_rate = 44100.0;
    tank->ms_per_sample = 1.0 / (44100.0 * 0.001);
    tank->decay_recip = 1.0 / 2500.0;
    tank->decay_gain = build->decay_gain(tank->ms_per_sample, tank->decay_recip);
    build->set_rate(&tank->mod_ap_a, 1.13671f, 44100.0f);
    build->set_rate(&tank->mod_ap_b, 1.11718f, 44100.0f);
    side->left.assign((size_t)n, 0.0f);
    side->right.assign((size_t)n, 0.0f);
    side->args[0] = 0;
    side->args[1] = (intptr_t)&side->instance;
    side->args[2] = (intptr_t)input;
    side->args[3] = (intptr_t)decay;
    side->args[4] = (intptr_t)side->left.data();
    side->args[5] = (intptr_t)side->right.data();
    side->args[6] = n;
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || atoi(argv[1]) <= 0 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: plate_ab VECTOR_LENGTH TURNS\n");
        return 2;
    }
    const int32_t n = atoi(argv[1]);
    const int turns = atoi(argv[2]);
    std::vector<float> input((size_t)n), decay((size_t)n, 2500.0f);
    uint32_t state = 1;
    for (float &x : input) {
        state = state * 1664525u + 1013904223u;
        x = (float)((double)(state >> 8) / 16777216.0 - 0.5);
    }
    Side sides[2];
    if (!set_up(&sides[0], &B_build, input.data(), decay.data(), n) ||
        !set_up(&sides[1], &N_build, input.data(), decay.data(), n)) {
        fprintf(stderr, "plate_ab: out of memory\n");
        return 1;
    }
    const int vectors = std::max(1, 8192 / n);
    bool same = true;
    for (int turn = 0; turn < turns; ++turn) {
        for (int k = 0; k < 2; ++k) {
            Side &side = sides[(turn + k) % 2];
            const double start = seconds();
            for (int v = 0; v < vectors; ++v) side.build->perform(side.args);
            side.turns.push_back((seconds() - start) * 1e9 / ((double)vectors * n));
        }
        const size_t bytes = (size_t)n * sizeof(float);
        same = same && memcmp(sides[0].left.data(), sides[1].left.data(), bytes) == 0 &&
               memcmp(sides[0].right.data(), sides[1].right.data(), bytes) == 0;
    }
    std::vector<double> ratios;
    for (int turn = 0; turn < turns; ++turn) ratios.push_back(sides[1].turns[turn] / sides[0].turns[turn]);
    printf("n=%d base %.3f (median %.3f) new %.3f (median %.3f) ns/frame; new/base %.4f; %s\n", n,
           *std::min_element(sides[0].turns.begin(), sides[0].turns.end()), median(sides[0].turns),
           *std::min_element(sides[1].turns.begin(), sides[1].turns.end()), median(sides[1].turns), median(ratios),
           same ? "same bits" : "DIFFERENT BITS");
    return 0;
}
