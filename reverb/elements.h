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
float step_bandwidth(OnePole *filter, float x);
// y = (1 - a) * x + a * previous y: the memory is weighted by the coefficient.
float step_damping(OnePole *filter, float x);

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
float step(ShortDelay *delay, float x);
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
float step(Allpass *allpass, float x);

// Shared by the buffered elements, the modulated allpass included.
// A zero-filled block of `capacity` samples from the host, or null.
float *take_ring(int32_t capacity);
// Returns a block of `capacity` samples when it is not null.
void give_back_ring(float *buffer, int32_t capacity);
// The slot `length` samples behind `write_pos`, wrapped into the ring.
float *ring_read_slot(float *write_pos, float *ring_start, int32_t capacity, int32_t length);
