// SPDX-License-Identifier: GPL-3.0-or-later
// The plate tank: the reverberation network of one platetank~ instance and
// its per-sample processing.
//
// The input is band-limited and diffused by four allpasses, then enters a
// loop of two cross-coupled halves; each half runs a modulated allpass, a
// delay line, a damping filter, the decay gain, an allpass, a second delay
// line and the decay gain again. Left and right are mixed from six element
// outputs. Lengths are sample counts, the same at every sample rate.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "host/api.h"
#include "reverb/elements.h"
#include "reverb/modulated.h"
#include "simd/flush_subnormals.h"

// Indices into PlateTank::lengths.
enum PlateLength {
    LENGTH_DIFFUSER_1,
    LENGTH_DIFFUSER_2,
    LENGTH_DIFFUSER_3,
    LENGTH_DIFFUSER_4,
    LENGTH_TANK_AP_A,
    LENGTH_TANK_AP_B,
    LENGTH_DELAY_A1,
    LENGTH_DELAY_B1,
    LENGTH_DELAY_A2,
    LENGTH_DELAY_B2,
    LENGTH_MOD_AP_A,
    LENGTH_MOD_AP_B,
    PLATE_LENGTH_COUNT
};

struct PlateTank {
    int32_t lengths[PLATE_LENGTH_COUNT];
    SineTable sine;
    OnePole bandwidth;
    OnePole damping_a;
    OnePole damping_b;
    ShortAllpass diffusers[4];
    LongAllpass tank_ap_a;
    LongAllpass tank_ap_b;
    ModulatedAllpass mod_ap_a;
    ModulatedAllpass mod_ap_b;
    ShortDelay delay_a1;
    ShortDelay delay_b1;
    ShortDelay delay_a2;
    ShortDelay delay_b2;
    double decay_recip;       // 1 / the decay time in ms
    double decay_gain;        // from decay_recip; used while no signal drives the decay time
    float feedback_a;         // end of half A, times the gain, entering half B next sample
    float feedback_b;         // end of half B, entering half A next sample
    int16_t decay_connected;  // the decay inlet's connection count; nonzero: the signal rules
    double sample_rate;
    double ms_per_sample;
};

// The instance record of platetank~.
struct PlatetankInstance {
    SignalHeader header;
    PlateTank tank;
};

// The layout the host and the tests see: the offsets on a 64-bit target.
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// PlateTank holds records that are not standard-layout, so offsetof is only
// conditionally supported for it; GCC and Clang support it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(PlateTank, lengths) == 0 && offsetof(PlateTank, sine) == 48 &&
                  offsetof(PlateTank, bandwidth) == 64 && offsetof(PlateTank, damping_a) == 76 &&
                  offsetof(PlateTank, damping_b) == 88 && offsetof(PlateTank, diffusers) == 104 &&
                  offsetof(PlateTank, tank_ap_a) == 328 && offsetof(PlateTank, tank_ap_b) == 384 &&
                  offsetof(PlateTank, mod_ap_a) == 440 && offsetof(PlateTank, mod_ap_b) == 528 &&
                  offsetof(PlateTank, delay_a1) == 616 && offsetof(PlateTank, delay_b1) == 664 &&
                  offsetof(PlateTank, delay_a2) == 712 && offsetof(PlateTank, delay_b2) == 760 &&
                  offsetof(PlateTank, decay_recip) == 808 && offsetof(PlateTank, decay_gain) == 816 &&
                  offsetof(PlateTank, feedback_a) == 824 && offsetof(PlateTank, feedback_b) == 828 &&
                  offsetof(PlateTank, decay_connected) == 832 && offsetof(PlateTank, sample_rate) == 840 &&
                  offsetof(PlateTank, ms_per_sample) == 848 && sizeof(PlateTank) == 856,
              "PlateTank layout");
static_assert(offsetof(PlatetankInstance, header) == 0 && offsetof(PlatetankInstance, tank) == 48 &&
                  sizeof(PlatetankInstance) == 904,
              "PlatetankInstance layout");
#pragma GCC diagnostic pop
#endif

// Builds the network; false when the host ran out of memory, in which case
// the caller releases the tank (every buffer it did not get is null).
bool init(PlateTank *tank);
// Returns every buffer: the sine table, then the diffusers, the tank
// allpasses, the modulated allpasses and the delay lines, each group from
// its last element to its first. Safe on a partly built tank.
void release(PlateTank *tank);

// 1 / (sample_rate * 0.001).
double plate_ms_per_sample(double sample_rate);
// The stored decay gain from the decay time's reciprocal:
// 10 ^ (ms_per_sample * (decay_recip * -16416)), 10 ^ (-16416 / N) for a
// decay time of N samples.
double plate_decay_gain(double ms_per_sample, double decay_recip);
// The decay gain for one sample of the decay-time signal, `decay_ms`:
// 10 ^ ((ms_per_sample * -16416) / decay_ms). A decay time not greater than
// 0 (0, negative, not a number) would make the tank grow without bound or
// go silent for good; it keeps the gain `held_gain` of the sample before.
float plate_signal_gain(double ms_per_sample, float decay_ms, float held_gain);

// What the tank takes in for the input sample x. A NaN or an infinity would
// reach every buffer through the feedback and keep the instance putting out
// NaN for as long as it lives; it enters as 0 instead. Finite samples pass
// unchanged. The bits are kept unless every exponent bit is set (an
// infinity or a NaN), by a mask rather than a branch, so that the pass over
// a block vectorises.
inline float plate_input_sample(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    bits &= 0u - (uint32_t)((bits & 0x7f800000u) != 0x7f800000u);
    memcpy(&x, &bits, sizeof x);
    return x;
}

// The output mix of one sample from the outputs of six elements, summed
// left to right in double and rounded once. Each outlet takes its term of
// weight 1.2 from the other half.
inline float plate_left(double delay_a1, double tank_ap_a, double delay_a2, double delay_b1, double tank_ap_b,
                        double delay_b2) {
    return (float)(1.2 * delay_b1 - 0.6 * tank_ap_b + 0.6 * delay_b2 - 0.6 * delay_a1 - 0.6 * tank_ap_a -
                   0.6 * delay_a2);
}
inline float plate_right(double delay_a1, double tank_ap_a, double delay_a2, double delay_b1, double tank_ap_b,
                         double delay_b2) {
    return (float)(1.2 * delay_a1 - 0.6 * tank_ap_a + 0.6 * delay_a2 - 0.6 * delay_b1 - 0.6 * tank_ap_b -
                   0.6 * delay_b2);
}
inline float plate_left(float delay_a1, float tank_ap_a, float delay_a2, float delay_b1, float tank_ap_b,
                        float delay_b2) {
    return plate_left((double)delay_a1, (double)tank_ap_a, (double)delay_a2, (double)delay_b1, (double)tank_ap_b,
                      (double)delay_b2);
}
inline float plate_right(float delay_a1, float tank_ap_a, float delay_a2, float delay_b1, float tank_ap_b,
                         float delay_b2) {
    return plate_right((double)delay_a1, (double)tank_ap_a, (double)delay_a2, (double)delay_b1, (double)tank_ap_b,
                       (double)delay_b2);
}

// The longest run of samples that platetank_perform takes element by
// element: no longer than the shortest distance at which an element of the
// tank reads behind its own write (diffuser 2, 107 samples), so that within
// a run every element reads only what earlier runs wrote; and a multiple
// of eight, the width of the element-wise passes, so that a whole block
// (and a vector of a multiple of eight, block after block) leaves them no
// samples to take one by one.
constexpr int32_t PLATE_BLOCK = 104;

// Argument list: the instance, input, decay-time signal, left and right
// outputs, vector length. Runs with subnormal numbers flushed to zero and
// gives the caller's floating-point mode back.
intptr_t *platetank_perform(intptr_t *args);

// Whether every value the tank carries into the next vector is finite,
// after a vector of n samples: the recursions' memories, the loop ends, and
// every ring slot the vector wrote. A slot holds only what some vector
// wrote, so checking each vector's writes covers every ring, as long as a
// tank found carrying a non-finite value is cleared.
bool plate_carries_finite(const PlateTank *tank, int32_t n);
// Returns the tank to the state init gave it, keeping its settings (decay,
// sample rate, LFO rates): every ring zeroed and written from its first
// slot, the filters, the loop ends, the taps and the LFO phases at 0, as in
// a fresh instance whose dsp method ran with the same signals.
void plate_clear(PlateTank *tank);

// One vector of the network, however it is computed; returns whether the
// tank carries only finite values on, as plate_carries_finite tells.
typedef bool (*PlateVectorRoutine)(PlateTank *tank, const float *input, const float *decay_ms, float *left,
                                   float *right, int32_t n);

// The perform contract around a vector routine, shared by the plug-in's
// routine and the plain reference: nothing at all while disabled, and the
// vector run with subnormals flushed and the caller's mode given back.
// Finite input can still overflow inside the tank (samples near the float
// range, summed in the diffusers and the loop); a non-finite value carried
// on would keep the instance putting out NaN for as long as it lives, so a
// tank left carrying one is cleared and the next vector's output is
// finite again.
inline intptr_t *plate_perform(intptr_t *args, PlateVectorRoutine routine) {
    PlatetankInstance *instance = perform_arg<PlatetankInstance *>(args, 1);
    if (instance->header.disabled != 0) return args + 7;
    FpMode mode = flush_subnormals();
    const int32_t n = perform_arg<int32_t>(args, 6);
    if (!routine(&instance->tank, perform_arg<const float *>(args, 2), perform_arg<const float *>(args, 3),
                 perform_arg<float *>(args, 4), perform_arg<float *>(args, 5), n)) {
        plate_clear(&instance->tank);
    }
    restore_fp_mode(mode);
    return args + 7;
}
