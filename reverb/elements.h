// The building blocks of the plate tank: a one-pole low-pass filter, a plain
// circular delay line and an allpass section on a circular buffer, in a
// short and a long size.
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
#pragma once

#include <stddef.h>
#include <stdint.h>

// Capacities, in samples, of the buffered elements.
constexpr int32_t SHORT_DELAY_CAPACITY = 5000;
constexpr int32_t SHORT_ALLPASS_CAPACITY = 500;
constexpr int32_t LONG_ALLPASS_CAPACITY = 3000;

struct OnePole {
    float coef;
    float one_minus_coef;
    float last_out;
};

void init(OnePole *filter);
// Keeps `last_out`: changing the coefficient does not reset the filter.
void set_coef(OnePole *filter, float coef);
// y = (1 - a) * previous y + a * x: the input is weighted by the coefficient.
inline float step_bandwidth(OnePole *filter, float x) {
    float y = (float)((double)filter->one_minus_coef * (double)filter->last_out +
                      (double)x * (double)filter->coef);
    filter->last_out = y;
    return y;
}
// y = (1 - a) * x + a * previous y: the memory is weighted by the coefficient.
inline float step_damping(OnePole *filter, float x) {
    float y = (float)((double)filter->one_minus_coef * (double)x +
                      (double)filter->last_out * (double)filter->coef);
    filter->last_out = y;
    return y;
}

struct ShortDelay {
    int32_t capacity;
    float *buffer;
    float *write_pos;
    float *ring_start;
    float *ring_end;
    int32_t length;
};

bool init(ShortDelay *delay);
// A length outside 1..capacity becomes the capacity and is reported.
void set_length(ShortDelay *delay, int32_t length);
// The input of `length` steps ago.
inline float step(ShortDelay *delay, float x);
void release(ShortDelay *delay);

// The fields an allpass section of any kind starts with. The modulated
// allpass begins with the same fields, so the gain setter and the release
// serve it too.
struct AllpassRing {
    float gain;
    float neg_gain;
    int32_t capacity;
    float *buffer;
    float *write_pos;
    float *ring_start;
    float *ring_end;
};

void set_gain(AllpassRing *allpass, float gain);
void release(AllpassRing *allpass);

// The plain allpass section, (g + z^-D) / (1 + g z^-D). Its two sizes share
// this layout and its step; they differ in capacity and in their message.
struct Allpass : AllpassRing {
    int32_t length;
};
struct ShortAllpass : Allpass {};
struct LongAllpass : Allpass {};

bool init(ShortAllpass *allpass);
bool init(LongAllpass *allpass);
void set_length(ShortAllpass *allpass, int32_t length);
void set_length(LongAllpass *allpass, int32_t length);
inline float step(Allpass *allpass, float x);

// Shared by the buffered elements, the modulated allpass included.
// A zero-filled block of `capacity` samples from the host, or null.
float *take_ring(int32_t capacity);
// Returns a block of `capacity` samples when it is not null.
void give_back_ring(float *buffer, int32_t capacity);
// Gives a buffered element (a record with the ring fields of ShortDelay or
// AllpassRing) a zero-filled ring of `capacity` samples and starts writing
// at its first slot. False, with every pointer null, if the host refused.
template <typename Element>
bool init_ring(Element *element, int32_t capacity) {
    element->capacity = capacity;
    element->buffer = take_ring(capacity);
    element->write_pos = element->buffer;
    element->ring_start = element->buffer;
    element->ring_end = element->buffer == nullptr ? nullptr : element->buffer + capacity;
    return element->buffer != nullptr;
}
// The slot `length` samples behind `write_pos`, wrapped into the ring.
inline float *ring_read_slot(float *write_pos, float *ring_start, int32_t capacity,
                             int32_t length) {
    // Counted as an index so that no pointer ever points outside the ring.
    ptrdiff_t slot = (write_pos - ring_start) - (ptrdiff_t)length;
    while (slot < 0) slot += capacity;
    while (slot >= capacity) slot -= capacity;
    return ring_start + slot;
}
inline void ring_advance(float **write_pos, float *ring_start, float *ring_end) {
    ++*write_pos;
    if (*write_pos == ring_end) *write_pos = ring_start;
}

// Defined here so that a caller stepping sample by sample inlines them.
inline float step(ShortDelay *delay, float x) {
    // Read before write: a length equal to the capacity reads the slot about
    // to be overwritten.
    float y = *ring_read_slot(delay->write_pos, delay->ring_start, delay->capacity, delay->length);
    *delay->write_pos = x;
    ring_advance(&delay->write_pos, delay->ring_start, delay->ring_end);
    return y;
}

// The allpass output g x + d for the input x and the delayed value d.
inline float allpass_output(float gain, float x, float d) {
    return (float)((double)x * (double)gain + (double)d);
}
// What the slot of the input x takes: x - g y, fed back from the rounded
// output y as the output leaves.
inline float allpass_store(float neg_gain, float x, float y) {
    return (float)((double)y * (double)neg_gain + (double)x);
}

inline float step(Allpass *allpass, float x) {
    float d = *ring_read_slot(allpass->write_pos, allpass->ring_start, allpass->capacity,
                              allpass->length);
    float y = allpass_output(allpass->gain, x, d);
    *allpass->write_pos = allpass_store(allpass->neg_gain, x, y);
    ring_advance(&allpass->write_pos, allpass->ring_start, allpass->ring_end);
    return y;
}
