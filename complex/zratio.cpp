// zratio~: the quotient of two complex signals, dividend on inlets 0 and 1,
// divisor on inlets 2 and 3.
#include <stdint.h>
#include <string.h>

#include "host/api.h"
#include "host/blocks.h"
#include "host/frame.h"
#include "host/signal_class.h"

namespace {

struct Zratio {
    SignalHeader header;
};

const char *const zratio_inlet_texts[] = {
    "(signal) real input 1",
    "(signal) imaginary input 1",
    "(signal) real input 2",
    "(signal) imaginary input 2",
};
const char *const zratio_outlet_texts[] = {
    "(signal) real output",
    "(signal) imaginary output",
};
const AssistTable zratio_texts = {zratio_inlet_texts, 4, zratio_outlet_texts, 2};

HostClass *zratio_class = nullptr;

}  // namespace

MSP_INLINE void zratio_run(const float *const (&in)[4], float *const (&out)[2], int32_t n) {
    for_each_block(in, out, n, [&](const float *const *block_in, float *const *block_out) MSP_INLINE_LAMBDA {
        // Every input of an index is read before its outputs are written,
        // and an output vector is either separate from every input vector or
        // the same vector: no index reads what another index wrote.
#pragma GCC ivdep
        for (int32_t j = 0; j < block_length; ++j) {
            const float re2 = block_in[2][j];
            const float im2 = block_in[3][j];
            // (a + bi) / (c + di) = (a + bi)(c - di) / (c² + d²)
            const double a = block_in[0][j];
            const double b = block_in[1][j];
            const double c = re2;
            const double d = im2;
            // Squares of float parts neither overflow nor vanish in double,
            // so the divisor needs no rescaling. A divisor with a zero part
            // makes this infinite or NaN, which the guard below discards.
            const double r = 1.0 / (c * c + d * d);
            const float quotient_re = (float)((a * c + b * d) * r);
            const float quotient_im = (float)((b * c - a * d) * r);
            // Either divisor part at zero (either sign) silences the bin,
            // not only a zero divisor: a purely real or purely imaginary
            // divisor gives zeros too. A NaN part does not count as zero.
            const bool guarded = (re2 == 0.0f) | (im2 == 0.0f);
            block_out[0][j] = select(guarded, 0.0f, quotient_re);
            block_out[1][j] = select(guarded, 0.0f, quotient_im);
        }
    });
}

static MSP_WIDE void zratio_wide(const float *const (&in)[4], float *const (&out)[2], int32_t n) {
    zratio_run(in, out, n);
}

static void zratio_plain(const float *const (&in)[4], float *const (&out)[2], int32_t n) {
    zratio_run(in, out, n);
}

static intptr_t *zratio_perform(intptr_t *args) {
    const float *const in[4] = {perform_arg<const float *>(args, 1), perform_arg<const float *>(args, 2), perform_arg<const float *>(args, 3), perform_arg<const float *>(args, 4)};
    float *const out[2] = {perform_arg<float *>(args, 5), perform_arg<float *>(args, 6)};
    const int32_t n = perform_arg<int32_t>(args, 7);
    if (wide_available()) {
        zratio_wide(in, out, n);
    } else {
        zratio_plain(in, out, n);
    }
    return args + 8;
}

static void zratio_dsp(Zratio *, SignalDescriptor **sp, int16_t *) {
    dsp_add(zratio_perform, 7, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples,
            (intptr_t)sp[2]->samples, (intptr_t)sp[3]->samples, (intptr_t)sp[4]->samples,
            (intptr_t)sp[5]->samples, (intptr_t)sp[0]->length);
}

static void zratio_assist(Zratio *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(zratio_texts, selector, index, buffer);
}

static void zratio_getinfo(void) {
    frame_banner("zratio~");
}

static void *zratio_new(void) {
    return signal_instance_new<Zratio>(zratio_class, 4, 2);
}

__attribute__((visibility("default"))) int main(void) {
    signal_class_register<Zratio>(&zratio_class, host_method(zratio_new), host_method(zratio_dsp),
                                  host_method(zratio_assist), host_method(zratio_getinfo));
    return 0;
}
