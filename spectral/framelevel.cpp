// framelevel~: the level in dB of each spectral bin relative to the power of
// the bin that starts its frame; a frame-index signal of 0 marks a start.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "host/api.h"
#include "host/blocks.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "spectral/framelevel.h"
#include "spectral/vector_math.h"

namespace {

const char *const framelevel_inlet_texts[] = {
    "(signal) real input",
    "(signal) imaginary input",
    "(signal) frame index",
};
const char *const framelevel_outlet_texts[] = {
    "(signal) normalized bin amplitude in dB",
};
const AssistTable framelevel_texts = {framelevel_inlet_texts, 3, framelevel_outlet_texts, 1};

HostClass *framelevel_class = nullptr;

}  // namespace

template <typename Math>
MSP_INLINE void framelevel_run(const float *const (&in)[3], float *const (&out)[1], int32_t n, float &ref_recip,
                               float threshold) {
    const double frame_start = 0.0;
    const double one = 1.0;
    const double decibels = 10.0;
    const float no_energy = -76.0f;
    for_each_block(in, out, n, [&](const float *const *block_in, float *const *block_out) MSP_INLINE_LAMBDA {
        float power[block_length];
        float bin_recip[block_length];
        double level[block_length];
        for (int32_t j = 0; j < block_length; ++j) {
            const double re = block_in[0][j];
            const double im = block_in[1][j];
            power[j] = (float)(re * re + im * im);
        }
        // The reference is the one recursion: a frame start, rare, sets it
        // and every bin until the next start takes it.
        for (int32_t j = 0; j < block_length; ++j) {
            // The start bin becomes the reference before its own level is
            // taken, so it reads (about) 0 dB. -0 starts a frame too; NaN
            // does not.
            if ((double)block_in[2][j] == frame_start) {
                if (power[j] > threshold) {
                    ref_recip = (float)(one / (double)power[j]);
                } else {
                    // A silent reference: the threshold stands in for its
                    // power, and every later bin of the frame with energy
                    // reads +inf.
                    ref_recip = (float)(one / (double)threshold);
                }
            }
            bin_recip[j] = ref_recip;
        }
        for (int32_t j = 0; j < block_length; ++j) {
            // A bin without energy gets its level from the test below;
            // log10 of its 0 or NaN would only take the library's slow path.
            level[j] = select(power[j] > threshold, (double)power[j] * (double)bin_recip[j], 1.0);
        }
        Math::log10(level);
        for (int32_t j = 0; j < block_length; ++j) {
            block_out[0][j] = select(power[j] > threshold, (float)(decibels * level[j]), no_energy);
        }
    });
}

static MSP_WIDE void framelevel_wide(const float *const (&in)[3], float *const (&out)[1], int32_t n,
                                     float &ref_recip, float threshold) {
    framelevel_run<WideMath>(in, out, n, ref_recip, threshold);
}

static void framelevel_plain(const float *const (&in)[3], float *const (&out)[1], int32_t n, float &ref_recip,
                             float threshold) {
    framelevel_run<PlainMath>(in, out, n, ref_recip, threshold);
}

static intptr_t *framelevel_perform(intptr_t *args) {
    Framelevel *x = perform_arg<Framelevel *>(args, 1);
    const float *const in[3] = {perform_arg<const float *>(args, 2), perform_arg<const float *>(args, 3),
                                perform_arg<const float *>(args, 4)};
    float *const out[1] = {perform_arg<float *>(args, 5)};
    const int32_t n = perform_arg<int32_t>(args, 6);

    float ref_recip = (float)x->ref_recip;
    // 10^-76 is below every positive float, so this is +0: only a bin with
    // no power at all (or a NaN power) counts as silent.
    const float threshold = (float)x->threshold;
    if (wide_available()) {
        framelevel_wide(in, out, n, ref_recip, threshold);
    } else {
        framelevel_plain(in, out, n, ref_recip, threshold);
    }
    x->ref_recip = (double)ref_recip;
    return args + 7;
}

static void framelevel_dsp(Framelevel *x, SignalDescriptor **sp, int16_t *count) {
    // A rebuilt chain starts without a frame: absolute levels until the
    // next frame start.
    x->ref_recip = 1.0;
    // Nothing would read the output, so nothing is computed.
    if (count[3] == 0) return;
    dsp_add(framelevel_perform, 6, (intptr_t)x, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples,
            (intptr_t)sp[2]->samples, (intptr_t)sp[3]->samples, (intptr_t)sp[0]->length);
}

static void framelevel_assist(Framelevel *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(framelevel_texts, selector, index, buffer);
}

static void framelevel_getinfo(void) {
    frame_banner("framelevel~");
}

static void *framelevel_new(void) {
    Framelevel *x = signal_instance_new<Framelevel>(framelevel_class, 3, 1);
    if (x == nullptr) return nullptr;
    // ref_recip is left to the dsp method, which always runs before the
    // perform routine.
    x->threshold = pow(10.0, -76.0);
    return x;
}

__attribute__((visibility("default"))) int main(void) {
    signal_class_register<Framelevel>(&framelevel_class, host_method(framelevel_new),
                                      host_method(framelevel_dsp), host_method(framelevel_assist),
                                      host_method(framelevel_getinfo));
    return 0;
}
