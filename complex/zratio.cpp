// SPDX-License-Identifier: GPL-3.0-or-later
// zratio~: the quotient of two complex signals, dividend on inlets 0 and 1,
// divisor on inlets 2 and 3.
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "simd/dispatch.h"

namespace {

// Divides one complex signal by another, sample by sample, inside a host that loads the object
// through main. Registration takes the address of the shared class pointer, which zratio_new later
// reads to build instances with four signal inlets and two outlets. When audio is compiled,
// zratio_dsp queues zratio_perform with the vector addresses and length, and each call hands them
// to one of two kernel copies.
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

// Must be defined before the include below, which compiles this kernel into the wide and baseline
// namespaces.
#define MSP_KERNEL "complex/zratio_kernel.h"
#include "simd/kernel_copies.h"

static intptr_t *zratio_perform(intptr_t *args) {
    const float *const in[4] = {perform_arg<const float *>(args, 1), perform_arg<const float *>(args, 2),
                                perform_arg<const float *>(args, 3), perform_arg<const float *>(args, 4)};
    float *const out[2] = {perform_arg<float *>(args, 5), perform_arg<float *>(args, 6)};
    const int32_t n = perform_arg<int32_t>(args, 7);
    if (wide_available()) {
        wide::zratio_run(in, out, n);
    } else {
        baseline::zratio_run(in, out, n);
    }
    // Steps over the routine's own slot and its seven arguments, 1 + 7 = 8, to the next entry in
    // the chain.
    return args + 8;
}

static void zratio_dsp(Zratio *, SignalDescriptor **sp, int16_t *) {
    // Inlets come first in sp, so 0 to 3 are inputs and 4 to 5 outputs; this order must match the
    // indices zratio_perform reads.
    dsp_add(zratio_perform, 7, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples, (intptr_t)sp[2]->samples,
            (intptr_t)sp[3]->samples, (intptr_t)sp[4]->samples, (intptr_t)sp[5]->samples, (intptr_t)sp[0]->length);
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
