// SPDX-License-Identifier: GPL-3.0-or-later
// levelrect~: spectral bins given as level in dB and phase in radians, back
// to real and imaginary part.
#include <math.h>
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"
#include "host/signal_class.h"
#include "simd/dispatch.h"

namespace {

// Holds nothing beyond the host's header: each output bin depends on its own two inputs, so no
// state passes between vectors.
struct Levelrect {
    SignalHeader header;
};

const char *const levelrect_inlet_texts[] = {
    "(signal) bin amplitude in dB input",
    "(signal) phase input",
};
const char *const levelrect_outlet_texts[] = {
    "(signal) real output",
    "(signal) imaginary output",
};
// The counts must match the two arrays above and the inlets and outlets made in levelrect_new.
const AssistTable levelrect_texts = {levelrect_inlet_texts, 2, levelrect_outlet_texts, 2};

HostClass *levelrect_class = nullptr;

}  // namespace

// Must be defined before the include, which yields the wide and baseline copies of levelrect_run
// called below.
#define MSP_KERNEL "spectral/levelrect_kernel.h"
#include "simd/kernel_copies.h"

// Slot 0 holds the routine itself, so the five arguments sit in slots 1 to 5 and the next
// routine's entry starts at args + 6.
static intptr_t *levelrect_perform(intptr_t *args) {
    const float *const in[2] = {perform_arg<const float *>(args, 1), perform_arg<const float *>(args, 2)};
    float *const out[2] = {perform_arg<float *>(args, 3), perform_arg<float *>(args, 4)};
    const int32_t n = perform_arg<int32_t>(args, 5);
    if (wide_available()) {
        wide::levelrect_run(in, out, n);
    } else {
        baseline::levelrect_run(in, out, n);
    }
    return args + 6;
}

// The connection counts are ignored, so the routine is added even with both outlets unconnected.
// The instance is not passed, which is why the vectors start at slot 1.
static void levelrect_dsp(Levelrect *, SignalDescriptor **sp, int16_t *) {
    dsp_add(levelrect_perform, 5, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples, (intptr_t)sp[2]->samples,
            (intptr_t)sp[3]->samples, (intptr_t)sp[0]->length);
}

static void levelrect_assist(Levelrect *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(levelrect_texts, selector, index, buffer);
}

static void levelrect_getinfo(void) {
    frame_banner("levelrect~");
}

// With no fields to set, a null result needs no separate check and goes straight back.
static void *levelrect_new(void) {
    return signal_instance_new<Levelrect>(levelrect_class, 2, 2);
}

__attribute__((visibility("default"))) int main(void) {
    signal_class_register<Levelrect>(&levelrect_class, host_method(levelrect_new), host_method(levelrect_dsp),
                                     host_method(levelrect_assist), host_method(levelrect_getinfo));
    return 0;
}
