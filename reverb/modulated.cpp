// SPDX-License-Identifier: GPL-3.0-or-later
#include "reverb/modulated.h"

#include <math.h>

#include "host/api.h"
#include "reverb/console_lines.h"

// Not pi but the decimal 3.141592654, a little above it: the table's
// points are those of this constant (point 512 is about -4.1e-10, not 0).
static const double TABLE_PI = 3.141592654;

static float sine_point(int32_t i) {
    float cycle = (float)((double)i / (double)SINE_TABLE_SIZE);
    return (float)sin(2.0 * (double)cycle * TABLE_PI);
}

double wide_sine[SINE_TABLE_SIZE];

void fill_wide_sine() {
    for (int32_t i = 0; i < SINE_TABLE_SIZE; ++i) wide_sine[i] = (double)sine_point(i);
}

bool init(SineTable *table) {
    table->size = SINE_TABLE_SIZE;
    table->samples = (float *)t_getbytes((long)table->size * (long)sizeof(float));
    if (table->samples == nullptr) return false;
    for (int32_t i = 0; i < table->size; ++i) table->samples[i] = sine_point(i);
    return true;
}

void release(SineTable *table) {
    if (table->samples != nullptr) {
        t_freebytes(table->samples, (long)table->size * (long)sizeof(float));
    }
    table->samples = nullptr;
}

bool init(ModulatedAllpass *allpass, SineTable *sine) {
    allpass->write_index = 0;
    allpass->gain = 0.0f;
    allpass->neg_gain = 0.0f;
    allpass->length = 0;
    allpass->sine = sine;
    allpass->lfo_phase = 0.0f;
    allpass->lfo_rate = 0.0f;
    allpass->lfo_increment = 0.0f;
    allpass->excursion = 0.0f;
    allpass->last_tap = 0.0f;
    allpass->last_lfo = 0.0f;
    return init(&allpass->ring, MODULATED_ALLPASS_CAPACITY);
}

void set_rate(ModulatedAllpass *allpass, float rate_hz, float sample_rate) {
    allpass->lfo_rate = rate_hz;
    allpass->lfo_increment = 0.0f;
    if (!(sample_rate > 0.0f) || !isfinite(sample_rate)) return;
    float increment = (float)((double)rate_hz * (double)allpass->sine->size / (double)sample_rate);
    // The phase wrap in step takes the size off once per pass; an increment
    // of the size or more (or a negative or non-number one) would leave the
    // phase outside the table.
    if (!(increment >= 0.0f && increment < (float)allpass->sine->size)) return;
    allpass->lfo_increment = increment;
}

void set_length(ModulatedAllpass *allpass, int32_t length) {
    if (length >= 1 && length <= allpass->ring.capacity) {
        allpass->length = length;
        return;
    }
    allpass->length = allpass->ring.capacity - (int32_t)allpass->excursion + 1;
    post(LONG_ALLPASS_LENGTH_REPLACED, (long)length, (long)allpass->length);
}
