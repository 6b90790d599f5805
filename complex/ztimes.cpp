// SPDX-License-Identifier: GPL-3.0-or-later
// ztimes~: the product of two complex signals, each a real and an imaginary
// part on adjacent inlets.
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "simd/dispatch.h"

namespace {

// Registers a signal class whose record holds nothing but the host's header, so no sample carries
// over between blocks. The entry point fills the class slot, which the constructor then reads. The
// dsp method puts the vector addresses and length on the host's chain, and the perform routine
// unpacks them and runs one of two kernel copies.
struct Ztimes {
    SignalHeader header;
};

const char *const ztimes_inlet_texts[] = {
    "(signal) real input 1",
    "(signal) imaginary input 1",
    "(signal) real input 2",
    "(signal) imaginary input 2",
};
const char *const ztimes_outlet_texts[] = {
    "(signal) real output",
    "(signal) imaginary output",
};
const AssistTable ztimes_texts = {ztimes_inlet_texts, 4, ztimes_outlet_texts, 2};

HostClass *ztimes_class = nullptr;

}  // namespace

// One block of products. The groupings of the three-multiplication form
// decide the rounding, so they stay as they are.
#define MSP_KERNEL "complex/ztimes_kernel.h"
#include "simd/kernel_copies.h"

static intptr_t *ztimes_perform(intptr_t *args) {
    const float *const in[4] = {perform_arg<const float *>(args, 1), perform_arg<const float *>(args, 2),
                                perform_arg<const float *>(args, 3), perform_arg<const float *>(args, 4)};
    float *const out[2] = {perform_arg<float *>(args, 5), perform_arg<float *>(args, 6)};
    const int32_t n = perform_arg<int32_t>(args, 7);
    if (wide_available()) {
        // For (1+2i)(3+4i) the kernel gets k1 = 1*7 = 7 and k2 = 4*3 = 12, giving 7-12 = -5 and
        // 7+3*1 = 10.
        wide::ztimes_run(in, out, n);
    } else {
        baseline::ztimes_run(in, out, n);
    }
    // Skips the routine's own entry and its seven arguments; this must change together with the
    // count given to dsp_add.
    return args + 8;
}

static void ztimes_dsp(Ztimes *, SignalDescriptor **sp, int16_t *) {
    // Inlets come first, so sp[4] and sp[5] are the outlets. The casts matter: variadic arguments
    // are read back as pointer-sized values, and length is only 32 bits.
    dsp_add(ztimes_perform, 7, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples, (intptr_t)sp[2]->samples,
            (intptr_t)sp[3]->samples, (intptr_t)sp[4]->samples, (intptr_t)sp[5]->samples, (intptr_t)sp[0]->length);
}

static void ztimes_assist(Ztimes *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(ztimes_texts, selector, index, buffer);
}

static void ztimes_getinfo(void) {
    frame_banner("ztimes~");
}

static void *ztimes_new(void) {
    return signal_instance_new<Ztimes>(ztimes_class, 4, 2);
}

__attribute__((visibility("default"))) int main(void) {
    signal_class_register<Ztimes>(&ztimes_class, host_method(ztimes_new), host_method(ztimes_dsp),
                                  host_method(ztimes_assist), host_method(ztimes_getinfo));
    return 0;
}
