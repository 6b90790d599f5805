// The modulated allpass that opens each half of the plate tank, the sine
// table its LFO reads, and the interpolating read both of them use.
#pragma once

#include <stdint.h>

#include "reverb/elements.h"

constexpr int32_t SINE_TABLE_SIZE = 1024;
constexpr int32_t MODULATED_ALLPASS_CAPACITY = 1000;

// One cycle of a sine; one table serves both modulated allpasses of a tank.
struct SineTable {
    int32_t size;
    float *samples;
};

bool init(SineTable *table);
void release(SineTable *table);

// An allpass with the signs of the plain section turned round (it outputs
// d - g x and stores x + g y) whose read position an LFO sweeps by up to
// `excursion` samples either side of `length`. The gain setter and the
// release are those of AllpassRing.
struct ModulatedAllpass : AllpassRing {
    int32_t write_index;
    int32_t length;
    SineTable *sine;  // not owned
    float lfo_phase;
    float lfo_rate;
    float lfo_increment;
    float excursion;  // written by the owner directly, after set_length
    float last_tap;
    float last_lfo;
};

bool init(ModulatedAllpass *allpass, SineTable *sine);
// A rate or sample rate that would give no usable increment (the sample
// rate not a positive finite number, or an increment that is negative, not
// a number, or not below the table size) leaves the LFO stopped.
void set_rate(ModulatedAllpass *allpass, float rate_hz, float sample_rate);
// A length outside 1..capacity falls back to capacity - trunc(excursion) + 1,
// from the excursion held at the moment, and is reported.
void set_length(ModulatedAllpass *allpass, int32_t length);
float step(ModulatedAllpass *allpass, float x);

// First-order interpolation that feeds back its previous result:
// v[k] + f * (v[k + 1] - previous), with k and f the whole and fractional
// parts of `position`, which must lie in [0, count). Only the upper
// neighbour wraps.
float interp_read(const float *values, float position, int32_t count, float previous);
