// binlevel~: the level in dB of each spectral bin given as real and
// imaginary part.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "host/api.h"
#include "host/blocks.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "spectral/binlevel.h"
#include "spectral/vector_math.h"

namespace {

const char *const binlevel_inlet_texts[] = {
    "(signal) real input",
    "(signal) imaginary input",
};
const char *const binlevel_outlet_texts[] = {
    "(signal) bin amplitude in dB",
};
const AssistTable binlevel_texts = {binlevel_inlet_texts, 2, binlevel_outlet_texts, 1};

HostClass *binlevel_class = nullptr;

}  // namespace

template <typename Math>
MSP_INLINE void binlevel_run(const float *const (&in)[2], float *const (&out)[1], int32_t n, float threshold) {
    const double decibels = 10.0;
    const float no_energy = -76.0f;
    for_each_block(in, out, n, [&](const float *const *block_in, float *const *block_out) MSP_INLINE_LAMBDA {
        float power[block_length];
        double level[block_length];
        for (int32_t j = 0; j < block_length; ++j) {
            const double re = block_in[0][j];
            const double im = block_in[1][j];
            power[j] = (float)(re * re + im * im);
            // A bin without energy gets its level from the test below;
            // log10 of its 0 or NaN would only take the library's slow path.
            level[j] = select(power[j] > threshold, (double)power[j], 1.0);
        }
        Math::log10(level);
        for (int32_t j = 0; j < block_length; ++j) {
            block_out[0][j] = select(power[j] > threshold, (float)(decibels * level[j]), no_energy);
        }
    });
}

static MSP_WIDE void binlevel_wide(const float *const (&in)[2], float *const (&out)[1], int32_t n,
                                   float threshold) {
    binlevel_run<WideMath>(in, out, n, threshold);
}

static void binlevel_plain(const float *const (&in)[2], float *const (&out)[1], int32_t n, float threshold) {
    binlevel_run<PlainMath>(in, out, n, threshold);
}

static intptr_t *binlevel_perform(intptr_t *args) {
    const Binlevel *x = perform_arg<const Binlevel *>(args, 1);
    const float *const in[2] = {perform_arg<const float *>(args, 2), perform_arg<const float *>(args, 3)};
    float *const out[1] = {perform_arg<float *>(args, 4)};
    const int32_t n = perform_arg<int32_t>(args, 5);

    // 10^-76 is below every positive float, so this is +0 and only a bin
    // with no power at all (or a NaN power) takes the no-energy level.
    const float threshold = (float)x->threshold;
    if (wide_available()) {
        binlevel_wide(in, out, n, threshold);
    } else {
        binlevel_plain(in, out, n, threshold);
    }
    return args + 6;
}

static void binlevel_dsp(Binlevel *x, SignalDescriptor **sp, int16_t *count) {
    // Nothing would read the output, so nothing is computed.
    if (count[2] == 0) return;
    dsp_add(binlevel_perform, 5, (intptr_t)x, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples,
            (intptr_t)sp[2]->samples, (intptr_t)sp[0]->length);
}

static void binlevel_assist(Binlevel *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(binlevel_texts, selector, index, buffer);
}

static void binlevel_getinfo(void) {
    frame_banner("binlevel~");
}

static void *binlevel_new(void) {
    Binlevel *x = signal_instance_new<Binlevel>(binlevel_class, 2, 1);
    if (x == nullptr) return nullptr;
    x->threshold = pow(10.0, -76.0);
    return x;
}

__attribute__((visibility("default"))) int main(void) {
    signal_class_register<Binlevel>(&binlevel_class, host_method(binlevel_new), host_method(binlevel_dsp),
                                    host_method(binlevel_assist), host_method(binlevel_getinfo));
    return 0;
}
