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
    float mod_ap_a_in = (float)((double)v + (double)feedback->b);
    float mod_ap_b_in = (float)((double)v + (double)feedback->a);

    float mod_ap_a_out = step(&tank->mod_ap_a, mod_ap_a_in);
    float mod_ap_b_out = step(&tank->mod_ap_b, mod_ap_b_in);
    float delay_a1_out = step(&tank->delay_a1, mod_ap_a_out);
    float delay_b1_out = step(&tank->delay_b1, mod_ap_b_out);
    float damping_a_out = step_damping(&tank->damping_a, delay_a1_out);
    float damping_b_out = step_damping(&tank->damping_b, delay_b1_out);
    float gain_a1_out = (float)((double)damping_a_out * (double)gain);
    float gain_b1_out = (float)((double)gain * (double)damping_b_out);
    float tank_ap_a_out = step(&tank->tank_ap_a, gain_a1_out);
    float tank_ap_b_out = step(&tank->tank_ap_b, gain_b1_out);
    float delay_a2_out = step(&tank->delay_a2, tank_ap_a_out);
    float delay_b2_out = step(&tank->delay_b2, tank_ap_b_out);
    feedback->a = (float)((double)delay_a2_out * (double)gain);
    feedback->b = (float)((double)gain * (double)delay_b2_out);

    return {plate_left(delay_a1_out, tank_ap_a_out, delay_a2_out, delay_b1_out, tank_ap_b_out, delay_b2_out),
            plate_right(delay_a1_out, tank_ap_a_out, delay_a2_out, delay_b1_out, tank_ap_b_out, delay_b2_out)};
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
