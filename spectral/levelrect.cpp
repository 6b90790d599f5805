// levelrect~: spectral bins given as level in dB and phase in radians, back
// to real and imaginary part.
#include <math.h>
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "host/signal_class.h"

namespace {

struct Levelrect {
    SignalHeader header;
};

const char *const levelrect_inlet_texts[] = {
    "(signal) bin amplitude in dB input",
    "(signal) phase input",
};
const char *const levelrect_outlet_texts[] = {
    "(signal) real output",
    "(signal) imaginary output",
};
const AssistTable levelrect_texts = {levelrect_inlet_texts, 2, levelrect_outlet_texts, 2};

HostClass *levelrect_class = nullptr;

}  // namespace

static intptr_t *levelrect_perform(intptr_t *args) {
    const float *in_level = perform_arg<const float *>(args, 1);
    const float *in_phase = perform_arg<const float *>(args, 2);
    float *out_re = perform_arg<float *>(args, 3);
    float *out_im = perform_arg<float *>(args, 4);
    const int32_t n = perform_arg<int32_t>(args, 5);

    // The level binlevel~ gives a bin without energy: at or below it a bin
    // comes back as exact zeros rather than a tiny amplitude.
    const float no_energy = -76.0f;
    // A product with 0.05: a division by 20 would round differently and
    // break exact agreement with other builds of this converter.
    const double level_to_exponent = 0.05;
    const double base = 10.0;

    for (int32_t i = 0; i < n; ++i) {
        const float level = in_level[i];
        const double phase = in_phase[i];
        if (level > no_energy) {
            const float amplitude = (float)pow(base, (double)level * level_to_exponent);
            out_re[i] = (float)(cos(phase) * (double)amplitude);
            out_im[i] = (float)(sin(phase) * (double)amplitude);
        } else {
            out_re[i] = 0.0f;
            out_im[i] = 0.0f;
        }
    }
    return args + 6;
}

static void levelrect_dsp(Levelrect *, SignalDescriptor **sp, int16_t *) {
    dsp_add(levelrect_perform, 5, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples,
            (intptr_t)sp[2]->samples, (intptr_t)sp[3]->samples, (intptr_t)sp[0]->length);
}

static void levelrect_assist(Levelrect *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(levelrect_texts, selector, index, buffer);
}

static void levelrect_getinfo(void) {
    frame_banner("levelrect~");
}

static void *levelrect_new(void) {
    return signal_instance_new<Levelrect>(levelrect_class, 2, 2);
}

__attribute__((visibility("default"))) int main(void) {
    signal_class_register<Levelrect>(&levelrect_class, host_method(levelrect_new),
                                     host_method(levelrect_dsp), host_method(levelrect_assist),
                                     host_method(levelrect_getinfo));
    return 0;
}
