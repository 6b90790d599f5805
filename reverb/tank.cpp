#include "reverb/tank.h"

#include <math.h>

// Published by Dattorro (J. Audio Eng. Soc., 1997), in samples.
static const int32_t PLATE_LENGTHS[PLATE_LENGTH_COUNT] = {
    142, 107, 379, 277,      // diffusers 1 to 4
    1800, 2656,              // tank_ap_a, tank_ap_b
    4453, 4217, 3720, 3163,  // delay_a1, delay_b1, delay_a2, delay_b2
    672, 908,                // mod_ap_a, mod_ap_b
};

static const float BANDWIDTH_COEF = 0.9995f;
static const float DAMPING_COEF = 0.0005f;
static const float DIFFUSION_1 = 0.75f;
static const float DIFFUSION_2 = 0.625f;
static const float MOD_AP_GAIN = 0.7f;
static const float TANK_AP_GAIN = 0.5f;
static const float EXCURSION_A = 16.11f;
static const float EXCURSION_B = 15.87f;
static const double DECAY_EXPONENT = -16416.0;

static void null_buffers(PlateTank *tank) {
    tank->sine.samples = nullptr;
    for (ShortAllpass &diffuser : tank->diffusers) diffuser.buffer = nullptr;
    tank->tank_ap_a.buffer = nullptr;
    tank->tank_ap_b.buffer = nullptr;
    tank->mod_ap_a.buffer = nullptr;
    tank->mod_ap_b.buffer = nullptr;
    tank->delay_a1.buffer = nullptr;
    tank->delay_b1.buffer = nullptr;
    tank->delay_a2.buffer = nullptr;
    tank->delay_b2.buffer = nullptr;
}

bool init(PlateTank *tank) {
    // Before the first request, so that a failure part way leaves nothing
    // for release to mistake for a block.
    null_buffers(tank);

    for (int k = 0; k < PLATE_LENGTH_COUNT; ++k) tank->lengths[k] = PLATE_LENGTHS[k];
    if (!init(&tank->sine)) return false;
    init(&tank->bandwidth);
    init(&tank->damping_a);
    init(&tank->damping_b);
    for (int k = 0; k < 4; ++k) {
        if (!init(&tank->diffusers[k])) return false;
        set_length(&tank->diffusers[k], tank->lengths[LENGTH_DIFFUSER_1 + k]);
    }
    if (!init(&tank->tank_ap_a)) return false;
    set_length(&tank->tank_ap_a, tank->lengths[LENGTH_TANK_AP_A]);
    if (!init(&tank->tank_ap_b)) return false;
    set_length(&tank->tank_ap_b, tank->lengths[LENGTH_TANK_AP_B]);
    // The excursions are set only afterwards, so a fallback length here
    // would not allow for them.
    if (!init(&tank->mod_ap_a, &tank->sine)) return false;
    set_length(&tank->mod_ap_a, tank->lengths[LENGTH_MOD_AP_A]);
    if (!init(&tank->mod_ap_b, &tank->sine)) return false;
    set_length(&tank->mod_ap_b, tank->lengths[LENGTH_MOD_AP_B]);
    if (!init(&tank->delay_a1)) return false;
    set_length(&tank->delay_a1, tank->lengths[LENGTH_DELAY_A1]);
    if (!init(&tank->delay_b1)) return false;
    set_length(&tank->delay_b1, tank->lengths[LENGTH_DELAY_B1]);
    if (!init(&tank->delay_a2)) return false;
    set_length(&tank->delay_a2, tank->lengths[LENGTH_DELAY_A2]);
    if (!init(&tank->delay_b2)) return false;
    set_length(&tank->delay_b2, tank->lengths[LENGTH_DELAY_B2]);

    set_coef(&tank->bandwidth, BANDWIDTH_COEF);
    set_coef(&tank->damping_a, DAMPING_COEF);
    set_coef(&tank->damping_b, DAMPING_COEF);
    set_gain(&tank->diffusers[0], DIFFUSION_1);
    set_gain(&tank->diffusers[1], DIFFUSION_1);
    set_gain(&tank->diffusers[2], DIFFUSION_2);
    set_gain(&tank->diffusers[3], DIFFUSION_2);
    set_gain(&tank->mod_ap_a, MOD_AP_GAIN);
    set_gain(&tank->mod_ap_b, MOD_AP_GAIN);
    tank->mod_ap_a.excursion = EXCURSION_A;
    tank->mod_ap_b.excursion = EXCURSION_B;
    set_gain(&tank->tank_ap_a, TANK_AP_GAIN);
    set_gain(&tank->tank_ap_b, TANK_AP_GAIN);
    tank->feedback_a = 0.0f;
    tank->feedback_b = 0.0f;
    return true;
}

void release(PlateTank *tank) {
    release(&tank->sine);
    for (int k = 3; k >= 0; --k) release(&tank->diffusers[k]);
    release(&tank->tank_ap_b);
    release(&tank->tank_ap_a);
    release(&tank->mod_ap_b);
    release(&tank->mod_ap_a);
    release(&tank->delay_b2);
    release(&tank->delay_a2);
    release(&tank->delay_b1);
    release(&tank->delay_a1);
}

double plate_ms_per_sample(double sample_rate) { return 1.0 / (sample_rate * 0.001); }

double plate_decay_gain(double ms_per_sample, double decay_recip) {
    return pow(10.0, ms_per_sample * (decay_recip * DECAY_EXPONENT));
}

float plate_signal_gain(double ms_per_sample, float decay_ms, float held) {
    if (!(decay_ms > 0.0f)) return held;
    return (float)pow(10.0, (ms_per_sample * DECAY_EXPONENT) / (double)decay_ms);
}

PlateFrame plate_step(PlateTank *tank, float x, float g, PlateFeedback *feedback) {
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
    float ga = (float)((double)pa * (double)g);
    float gb = (float)((double)g * (double)pb);
    float la = step(&tank->tank_ap_a, ga);
    float lb = step(&tank->tank_ap_b, gb);
    float ea = step(&tank->delay_a2, la);
    float eb = step(&tank->delay_b2, lb);
    feedback->a = (float)((double)ea * (double)g);
    feedback->b = (float)((double)g * (double)eb);

    // Summed left to right in double, rounded once.
    PlateFrame frame;
    frame.left = (float)(1.2 * (double)db - 0.6 * (double)lb + 0.6 * (double)eb -
                         0.6 * (double)da - 0.6 * (double)la - 0.6 * (double)ea);
    frame.right = (float)(1.2 * (double)da - 0.6 * (double)la + 0.6 * (double)ea -
                          0.6 * (double)db - 0.6 * (double)lb - 0.6 * (double)eb);
    return frame;
}

intptr_t *platetank_perform(intptr_t *args) {
    Platetank *instance = perform_arg<Platetank *>(args, 1);
    const float *input = perform_arg<float *>(args, 2);
    const float *decay_ms = perform_arg<float *>(args, 3);
    float *left = perform_arg<float *>(args, 4);
    float *right = perform_arg<float *>(args, 5);
    int32_t n = perform_arg<int32_t>(args, 6);

    if (instance->header.disabled != 0) return args + 7;

    PlateTank *tank = &instance->tank;
    // The stored gain is taken once per vector; a new decay time from a
    // number takes effect at the next vector.
    float g = (float)tank->decay_gain;
    PlateFeedback feedback = {tank->feedback_a, tank->feedback_b};
    for (int32_t i = 0; i < n; ++i) {
        float x = input[i];
        float u = decay_ms[i];
        if (tank->decay_connected != 0) g = plate_signal_gain(tank->ms_per_sample, u, g);
        PlateFrame frame = plate_step(tank, x, g, &feedback);
        left[i] = frame.left;
        right[i] = frame.right;
    }
    tank->feedback_a = feedback.a;
    tank->feedback_b = feedback.b;
    return args + 7;
}
