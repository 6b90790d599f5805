// SPDX-License-Identifier: GPL-3.0-or-later
// The modulated allpass that opens each half of the plate tank, the sine
// table its LFO reads, and the interpolating read both of them use; the
// allpass's step and its block form.
#pragma once

#include <stddef.h>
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

// The table's points widened to double. Every table holds the same points,
// so one copy serves them all: the block form's LFO reads it, and widens
// no point while audio runs. Filled by fill_wide_sine, once, before the
// first instance is made (the class's setup).
extern double wide_sine[SINE_TABLE_SIZE];
void fill_wide_sine();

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
//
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
// With the fraction and the previous result widened, as the block form
// keeps them, on values stored as floats or already widened.
template <typename Value>
MSP_INLINE float interp_value(const Value *values, int32_t k, int32_t j, double f, double previous) {
    return (float)(((double)values[j] - previous) * f + (double)values[k]);
}
inline float interp_value(const float *values, int32_t k, int32_t j, float f, float previous) {
    return interp_value(values, k, j, (double)f, (double)previous);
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
template <typename Products = BaselineProducts>
MSP_INLINE float modulated_position(int32_t write_index, int32_t length, double excursion, double m) {
    return (float)Products::float_product_plus(m, excursion, (double)(write_index - length));
}
inline float modulated_position(const ModulatedAllpass *allpass, int32_t write_index, float m) {
    return modulated_position(write_index, allpass->length, (double)allpass->excursion, (double)m);
}

// The tap: reads the delay line at the position the LFO value m sweeps to
// for the slot `write_index`, updating the previous tap. It neither reads
// nor writes the slot at `write_index`, and the slots it reads lie at
// least length - excursion - 1 behind it, so a run of steps shorter than
// that can take all its reads before any of its writes.
inline float modulated_read(const ModulatedAllpass *allpass, int32_t write_index, float m, float *last_tap) {
    const float capacity = (float)allpass->ring.capacity;
    float pos = modulated_position(allpass, write_index, m);
    while (pos < 0.0f) pos = (float)((double)pos + (double)capacity);
    // A tiny negative position rounds up to the capacity when it is
    // wrapped; this brings it back into the ring.
    while (pos >= capacity) pos = (float)((double)pos - (double)capacity);
    float d = interp_read(allpass->ring.buffer, pos, allpass->ring.capacity, *last_tap);
    *last_tap = d;
    return d;
}

// The output d - g x of the tap d for the input x, on the operands widened.
template <typename Products = BaselineProducts>
MSP_INLINE float modulated_output(double neg_gain, double x, double d) {
    return (float)Products::float_product_plus(neg_gain, x, d);
}
inline float modulated_output(float neg_gain, float x, float d) {
    return modulated_output((double)neg_gain, (double)x, (double)d);
}
// What the slot of the input x takes: x + g y, from the rounded output y.
template <typename Products = BaselineProducts>
MSP_INLINE float modulated_store(double gain, double x, double y) {
    return (float)Products::float_product_plus(y, gain, x);
}
inline float modulated_store(float gain, float x, float y) {
    return modulated_store((double)gain, (double)x, (double)y);
}

// A step with the LFO value m already taken.
inline float modulated_step(ModulatedAllpass *allpass, float x, float m) {
    float d = modulated_read(allpass, allpass->write_index, m, &allpass->last_tap);
    float y = modulated_output(allpass->neg_gain, x, d);
    *allpass->ring.write_pos = modulated_store(allpass->gain, x, y);
    ++allpass->write_index;
    if (ring_advance(&allpass->ring)) allpass->write_index = 0;
    return y;
}

inline float step(ModulatedAllpass *allpass, float x) {
    return modulated_step(allpass, x, modulated_lfo(allpass, &allpass->lfo_phase, &allpass->last_lfo));
}

// ------------------------------------------------------------- block form
//
// Over a block, the LFO and the taps are recursions from one sample to the
// next and run in the caller's recursion loop on a TapState held in locals
// (the LFO from lfo_phases, lfo_points_range and lfo_value, then the taps
// from tap_points and tap_at); the outputs and writes are element-wise
// (modulated_block). A block whose taps may read what the same block
// writes runs modulated_steps instead.

// The recursive part of a modulated allpass, held in locals while a block
// runs; the last LFO value and the last tap are floats, kept widened.
struct TapState {
    int32_t write_index;
    float lfo_phase;
    double last_lfo;
    double last_tap;
};

MSP_INLINE TapState tap_state(const ModulatedAllpass *allpass) {
    return {allpass->write_index, allpass->lfo_phase, (double)allpass->last_lfo, (double)allpass->last_tap};
}

// Carries the LFO and the interpolators over; the write index moves with
// the writes.
MSP_INLINE void keep_tap_state(ModulatedAllpass *allpass, const TapState &state) {
    allpass->lfo_phase = state.lfo_phase;
    allpass->last_lfo = (float)state.last_lfo;
    allpass->last_tap = (float)state.last_tap;
}

// interp_point with the fraction taken in float: the position less its
// whole part is exact in float as in double, and the float subtraction
// needs no conversions.
MSP_INLINE InterpPoint float_interp_point(float position, int32_t count) {
    int32_t k = (int32_t)position;
    int32_t j = k + 1 == count ? 0 : k + 1;
    return {k, j, position - (float)k};
}

// The LFO of a block in its three parts: the phases, a recursion of float
// sums; the table points and fractions of each phase, element-wise; and the
// interpolation that feeds back its own result, on the widened table.
// Together they are modulated_lfo: each phase is one sum of two floats (and
// at most one wrap, the increment being below the table size), which
// rounds from double as it does in float, and the phase less its whole part
// is exact in float as in double.
//
// A positive increment never takes a phase down, so a run whose last phase
// stays below the table size needs no wrap at all; only a run in which the
// phase reaches it is taken again, step by step with the wrap.
MSP_INLINE float lfo_phases(const ModulatedAllpass *allpass, float phase, float *__restrict phases, int32_t from,
                            int32_t count) {
    const float increment = allpass->lfo_increment;
    const float table_size = (float)SINE_TABLE_SIZE;
    float unwrapped = phase;
    for (int32_t i = from; i < from + count; ++i) {
        unwrapped = increment + unwrapped;
        phases[i] = unwrapped;
    }
    if (unwrapped < table_size) return unwrapped;
    for (int32_t i = from; i < from + count; ++i) {
        phase = increment + phase;
        while (phase >= table_size) phase = phase - table_size;
        phases[i] = phase;
    }
    return phase;
}

MSP_INLINE void lfo_points_range(const float *__restrict phases, int32_t *__restrict k, int32_t *__restrict j,
                                 double *__restrict f, int32_t from, int32_t count) {
    for (int32_t i = from; i < from + count; ++i) {
        InterpPoint p = float_interp_point(phases[i], SINE_TABLE_SIZE);
        k[i] = p.k;
        j[i] = p.j;
        f[i] = (double)p.f;
    }
}

// interp_value on wide_sine, the fraction and the previous value widened.
MSP_INLINE float lfo_value(int32_t k, int32_t j, double f, double previous) {
    return interp_value(wide_sine, k, j, f, previous);
}

// The interpolation points of the taps for LFO values that carry the read
// position at most once past either end of the ring: the position wrapped
// once as the step's wrapping loops would, computed element-wise so that
// it vectorises.
template <typename Products = BaselineProducts>
MSP_INLINE void tap_points_range(const ModulatedAllpass *allpass, int32_t write_index, const float *__restrict lfo,
                                 int32_t *__restrict k, int32_t *__restrict j, double *__restrict f, int32_t from,
                                 int32_t count) {
    // In locals: the stores through k, j and f would otherwise have the
    // compiler read the record again for every sample.
    const int32_t capacity = allpass->ring.capacity;
    const int32_t length = allpass->length;
    const double excursion = allpass->excursion;
    const float ring = (float)capacity;
    // Counted from 0, so that a count known to the compiler is the loop's.
    for (int32_t step = 0; step < count; ++step) {
        const int32_t i = from + step;
        int32_t slot = write_index + i;
        slot = slot >= capacity ? slot - capacity : slot;
        float pos = modulated_position<Products>(slot, length, excursion, (double)lfo[i]);
        // The wrap that does not apply adds 0, which leaves the position as
        // it is (it is never -0): the same arithmetic for every sample.
        // The step adds the ring in double and rounds; a float and a whole
        // number below 2^24 are both exact in float, and a single sum
        // rounded from double is the sum rounded in float, so the adds run
        // in float, at twice the width.
        pos = pos + (pos < 0.0f ? ring : 0.0f);
        pos = pos + (pos >= ring ? -ring : 0.0f);
        InterpPoint p = float_interp_point(pos, capacity);
        k[i] = p.k;
        j[i] = p.j;
        f[i] = (double)p.f;
    }
}

// The points of n taps from the slot `write_index` on, into k, j and f.
MSP_INLINE void tap_points(const ModulatedAllpass *allpass, int32_t write_index, const float *lfo, int32_t *k,
                           int32_t *j, double *f, int32_t n) {
    in_vector_parts(n, [&](int32_t from, int32_t count)
                           MSP_INLINE_LAMBDA { tap_points_range(allpass, write_index, lfo, k, j, f, from, count); });
}

// The tap at one point of tap_points, read from the allpass's `buffer`,
// widened; `last_tap` is the tap before, widened, and becomes this one.
MSP_INLINE double tap_at(const float *buffer, int32_t k, int32_t j, double f, double *last_tap) {
    *last_tap = (double)interp_value(buffer, k, j, f, *last_tap);
    return *last_tap;
}

// At most eight steps, as allpass_range.
template <typename Products>
MSP_INLINE void modulated_range(double gain, double neg_gain, const float *__restrict in, const double *__restrict taps,
                                float *__restrict out, float *__restrict write, FiniteLanes *__restrict lanes,
                                int32_t from, int32_t count) {
    for (int32_t k = from; k < from + count; ++k) {
        const double x = (double)in[k];
        const float y = modulated_output<Products>(neg_gain, x, taps[k]);
        write[k] = modulated_store<Products>(gain, x, (double)y);
        note_finite(lanes, k - from, write[k]);
        out[k] = y;
    }
}

// The outputs and writes of n steps whose taps (widened) the recursion loop
// has read, noting each value stored in `lanes`.
template <typename Products = BaselineProducts>
MSP_INLINE void modulated_block(ModulatedAllpass *allpass, const float *in, const double *taps, float *out,
                                FiniteLanes *lanes, int32_t n) {
    const double gain = allpass->gain;
    const double neg_gain = allpass->neg_gain;
    const Ring *ring = &allpass->ring;
    float *write = ring->write_pos;
    for (int32_t i = 0; i < n;) {
        int32_t run = ring_room(ring, write, n - i);
        in_vector_parts(run, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
            modulated_range<Products>(gain, neg_gain, in + i, taps + i, out + i, write, lanes, from, count);
        });
        i += run;
        write = ring_wrap(ring, write + run);
    }
    allpass->ring.write_pos = write;
    allpass->write_index = (int32_t)(write - ring->ring_start);
}

// n whole steps, one after the other, from the block's LFO values: for a
// block whose taps may read what the same block writes. Notes each value
// stored in `lanes`.
MSP_INLINE void modulated_steps(ModulatedAllpass *allpass, const float *lfo, const float *in, float *out,
                                FiniteLanes *lanes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float *slot = allpass->ring.write_pos;
        out[i] = modulated_step(allpass, in[i], lfo[i]);
        note_finite(lanes, 0, *slot);
    }
}

// ------------------------------------------------------------------- layout

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(offsetof(SineTable, size) == 0 && offsetof(SineTable, samples) == 8 && sizeof(SineTable) == 16,
              "SineTable layout");
// ModulatedAllpass adds to its base, so it is not standard-layout and
// offsetof is only conditionally supported for it; GCC and Clang support it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(ModulatedAllpass, gain) == 0 && offsetof(ModulatedAllpass, ring) == 8 &&
                  offsetof(ModulatedAllpass, write_index) == 48 && offsetof(ModulatedAllpass, length) == 52 &&
                  offsetof(ModulatedAllpass, sine) == 56 && offsetof(ModulatedAllpass, lfo_phase) == 64 &&
                  offsetof(ModulatedAllpass, lfo_rate) == 68 && offsetof(ModulatedAllpass, lfo_increment) == 72 &&
                  offsetof(ModulatedAllpass, excursion) == 76 && offsetof(ModulatedAllpass, last_tap) == 80 &&
                  offsetof(ModulatedAllpass, last_lfo) == 84 && sizeof(ModulatedAllpass) == 88,
              "ModulatedAllpass layout");
#pragma GCC diagnostic pop
#endif
