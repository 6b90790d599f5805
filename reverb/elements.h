// SPDX-License-Identifier: GPL-3.0-or-later
// The building blocks of the plate tank: a one-pole low-pass filter, a plain
// circular delay line and an allpass section on a circular buffer, in a
// short and a long size, with the ring they keep their samples in.
//
// Every sample is a 32-bit float. Each formula is evaluated in double
// precision and rounded to a float where its result is stored or handed on;
// the sources write the widening and the narrowing out so that every
// rounding point can be seen.
//
// Buffers come from the host allocator in `init` and go back in `release`;
// the steps never allocate. `init` returns false, leaving the buffer null,
// when the host has no memory; `release` is safe on a null buffer, so an
// owner can release every element whether or not its `init` ran or worked,
// provided it nulled the buffers first.
//
// Each element has two forms of processing: `step`, one sample, and a block
// form that does the work of n steps for the plate tank's block schedule.
// A block form may take all its reads before its writes only because its
// caller guarantees that the element reads its ring at least n samples
// behind the slot it writes; it does the same arithmetic in the same order
// as n steps.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

// The block forms are MSP_INLINE: inlined into each instruction-set copy of
// the tank's vector routine, so that each copy compiles them for its own
// target.
#include "simd/dispatch.h"

// Capacities, in samples, of the buffered elements.
constexpr int32_t SHORT_DELAY_CAPACITY = 5000;
constexpr int32_t SHORT_ALLPASS_CAPACITY = 500;
constexpr int32_t LONG_ALLPASS_CAPACITY = 3000;

// Calls range(from, count) over [0, n): in groups of eight, loops of a
// fixed count that the compiler vectorises at -O2 (where it vectorises
// only what needs no remainder loop), then once for the rest.
template <typename Range>
MSP_INLINE void in_vector_parts(int32_t n, Range range) {
    int32_t from = 0;
    for (; n - from >= 8; from += 8) range(from, 8);
    range(from, n - from);
}

// Finiteness gathered over the values a block form stores: x - x is +0 for
// a finite x and a NaN for an infinity or a NaN, so the bits of x - x,
// or-ed together, stay 0 while every value is finite. Eight lanes are kept
// apart, so that the loops that gather them vectorise with nothing across
// lanes inside them.
struct FiniteLanes {
    uint32_t non_finite[8];
};

MSP_INLINE void note_finite(FiniteLanes *__restrict lanes, int32_t lane, float x) {
    float zero_if_finite = x - x;
    uint32_t bits;
    memcpy(&bits, &zero_if_finite, sizeof bits);
    lanes->non_finite[lane] |= bits;
}

// Whether every value noted in the lanes was finite.
MSP_INLINE bool all_finite(const FiniteLanes *lanes) {
    uint32_t non_finite = 0;
    for (int32_t k = 0; k < 8; ++k) non_finite |= lanes->non_finite[k];
    return non_finite == 0;
}

// ------------------------------------------------------------------ OnePole

struct OnePole {
    float coef;
    float one_minus_coef;
    float last_out;
};

void init(OnePole *filter);
// Keeps `last_out`: changing the coefficient does not reset the filter.
void set_coef(OnePole *filter, float coef);
// A one-pole filter is a recursion from each sample to the next: its block
// form is its step in the caller's loop, on a copy held in locals with the
// coefficients widened once and the last output kept widened
// (WideOnePole), so that a caller can hand that on as well.
struct WideOnePole {
    double coef;
    double one_minus_coef;
    double last_out;  // a float, widened
};

MSP_INLINE WideOnePole widened(const OnePole *filter) {
    return {(double)filter->coef, (double)filter->one_minus_coef, (double)filter->last_out};
}

// y = (1 - a) * previous y + a * x: the input is weighted by the coefficient.
template <typename Products = BaselineProducts>
MSP_INLINE float step_bandwidth(WideOnePole *filter, double x) {
    float y = (float)Products::float_product_plus(filter->one_minus_coef, filter->last_out, x * filter->coef);
    filter->last_out = (double)y;
    return y;
}
// y = (1 - a) * x + a * previous y: the memory is weighted by the coefficient.
template <typename Products = BaselineProducts>
MSP_INLINE float step_damping(WideOnePole *filter, double x) {
    float y = (float)Products::float_product_plus(filter->last_out, filter->coef, filter->one_minus_coef * x);
    filter->last_out = (double)y;
    return y;
}
inline float step_bandwidth(OnePole *filter, float x) {
    WideOnePole wide = widened(filter);
    filter->last_out = step_bandwidth(&wide, (double)x);
    return filter->last_out;
}
inline float step_damping(OnePole *filter, float x) {
    WideOnePole wide = widened(filter);
    filter->last_out = step_damping(&wide, (double)x);
    return filter->last_out;
}

// A block form hands its outputs to the next in one of two ways: as
// floats, or as the floats widened (which spares the next pass a
// conversion per sample).
MSP_INLINE double widen(float x) {
    return (double)x;
}
MSP_INLINE double widen(double x) {
    return x;
}

// Output k: the float y, whose widening is y_wide.
MSP_INLINE void put(float *__restrict out, int32_t k, float y, double) {
    out[k] = y;
}
MSP_INLINE void put(double *__restrict out, int32_t k, float, double y_wide) {
    out[k] = y_wide;
}

// --------------------------------------------------------------------- Ring

// The circular buffer of a buffered element, the modulated allpass
// included. `write_pos` is the slot the next step writes; `ring_start` is
// `buffer` and `ring_end` is one past its last slot, null while there is no
// buffer.
struct Ring {
    int32_t capacity;
    float *buffer;
    float *write_pos;
    float *ring_start;
    float *ring_end;
};

// Takes a zero-filled block of `capacity` samples from the host and starts
// writing at its first slot. False, with every pointer null, if the host
// refused.
bool init(Ring *ring, int32_t capacity);
// Gives the block back when there is one and nulls `buffer`.
void release(Ring *ring);

// The slot `length` samples behind `write_pos`, wrapped into the ring.
inline float *ring_read_slot(const Ring *ring, int32_t length) {
    // Counted as an index so that no pointer ever points outside the ring.
    ptrdiff_t slot = (ring->write_pos - ring->ring_start) - (ptrdiff_t)length;
    while (slot < 0) slot += ring->capacity;
    while (slot >= ring->capacity) slot -= ring->capacity;
    return ring->ring_start + slot;
}
// Moves `write_pos` to the next slot; true when that wrapped it to the first.
inline bool ring_advance(Ring *ring) {
    ++ring->write_pos;
    if (ring->write_pos != ring->ring_end) return false;
    ring->write_pos = ring->ring_start;
    return true;
}
// How many of `n` slots from `slot` on lie before the end of the ring.
MSP_INLINE int32_t ring_room(const Ring *ring, const float *slot, int32_t n) {
    ptrdiff_t room = ring->ring_end - slot;
    return room < (ptrdiff_t)n ? (int32_t)room : n;
}
// A slot one past the last becomes the first.
MSP_INLINE float *ring_wrap(const Ring *ring, float *slot) {
    return slot == ring->ring_end ? ring->ring_start : slot;
}
// Calls runs(slots, count) for the slots from `newest` to `oldest` samples
// behind `write_pos` (counted from 1, the slot written last), `oldest`
// capped at the capacity: at most two runs, around the end of the ring.
template <typename Runs>
MSP_INLINE void ring_written(const Ring *ring, int32_t newest, int32_t oldest, Runs runs) {
    if (oldest > ring->capacity) oldest = ring->capacity;
    if (oldest < newest) return;
    int32_t end = (int32_t)(ring->write_pos - ring->ring_start) - newest + 1;  // one past the newest
    int32_t count = oldest - newest + 1;
    if (end <= 0) end += ring->capacity;
    if (count <= end) {
        runs(ring->ring_start + (end - count), count);
    } else {
        runs(ring->ring_start, end);
        runs(ring->ring_end - (count - end), count - end);
    }
}
// Zeroes every slot and starts writing at the first again, as init left it.
void clear(Ring *ring);
// --------------------------------------------------------------- ShortDelay

struct ShortDelay {
    Ring ring;
    int32_t length;
};

bool init(ShortDelay *delay);
// A length outside 1..capacity becomes the capacity and is reported.
void set_length(ShortDelay *delay, int32_t length);
// The input of `length` steps ago. Defined here, as every step is, so that
// a caller stepping sample by sample inlines it.
inline float step(ShortDelay *delay, float x) {
    // Read before write: a length equal to the capacity reads the slot about
    // to be overwritten.
    float y = *ring_read_slot(&delay->ring, delay->length);
    *delay->ring.write_pos = x;
    ring_advance(&delay->ring);
    return y;
}
void release(ShortDelay *delay);

// The block form in place, over a run of steps that wraps neither the
// line's reads nor its writes, for a schedule that computes a line's inputs
// only after it has used its outputs: how many of the next n steps make
// such a run,
MSP_INLINE int32_t delay_run(const ShortDelay *delay, int32_t n) {
    const Ring *ring = &delay->ring;
    return ring_room(ring, ring->write_pos, ring_room(ring, ring_read_slot(ring, delay->length), n));
}
// the run's outputs, where they lie in the ring,
MSP_INLINE const float *delay_outputs(const ShortDelay *delay) {
    return ring_read_slot(&delay->ring, delay->length);
}
// the slots its inputs go to, which the caller writes,
MSP_INLINE float *delay_inputs(const ShortDelay *delay) {
    return delay->ring.write_pos;
}
// and the move past the run's n steps, once they are written.
MSP_INLINE void delay_advance(ShortDelay *delay, int32_t n) {
    delay->ring.write_pos = ring_wrap(&delay->ring, delay->ring.write_pos + n);
}

// ---------------------------------------------------------------- allpasses

// The fields an allpass section of any kind starts with. The modulated
// allpass begins with the same fields, so the gain setter and the release
// serve it too.
struct AllpassRing {
    float gain;
    float neg_gain;
    Ring ring;
};

void set_gain(AllpassRing *allpass, float gain);
void release(AllpassRing *allpass);

// The plain allpass section, (g + z^-D) / (1 + g z^-D). Its two sizes share
// this layout, its step and its block form; they differ in capacity and in
// their message.
struct Allpass : AllpassRing {
    int32_t length;
};
struct ShortAllpass : Allpass {};
struct LongAllpass : Allpass {};

bool init(ShortAllpass *allpass);
bool init(LongAllpass *allpass);
void set_length(ShortAllpass *allpass, int32_t length);
void set_length(LongAllpass *allpass, int32_t length);

// The allpass output g x + d for the input x and the delayed value d, on
// the operands widened.
template <typename Products = BaselineProducts>
MSP_INLINE float allpass_output(double gain, double x, double d) {
    return (float)Products::float_product_plus(x, gain, d);
}
inline float allpass_output(float gain, float x, float d) {
    return allpass_output((double)gain, (double)x, (double)d);
}
// What the slot of the input x takes: x - g y, fed back from the rounded
// output y as the output leaves.
template <typename Products = BaselineProducts>
MSP_INLINE float allpass_store(double neg_gain, double x, double y) {
    return (float)Products::float_product_plus(y, neg_gain, x);
}
inline float allpass_store(float neg_gain, float x, float y) {
    return allpass_store((double)neg_gain, (double)x, (double)y);
}

inline float step(Allpass *allpass, float x) {
    float d = *ring_read_slot(&allpass->ring, allpass->length);
    float y = allpass_output(allpass->gain, x, d);
    *allpass->ring.write_pos = allpass_store(allpass->neg_gain, x, y);
    ring_advance(&allpass->ring);
    return y;
}

// Steps over one run of slots that wraps neither the reads nor the writes,
// of at most eight steps, noting each value stored in `lanes`. The slots
// read and the slots written are different ones, which the restrict
// qualifiers tell the compiler. `in` holds floats or their widenings;
// `out` takes the outputs as put gives them.
template <typename Products, typename In, typename Out>
MSP_INLINE void allpass_range(double gain, double neg_gain, const In *__restrict in, Out out,
                              const float *__restrict read, float *__restrict write, FiniteLanes *__restrict lanes,
                              int32_t from, int32_t count) {
    for (int32_t k = from; k < from + count; ++k) {
        const double x = widen(in[k]);
        const float y = allpass_output<Products>(gain, x, (double)read[k]);
        const double y_wide = (double)y;
        write[k] = allpass_store<Products>(neg_gain, x, y_wide);
        note_finite(lanes, k - from, write[k]);
        put(out, k, y, y_wide);
    }
}

// A gain that is a power of two, at most 1 in magnitude (the tank's
// allpasses take 0.5), scales a float exactly in float, unless the product
// falls below the normal range. Then the output g x + d and the store
// x - g y are each a single sum of two floats, and a single sum formed in
// double and rounded to float once is the float sum (double carries more
// than twice the float precision and two bits more, so its rounding never
// moves the float's; a result that overflows or is flushed does so either
// way). So a block of floats runs in float, at twice the width and with no
// conversions, except where x or y is not 0 but lies below `exact_from`
// in magnitude: a run of slots holding such a value is taken again in
// double. Only a tail fading out below the normal range has such values.
// (An infinity is scaled exactly, and the only NaN the tank makes is the
// default one, whichever operand it comes from.)
//
// The bits of a magnitude, less 1, as an unsigned number: 0 becomes the
// largest, and the others keep their order, so the least of them tells
// whether any nonzero value lies below a bound.
MSP_INLINE uint32_t magnitude_rank(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7fffffffu) - 1u;
}
MSP_INLINE uint32_t least(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// The smallest magnitude that `gain` scales exactly; 0 when the gain is not
// a power of two of at most 1 in magnitude.
MSP_INLINE float exact_scaling_from(float gain) {
    uint32_t bits;
    memcpy(&bits, &gain, sizeof bits);
    const uint32_t exponent = (bits >> 23) & 0xffu;
    if ((bits & 0x7fffffu) != 0 || exponent == 0 || exponent > 127) return 0.0f;
    return __FLT_MIN__ / __builtin_fabsf(gain);
}

// At most eight steps in float, as allpass_range; each lane of `ranks`
// keeps the least magnitude_rank of its steps' x and y.
MSP_INLINE void scaled_allpass_range(float gain, float neg_gain, const float *__restrict in, float *__restrict out,
                                     const float *__restrict read, float *__restrict write,
                                     FiniteLanes *__restrict lanes, uint32_t *__restrict ranks, int32_t from,
                                     int32_t count) {
    for (int32_t k = from; k < from + count; ++k) {
        const float x = in[k];
        const float y = x * gain + read[k];
        write[k] = y * neg_gain + x;
        note_finite(lanes, k - from, write[k]);
        out[k] = y;
        ranks[k - from] = least(ranks[k - from], least(magnitude_rank(x), magnitude_rank(y)));
    }
}

// The block form: n steps, from `in` to another array `out`, noting each
// value stored in `lanes`. The floats of a power-of-two gain run in float.
template <typename Products = BaselineProducts, typename In, typename Out>
MSP_INLINE void allpass_block(Allpass *allpass, const In *in, Out out, FiniteLanes *lanes, int32_t n) {
    const float gain_float = allpass->gain;
    const float neg_gain_float = allpass->neg_gain;
    const double gain = gain_float;
    const double neg_gain = neg_gain_float;
    const Ring *ring = &allpass->ring;
    float *read = ring_read_slot(ring, allpass->length);
    float *write = ring->write_pos;
    constexpr bool floats = std::is_same<In, float>::value && std::is_same<Out, float *>::value;
    const float exact_from = floats ? exact_scaling_from(gain_float) : 0.0f;
    for (int32_t i = 0; i < n;) {
        int32_t run = ring_room(ring, write, ring_room(ring, read, n - i));
        bool exact = false;
        if constexpr (floats) {
            if (exact_from != 0.0f) {
                uint32_t ranks[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
                in_vector_parts(run, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
                    scaled_allpass_range(gain_float, neg_gain_float, in + i, out + i, read, write, lanes, ranks, from,
                                         count);
                });
                uint32_t lowest = ranks[0];
                for (int32_t k = 1; k < 8; ++k) lowest = least(lowest, ranks[k]);
                exact = lowest >= magnitude_rank(exact_from);
            }
        }
        if (!exact) {
            in_vector_parts(run, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
                allpass_range<Products>(gain, neg_gain, in + i, out + i, read, write, lanes, from, count);
            });
        }
        i += run;
        read = ring_wrap(ring, read + run);
        write = ring_wrap(ring, write + run);
    }
    allpass->ring.write_pos = write;
}

// ------------------------------------------------------------------- layout

// The records keep the layout that the instance record is made of: the
// offsets on a 64-bit target.
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(OnePole) == 12, "OnePole layout");
static_assert(offsetof(Ring, capacity) == 0 && offsetof(Ring, buffer) == 8 && offsetof(Ring, write_pos) == 16 &&
                  offsetof(Ring, ring_start) == 24 && offsetof(Ring, ring_end) == 32 && sizeof(Ring) == 40,
              "Ring layout");
static_assert(offsetof(ShortDelay, ring) == 0 && offsetof(ShortDelay, length) == 40 && sizeof(ShortDelay) == 48,
              "ShortDelay layout");
static_assert(offsetof(AllpassRing, gain) == 0 && offsetof(AllpassRing, neg_gain) == 4 &&
                  offsetof(AllpassRing, ring) == 8 && sizeof(AllpassRing) == 48,
              "AllpassRing layout");
// Allpass adds to its base, so it is not standard-layout and offsetof is
// only conditionally supported for it; GCC and Clang support it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Allpass, length) == 48 && sizeof(Allpass) == 56 && sizeof(ShortAllpass) == 56 &&
                  sizeof(LongAllpass) == 56,
              "Allpass layout");
#pragma GCC diagnostic pop
#endif
