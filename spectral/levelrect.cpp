// levelrect~: spectral bins given as level in dB and phase in radians, back
// to real and imaginary part.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "host/api.h"
#include "host/blocks.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "spectral/vector_math.h"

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

template <typename Math>
MSP_INLINE void levelrect_run(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    // The level binlevel~ gives a bin without energy: at or below it a bin
    // comes back as exact zeros rather than a tiny amplitude.
    const float no_energy = -76.0f;
    // A product with 0.05: a division by 20 would round differently and
    // break exact agreement with other builds of this converter.
    const double level_to_exponent = 0.05;
    for_each_block(in, out, n, [&](const float *const *block_in, float *const *block_out) MSP_INLINE_LAMBDA {
        bool audible[block_length];
        double amplitude[block_length];
        double cosine[block_length];
        double sine[block_length];
        for (int32_t j = 0; j < block_length; ++j) {
            const float level = block_in[0][j];
            audible[j] = level > no_energy;
            // Silent bins get harmless arguments: their outputs are zeros
            // whatever the functions give, and a huge phase would only take
            // the library's slow path.
            amplitude[j] = select(audible[j], (double)level * level_to_exponent, 0.0);
            cosine[j] = select(audible[j], (double)block_in[1][j], 0.0);
            sine[j] = cosine[j];
        }
        Math::pow10(amplitude);
        Math::cos(cosine);
        Math::sin(sine);
        for (int32_t j = 0; j < block_length; ++j) {
            const float a = (float)amplitude[j];
            block_out[0][j] = select(audible[j], (float)(cosine[j] * (double)a), 0.0f);
            block_out[1][j] = select(audible[j], (float)(sine[j] * (double)a), 0.0f);
        }
    });
}

static MSP_WIDE void levelrect_wide(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    levelrect_run<WideMath>(in, out, n);
}

static void levelrect_plain(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    levelrect_run<PlainMath>(in, out, n);
}

static intptr_t *levelrect_perform(intptr_t *args) {
    const float *const in[2] = {perform_arg<const float *>(args, 1), perform_arg<const float *>(args, 2)};
    float *const out[2] = {perform_arg<float *>(args, 3), perform_arg<float *>(args, 4)};
    const int32_t n = perform_arg<int32_t>(args, 5);
    if (wide_available()) {
        levelrect_wide(in, out, n);
    } else {
        levelrect_plain(in, out, n);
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
