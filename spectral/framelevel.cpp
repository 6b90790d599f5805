// SPDX-License-Identifier: GPL-3.0-or-later
// framelevel~: the level in dB of each spectral bin relative to the power of
// the bin that starts its frame; a frame-index signal of 0 marks a start.
#include <math.h>
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "simd/dispatch.h"
#include "spectral/framelevel.h"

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

#define MSP_KERNEL "spectral/framelevel_kernel.h"
#include "simd/kernel_copies.h"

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
        wide::framelevel_run(in, out, n, ref_recip, threshold);
    } else {
        baseline::framelevel_run(in, out, n, ref_recip, threshold);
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
    signal_class_register<Framelevel>(&framelevel_class, host_method(framelevel_new), host_method(framelevel_dsp),
                                      host_method(framelevel_assist), host_method(framelevel_getinfo));
    return 0;
}
