// SPDX-License-Identifier: GPL-3.0-or-later
#include "reverb/elements.h"

#include "host/api.h"
#include "reverb/console_lines.h"

// Prepares, configures and frees the filter and ring records that the inline steps run on. Each
// buffered element's init delegates to the Ring init, which takes the host memory, and set_length
// then checks its request against the capacity stored there, so init must come first. Setters
// leave stored samples alone, while release hands back only the ring's block.
void init(OnePole *filter) {
    filter->coef = 0.0f;
    // With these weights step_damping passes its input through, while step_bandwidth stays at 0
    // until set_coef runs.
    filter->one_minus_coef = 1.0f;
    filter->last_out = 0.0f;
}

void set_coef(OnePole *filter, float coef) {
    filter->coef = coef;
    // From the stored float, so that the two weights sum to one as floats
    // see them (for 0.9995 this is not the float nearest 0.0005).
    filter->one_minus_coef = (float)(1.0 - (double)filter->coef);
}

bool init(Ring *ring, int32_t capacity) {
    ring->capacity = capacity;
    ring->buffer = (float *)t_getbytes((long)capacity * (long)sizeof(float));
    if (ring->buffer != nullptr) {
        for (int32_t k = 0; k < capacity; ++k) ring->buffer[k] = 0.0f;
    }
    ring->write_pos = ring->buffer;
    ring->ring_start = ring->buffer;
    // Tested for null so that no offset is added to a null pointer.
    ring->ring_end = ring->buffer == nullptr ? nullptr : ring->buffer + capacity;
    return ring->buffer != nullptr;
}

void release(Ring *ring) {
    if (ring->buffer != nullptr) {
        // The byte count is rebuilt from `capacity`, which therefore must not change after init.
        t_freebytes(ring->buffer, (long)ring->capacity * (long)sizeof(float));
    }
    ring->buffer = nullptr;
}

// Needs a live buffer, since `capacity` stays nonzero after release.
void clear(Ring *ring) {
    for (int32_t k = 0; k < ring->capacity; ++k) ring->buffer[k] = 0.0f;
    ring->write_pos = ring->ring_start;
}

// A length the ring cannot hold takes the whole ring; the owner hears of it
// but processing goes on.
static int32_t checked_length(int32_t requested, int32_t capacity, const char *message) {
    // With a capacity of 500, a request for 500 stands, while 0 or 501 gives 500.
    if (requested <= 0 || requested > capacity) {
        post(message, (long)requested, (long)capacity);
        return capacity;
    }
    return requested;
}

bool init(ShortDelay *delay) {
    // Until set_length runs, 0 makes the read slot the write slot, a delay of the full 5000
    // samples.
    delay->length = 0;
    return init(&delay->ring, SHORT_DELAY_CAPACITY);
}

void set_length(ShortDelay *delay, int32_t length) {
    delay->length = checked_length(length, delay->ring.capacity, SHORT_DELAY_LENGTH_REPLACED);
}

void release(ShortDelay *delay) {
    release(&delay->ring);
}

void set_gain(AllpassRing *allpass, float gain) {
    allpass->gain = gain;
    // Kept in step with `gain` here, because the steps read both fields.
    allpass->neg_gain = (float)((double)gain * -1.0);
}

void release(AllpassRing *allpass) {
    release(&allpass->ring);
}

static bool init_allpass(Allpass *allpass, int32_t capacity) {
    allpass->length = 0;
    allpass->gain = 0.0f;
    allpass->neg_gain = 0.0f;
    return init(&allpass->ring, capacity);
}

bool init(ShortAllpass *allpass) {
    return init_allpass(allpass, SHORT_ALLPASS_CAPACITY);
}

bool init(LongAllpass *allpass) {
    return init_allpass(allpass, LONG_ALLPASS_CAPACITY);
}

void set_length(ShortAllpass *allpass, int32_t length) {
    allpass->length = checked_length(length, allpass->ring.capacity, SHORT_ALLPASS_LENGTH_REPLACED);
}

void set_length(LongAllpass *allpass, int32_t length) {
    allpass->length = checked_length(length, allpass->ring.capacity, LONG_ALLPASS_LENGTH_REPLACED);
}
