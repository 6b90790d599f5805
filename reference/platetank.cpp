// SPDX-License-Identifier: GPL-3.0-or-later
// platetank~'s perform routine one sample at a time: each sample through
// the whole network, element after element.
#include "reference/routines.h"
#include "reverb/tank.h"

namespace msp::reference {

namespace {

// The two loop ends, each one sample old when it enters the other half.
struct PlateFeedback {
    float a;
    float b;
};
struct PlateFrame {
    float left;
    float right;
};

// One sample through the whole network with the decay gain `gain`.
PlateFrame plate_step(PlateTank *tank, float x, float gain, PlateFeedback *feedback) {
    float v = step_bandwidth(&tank->bandwidth, x);
    for (ShortAllpass &diffuser : tank->diffusers) v = step(&diffuser, v);

    // Both loop ends are read before either half writes a new one.
    float ta = (float)((double)v + (double)feedback->b);
    float tb = (float)((double)v + (double)feedback->a);

    float ma = step(&tank->mod_ap_a, ta);
    float mb = step(&tank->mod_ap_b, tb);
    float da = step(&tank->delay_a1, ma);
    float db = step(&tank->delay_b1, mb);
    float pa = step_damping(&tank->damping_a, da);
    float pb = step_damping(&tank->damping_b, db);
    float ga = (float)((double)pa * (double)gain);
    float gb = (float)((double)gain * (double)pb);
    float la = step(&tank->tank_ap_a, ga);
    float lb = step(&tank->tank_ap_b, gb);
    float ea = step(&tank->delay_a2, la);
    float eb = step(&tank->delay_b2, lb);
    feedback->a = (float)((double)ea * (double)gain);
    feedback->b = (float)((double)gain * (double)eb);

    return {plate_left(da, la, ea, db, lb, eb), plate_right(da, la, ea, db, lb, eb)};
}

}  // namespace

// One vector sample by sample, each through the whole network; then the
// slots it wrote and the values carried, read back.
static bool plate_vector_plain(PlateTank *tank, const float *input, const float *decay_ms, float *left, float *right,
                               int32_t n) {
    // The stored gain is taken once per vector; a new decay time from a
    // number takes effect at the next vector.
    float gain = (float)tank->decay_gain;
    PlateFeedback feedback = {tank->feedback_a, tank->feedback_b};
    for (int32_t i = 0; i < n; ++i) {
        float x = plate_input_sample(input[i]);
        if (tank->decay_connected != 0) {
            gain = plate_signal_gain(tank->ms_per_sample, decay_ms[i], gain);
        }
        PlateFrame frame = plate_step(tank, x, gain, &feedback);
        left[i] = frame.left;
        right[i] = frame.right;
    }
    tank->feedback_a = feedback.a;
    tank->feedback_b = feedback.b;
    return plate_carries_finite(tank, n);
}

// Within the same contract as the plug-in's routine, subnormals flushed
// included, so that the two agree to the bit in a tank that dies away.
intptr_t *platetank_perform(intptr_t *args) {
    return plate_perform(args, plate_vector_plain);
}

}  // namespace msp::reference
