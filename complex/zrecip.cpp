// SPDX-License-Identifier: GPL-3.0-or-later
// zrecip~: the reciprocal of a complex signal given as real and imaginary
// part.
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "simd/dispatch.h"

namespace {

// Inverts a complex signal sample by sample, with the same life cycle as a host object: main
// registers the class, zrecip_new makes instances from it, and zrecip_dsp places zrecip_perform in
// the signal chain. No state passes from one vector to the next here, since the perform routine
// receives only buffer addresses and a length, not the instance.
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

#define MSP_KERNEL "complex/zrecip_kernel.h"
#include "simd/kernel_copies.h"

static intptr_t *zrecip_perform(intptr_t *args) {
    const float *const in[2] = {perform_arg<const float *>(args, 1), perform_arg<const float *>(args, 2)};
    float *const out[2] = {perform_arg<float *>(args, 3), perform_arg<float *>(args, 4)};
    const int32_t n = perform_arg<int32_t>(args, 5);
    // Chosen on every call; both copies take the same arguments, so the branch affects only which
    // instruction set runs.
    if (wide_available()) {
        wide::zrecip_run(in, out, n);
    } else {
        baseline::zrecip_run(in, out, n);
    }
    // Five arguments plus the routine's slot make 6; a different count would make the host resume
    // at the wrong entry.
    return args + 6;
}

static void zrecip_dsp(Zrecip *, SignalDescriptor **sp, int16_t *) {
    // With two inlets, the outputs start at sp[2]. Adding an argument means changing the count 5,
    // the reads in zrecip_perform and its return offset together.
    dsp_add(zrecip_perform, 5, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples, (intptr_t)sp[2]->samples,
            (intptr_t)sp[3]->samples, (intptr_t)sp[0]->length);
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
