// zratio~: the quotient of two complex signals, dividend on inlets 0 and 1,
// divisor on inlets 2 and 3.
#include <stdint.h>

#include "host/api.h"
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

static intptr_t *zratio_perform(intptr_t *args) {
    const float *in_re1 = perform_arg<const float *>(args, 1);
    const float *in_im1 = perform_arg<const float *>(args, 2);
    const float *in_re2 = perform_arg<const float *>(args, 3);
    const float *in_im2 = perform_arg<const float *>(args, 4);
    float *out_re = perform_arg<float *>(args, 5);
    float *out_im = perform_arg<float *>(args, 6);
    const int32_t n = perform_arg<int32_t>(args, 7);

    for (int32_t i = 0; i < n; ++i) {
        const float re1 = in_re1[i];
        const float im1 = in_im1[i];
        const float re2 = in_re2[i];
        const float im2 = in_im2[i];
        // Either divisor part at zero (either sign) silences the bin, not
        // only a zero divisor: a purely real or purely imaginary divisor
        // gives zeros too. A NaN part does not count as zero.
        if (re2 == 0.0f || im2 == 0.0f) {
            out_re[i] = 0.0f;
            out_im[i] = 0.0f;
            continue;
        }
        // (a + bi) / (c + di) = (a + bi)(c - di) / (c² + d²)
        const double a = re1;
        const double b = im1;
        const double c = re2;
        const double d = im2;
        // Squares of float parts neither overflow nor vanish in double, so
        // the divisor needs no rescaling.
        const double r = 1.0 / (c * c + d * d);
        out_re[i] = (float)((a * c + b * d) * r);
        out_im[i] = (float)((b * c - a * d) * r);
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
