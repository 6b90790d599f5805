// SPDX-License-Identifier: GPL-3.0-or-later
// pdprobe~: a plug-in for the tests of the Pd adapter only. It reports on
// the console what its host hands it, and its perform routine clears its
// outputs before it reads its inputs, so that an input sharing an output's
// vector shows in its output.
//
// Creation argument: 1 sets the no-in-place flag, 0 leaves it clear, a
// negative value makes the constructor give no instance.
#include <stdint.h>

#include "host/api.h"
#include "host/frame.h"

namespace {

// Turns what the host passes to a signal object with two inputs and two outputs into console lines
// and samples that a test can check. main registers the class and its handlers, and probe_new
// builds an instance and sets its flag. probe_dsp then reports the vectors it is given and hands
// the same ones to probe_perform. The tests compare the printed lines word for word, so a changed
// format string breaks them.
struct Probe {
    SignalHeader header;
    float *scratch;
};

constexpr long scratch_bytes = 64 * sizeof(float);

HostClass *probe_class = nullptr;

const char *const probe_inlet_texts[] = {"(signal/float) probe input 1", "(signal/float) probe input 2"};
const char *const probe_outlet_texts[] = {"(signal) input 1 plus 1", "(signal) input 2 times 2"};
const AssistTable probe_texts = {probe_inlet_texts, 2, probe_outlet_texts, 2};

}  // namespace

static intptr_t *probe_perform(intptr_t *args) {
    const float *in1 = perform_arg<const float *>(args, 1);
    const float *in2 = perform_arg<const float *>(args, 2);
    float *out1 = perform_arg<float *>(args, 3);
    float *out2 = perform_arg<float *>(args, 4);
    const int32_t n = perform_arg<int32_t>(args, 5);
    for (int32_t i = 0; i < n; ++i) {
        out1[i] = 0.0f;
        out2[i] = 0.0f;
    }
    // If in1 is the same vector as out1, an input of 0.5 has already become 0 here and gives 1.0
    // instead of 1.5.
    for (int32_t i = 0; i < n; ++i) {
        out1[i] = in1[i] + 1.0f;
        out2[i] = in2[i] * 2.0f;
    }
    // Slot 0 and the five values from probe_dsp make six slots, so this must change together with
    // the dsp_add count.
    return args + 6;
}

static void probe_dsp(Probe *x, SignalDescriptor **sp, int16_t *count) {
    // Counts equal pairs of one input and one output vector: 0 when all are separate, at most 4.
    int shared = 0;
    for (int k = 0; k < 2; ++k) {
        for (int j = 2; j < 4; ++j) shared += sp[k]->samples == sp[j]->samples;
    }
    post("pdprobe~: counts %ld %ld %ld %ld", (long)count[0], (long)count[1], (long)count[2], (long)count[3]);
    post("pdprobe~: length %ld rate %ld shared %ld no-in-place %ld", (long)sp[0]->length, (long)sp[2]->sample_rate,
         (long)shared, (long)x->header.no_inplace);
    dsp_add(probe_perform, 5, (intptr_t)sp[0]->samples, (intptr_t)sp[1]->samples, (intptr_t)sp[2]->samples,
            (intptr_t)sp[3]->samples, (intptr_t)sp[0]->length);
}

static void probe_float(Probe *x, double value) {
    // Counting in quarters lets an integer format show fractions: 2.5 prints as 10/4, -0.75 as
    // -3/4. The cast drops anything finer.
    post("pdprobe~: float %ld/4 at inlet %ld", (long)(value * 4.0), (long)x->header.inlet);
}

static void probe_int(Probe *x, int32_t value) {
    post("pdprobe~: int %ld at inlet %ld", (long)value, (long)x->header.inlet);
}

static void probe_assist(Probe *, void *, int32_t selector, int32_t index, char *buffer) {
    frame_assist(probe_texts, selector, index, buffer);
}

static void probe_getinfo(void) {
    frame_banner("pdprobe~");
}

static void *probe_new(double mode) {
    Probe *x = (Probe *)newobject(probe_class);
    if (x == nullptr) return nullptr;
    if (mode < 0.0) {
        error("pdprobe~: refusing to be made");
        return nullptr;
    }
    // Two signal inlets here and two outlets below match the four entries that probe_dsp reads,
    // inputs first.
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    outlet_new(x, "signal");
    x->scratch = (float *)t_getbytes(scratch_bytes);
    x->header.no_inplace = mode > 0.0 ? 1 : 0;
    post("pdprobe~: made at %ld Hz", (long)sys_getsr());
    return x;
}

static void probe_free(Probe *x) {
    t_freebytes(x->scratch, scratch_bytes);
    post("pdprobe~: freed");
    z_dsp_free(&x->header);
}

__attribute__((visibility("default"))) int main(void) {
    // Must come before any probe_new call, which passes probe_class to newobject.
    setup(&probe_class, host_method(probe_new), host_method(probe_free), (int16_t)sizeof(Probe), nullptr,
          TYPE_DEFAULT_FLOAT, TYPE_NONE);
    addmess(host_method(probe_dsp), "dsp", TYPE_DIRECT, TYPE_NONE);
    addfloat(host_method(probe_float));
    addint(host_method(probe_int));
    addmess(host_method(probe_assist), "assist", TYPE_DIRECT, TYPE_NONE);
    addmess(host_method(probe_getinfo), "getinfo", TYPE_NONE, TYPE_NONE);
    z_add_signalmethod();
    return 0;
}
