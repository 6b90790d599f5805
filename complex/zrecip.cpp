// zrecip~: the reciprocal of a complex signal given as real and imaginary
// part.
#include <stdint.h>
#include <string.h>

#include "host/api.h"
#include "host/blocks.h"
#include "host/frame.h"
#include "host/signal_class.h"

namespace {

struct Zrecip {
    SignalHeader header;
};

const char *const zrecip_inlet_texts[] = {
    "(signal) real input",
    "(signal) imaginary input",
};
const char *const zrecip_outlet_texts[] = {
    "(signal) real output",
    "(signal) imaginary output",
};
const AssistTable zrecip_texts = {zrecip_inlet_texts, 2, zrecip_outlet_texts, 2};

HostClass *zrecip_class = nullptr;

}  // namespace

MSP_INLINE void zrecip_run(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    const double minus_one = -1.0;
    for_each_block(in, out, n, [&](const float *const *block_in, float *const *block_out) MSP_INLINE_LAMBDA {
        // Every input of an index is read before its outputs are written,
        // and an output vector is either separate from every input vector or
        // the same vector: no index reads what another index wrote.
#pragma GCC ivdep
        for (int32_t j = 0; j < block_length; ++j) {
            const float in_re = block_in[0][j];
            const float in_im = block_in[1][j];
            // 1 / (a + bi) = (a - bi) / (a² + b²)
            const double a = in_re;
            const double b = in_im;
            // Squares of float parts neither overflow nor vanish in double,
            // so the input needs no rescaling. An input with a zero part
            // makes this infinite or NaN, which the guard below discards.
            const double r = 1.0 / (a * a + b * b);
            const float recip_re = (float)(a * r);
            const float recip_im = (float)((b * minus_one) * r);
            // Either part at zero (either sign) silences the bin, not only
            // a zero input: a purely real or purely imaginary input gives
            // zeros too. A NaN part does not count as zero.
            const bool guarded = (in_re == 0.0f) | (in_im == 0.0f);
            block_out[0][j] = select(guarded, 0.0f, recip_re);
            block_out[1][j] = select(guarded, 0.0f, recip_im);
        }
    });
}

static MSP_WIDE void zrecip_wide(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    zrecip_run(in, out, n);
}

static void zrecip_plain(const float *const (&in)[2], float *const (&out)[2], int32_t n) {
    zrecip_run(in, out, n);
}

static intptr_t *zrecip_perform(intptr_t *args) {
    const float *const in[2] = {perform_arg<const float *>(args, 1), perform_arg<const float *>(args, 2)};
    float *const out[2] = {perform_arg<float *>(args, 3), perform_arg<float *>(args, 4)};
    const int32_t n = perform_arg<int32_t>(args, 5);
    if (wide_available()) {
        zrecip_wide(in, out, n);
    } else {
        zrecip_plain(in, out, n);
    }
    return args + 6;
}

static void zrecip_dsp(Zrecip *, SignalDescriptor **sp, int16_t *) {
    dsp_add(zrecip_perform, 5, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples,
            (intptr_t)sp[2]->samples, (intptr_t)sp[3]->samples, (intptr_t)sp[0]->length);
}

static void zrecip_assist(Zrecip *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(zrecip_texts, selector, index, buffer);
}

static void zrecip_getinfo(void) {
    frame_banner("zrecip~");
}

static void *zrecip_new(void) {
    return signal_instance_new<Zrecip>(zrecip_class, 2, 2);
}

__attribute__((visibility("default"))) int main(void) {
    signal_class_register<Zrecip>(&zrecip_class, host_method(zrecip_new), host_method(zrecip_dsp),
                                  host_method(zrecip_assist), host_method(zrecip_getinfo));
    return 0;
}
