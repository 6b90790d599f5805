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

// First-order interpolation that feeds back its previous result:
// v[k] + f * (v[k + 1] - previous), with k and f the whole and fractional
// parts of `position`, which must lie in [0, count). Only the upper
// neighbour wraps.
// The two neighbours k and j and the fraction f that interpolate at a
// position in [0, count).
struct InterpPoint {
    int32_t k;
    int32_t j;
    float f;
};
inline InterpPoint interp_point(float position, int32_t count) {
    int32_t k = (int32_t)position;
    float f = (float)((double)position - (double)k);
    // With the position in [0, count), only k = count - 1 wraps.
    int32_t j = k + 1 == count ? 0 : k + 1;
    return {k, j, f};
}
inline float interp_value(const float *values, int32_t k, int32_t j, float f, float previous) {
    return (float)(((double)values[j] - (double)previous) * (double)f + (double)values[k]);
}
inline float interp_read(const float *values, float position, int32_t count, float previous) {
    InterpPoint p = interp_point(position, count);
    return interp_value(values, p.k, p.j, p.f, previous);
}

// The recursive half of a step, in two parts that each feed back their own
// result. The LFO: advances the phase and reads the table, updating the
// phase and the previous table value.
inline float modulated_lfo(const ModulatedAllpass *allpass, float *lfo_phase, float *last_lfo) {
    const SineTable *sine = allpass->sine;
    const float table_size = (float)sine->size;

    // Advanced before it is read: the first step reads at one increment.
    float phase = (float)((double)allpass->lfo_increment + (double)*lfo_phase);
    while (phase >= table_size) phase = (float)((double)phase - (double)table_size);
    *lfo_phase = phase;
    float m = interp_read(sine->samples, phase, sine->size, *last_lfo);
    *last_lfo = m;
    return m;
}

// The read position that the LFO value m gives for the slot `write_index`,
// before it is wrapped into the ring.
inline float modulated_position(const ModulatedAllpass *allpass, int32_t write_index, float m) {
    return (float)((double)(write_index - allpass->length) + (double)m * (double)allpass->excursion);
}

// The tap: reads the delay line at the position the LFO value m sweeps to
// for the slot `write_index`, updating the previous tap. It neither reads
// nor writes the slot at `write_index`, and the slots it reads lie at
// least length - excursion - 1 behind it, so a run of steps shorter than
// that can take all its reads before any of its writes.
inline float modulated_read(const ModulatedAllpass *allpass, int32_t write_index, float m,
                            float *last_tap) {
    const float capacity = (float)allpass->capacity;
    float pos = modulated_position(allpass, write_index, m);
    while (pos < 0.0f) pos = (float)((double)pos + (double)capacity);
    // A tiny negative position rounds up to the capacity when it is
    // wrapped; this brings it back into the ring.
    while (pos >= capacity) pos = (float)((double)pos - (double)capacity);
    float d = interp_read(allpass->buffer, pos, allpass->capacity, *last_tap);
    *last_tap = d;
    return d;
}

// The output d - g x of the tap d for the input x.
inline float modulated_output(float neg_gain, float x, float d) {
    return (float)((double)neg_gain * (double)x + (double)d);
}
// What the slot of the input x takes: x + g y, from the rounded output y.
inline float modulated_store(float gain, float x, float y) {
    return (float)((double)y * (double)gain + (double)x);
}

// A step with the LFO value m already taken.
inline float modulated_step(ModulatedAllpass *allpass, float x, float m) {
    float d = modulated_read(allpass, allpass->write_index, m, &allpass->last_tap);
    float y = modulated_output(allpass->neg_gain, x, d);
    *allpass->write_pos = modulated_store(allpass->gain, x, y);
    ++allpass->write_index;
    ++allpass->write_pos;
    if (allpass->write_pos == allpass->ring_end) {
        allpass->write_pos = allpass->ring_start;
        allpass->write_index = 0;
    }
    return y;
}

inline float step(ModulatedAllpass *allpass, float x) {
    return modulated_step(allpass, x, modulated_lfo(allpass, &allpass->lfo_phase, &allpass->last_lfo));
}
