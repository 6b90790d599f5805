// SPDX-License-Identifier: GPL-3.0-or-later
// platetank~: a stereo plate reverb. Inlet 0 takes the signal, inlet 1 the
// decay time in ms as a signal or as a number; outlets 0 and 1 are left and
// right.
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "reverb/console_lines.h"
#include "reverb/default_decay.h"
#include "reverb/tank.h"

static const char CLASS_NAME[] = "platetank~";

static const float LFO_RATE_A = 1.13671f;
static const float LFO_RATE_B = 1.11718f;

static_assert(sizeof(PlatetankInstance) <= INT16_MAX, "the host takes the record size as 16 bits");

static HostClass *platetank_class = nullptr;

static const char *const INLET_TEXTS[] = {
    "(signal) input",
    "(signal/float) reverb decay length in ms",
};
static const char *const OUTLET_TEXTS[] = {
    "(signal) left channel output",
    "(signal) right channel output",
};
static const AssistTable ASSIST_TEXTS = {INLET_TEXTS, 2, OUTLET_TEXTS, 2};

// The stored decay gain follows the decay time and the sample rate.
static void update_decay_gain(PlateTank *tank) {
    tank->decay_gain = plate_decay_gain(tank->ms_per_sample, tank->decay_recip);
}

// Leaves the stored gain to the caller: the constructor takes the rate
// before it has a decay time.
static void set_sample_rate(PlateTank *tank, double sample_rate) {
    tank->sample_rate = sample_rate;
    tank->ms_per_sample = plate_ms_per_sample(tank->sample_rate);
}

static void set_decay_ms(PlateTank *tank, double decay_ms) {
    tank->decay_recip = 1.0 / decay_ms;
    update_decay_gain(tank);
}

static void *platetank_new(double decay_ms) {
    PlatetankInstance *x = (PlatetankInstance *)newobject(platetank_class);
    if (x == nullptr) return nullptr;
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    outlet_new(x, "signal");
    PlateTank *tank = &x->tank;
    set_sample_rate(tank, (double)sys_getsr());
    // Not greater than 0 (NaN included): the default, silently.
    set_decay_ms(tank, decay_ms > 0.0 ? decay_ms : PLATETANK_DEFAULT_DECAY_MS);
    if (!init(tank)) {
        // Out of host memory: hand back whatever was obtained and make no
        // instance rather than one that would run on missing buffers.
        release(tank);
        z_dsp_free(&x->header);
        return nullptr;
    }
    x->header.no_inplace = 1;
    return x;
}

static void platetank_free(PlatetankInstance *x) {
    release(&x->tank);
    z_dsp_free(&x->header);
}

static void platetank_dsp(PlatetankInstance *x, SignalDescriptor **signals, int16_t *counts) {
    PlateTank *tank = &x->tank;
    tank->decay_connected = counts[1];
    set_sample_rate(tank, (double)signals[2]->sample_rate);
    update_decay_gain(tank);
    set_rate(&tank->mod_ap_a, LFO_RATE_A, (float)tank->sample_rate);
    set_rate(&tank->mod_ap_b, LFO_RATE_B, (float)tank->sample_rate);
    // Entries are pointer-sized: the length is widened before it is passed.
    dsp_add(platetank_perform, 6, (intptr_t)x, (intptr_t)signals[0]->samples, (intptr_t)signals[1]->samples,
            (intptr_t)signals[2]->samples, (intptr_t)signals[3]->samples, (intptr_t)signals[0]->length);
}

static void platetank_float(PlatetankInstance *x, double decay_ms) {
    if (x->header.inlet != 1) {
        post(PLATETANK_FLOAT_AT_LEFT_INLET, CLASS_NAME);
        return;
    }
    if (!(decay_ms > 0.0)) {
        error(PLATETANK_DECAY_NOT_POSITIVE, CLASS_NAME);
        return;
    }
    set_decay_ms(&x->tank, decay_ms);
}

static void platetank_int(PlatetankInstance *x, int32_t decay_ms) {
    if (x->header.inlet != 1) {
        error(PLATETANK_INT_AT_LEFT_INLET, CLASS_NAME);
        return;
    }
    if (decay_ms <= 0) {
        error(PLATETANK_DECAY_NOT_POSITIVE, CLASS_NAME);
        return;
    }
    set_decay_ms(&x->tank, (double)decay_ms);
}

static void platetank_assist(PlatetankInstance *x, void *box, int32_t selector, int32_t index, char *buffer) {
    (void)x;
    (void)box;
    frame_assist(ASSIST_TEXTS, selector, index, buffer);
}

static void platetank_getinfo(void) {
    frame_banner(CLASS_NAME);
}

__attribute__((visibility("default"))) int main(void) {
    fill_wide_sine();
    setup(&platetank_class, host_method(platetank_new), host_method(platetank_free), (int16_t)sizeof(PlatetankInstance),
          nullptr, TYPE_DEFAULT_FLOAT, TYPE_NONE);
    addmess(host_method(platetank_dsp), "dsp", TYPE_DIRECT, TYPE_NONE);
    addfloat(host_method(platetank_float));
    addint(host_method(platetank_int));
    addmess(host_method(platetank_assist), "assist", TYPE_DIRECT, TYPE_NONE);
    addmess(host_method(platetank_getinfo), "getinfo", TYPE_NONE, TYPE_NONE);
    z_add_signalmethod();
    return 0;
}
