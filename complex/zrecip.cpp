// zrecip~: the reciprocal of a complex signal given as real and imaginary
// part.
#include <stdint.h>

#include "host/api.h"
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

static intptr_t *zrecip_perform(intptr_t *args) {
    const float *in_re = perform_arg<const float *>(args, 1);
    const float *in_im = perform_arg<const float *>(args, 2);
    float *out_re = perform_arg<float *>(args, 3);
    float *out_im = perform_arg<float *>(args, 4);
    const int32_t n = perform_arg<int32_t>(args, 5);

    const double minus_one = -1.0;

    for (int32_t i = 0; i < n; ++i) {
        const float re = in_re[i];
        const float im = in_im[i];
        // Either part at zero (either sign) silences the bin, not only a
        // zero input: a purely real or purely imaginary input gives zeros
        // too. A NaN part does not count as zero.
        if (re == 0.0f || im == 0.0f) {
            out_re[i] = 0.0f;
            out_im[i] = 0.0f;
            continue;
        }
        // 1 / (a + bi) = (a - bi) / (a² + b²)
        const double a = re;
        const double b = im;
        // Squares of float parts neither overflow nor vanish in double, so
        // the input needs no rescaling.
        const double r = 1.0 / (a * a + b * b);
        out_re[i] = (float)(a * r);
        out_im[i] = (float)((b * minus_one) * r);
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
