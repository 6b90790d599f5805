// SPDX-License-Identifier: GPL-3.0-or-later
// binlevel~: the level in dB of each spectral bin given as real and
// imaginary part.
#include <math.h>
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "simd/dispatch.h"
#include "spectral/binlevel.h"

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

#define MSP_KERNEL "spectral/binlevel_kernel.h"
#include "simd/kernel_copies.h"

static intptr_t *binlevel_perform(intptr_t *args) {
    const Binlevel *x = perform_arg<const Binlevel *>(args, 1);
    const float *const in[2] = {perform_arg<const float *>(args, 2), perform_arg<const float *>(args, 3)};
    float *const out[1] = {perform_arg<float *>(args, 4)};
    const int32_t n = perform_arg<int32_t>(args, 5);

    // 10^-76 is below every positive float, so this is +0 and only a bin
    // with no power at all (or a NaN power) takes the no-energy level.
    const float threshold = (float)x->threshold;
    if (wide_available()) {
        wide::binlevel_run(in, out, n, threshold);
    } else {
        baseline::binlevel_run(in, out, n, threshold);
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
