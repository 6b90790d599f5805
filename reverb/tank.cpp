// SPDX-License-Identifier: GPL-3.0-or-later
#include "reverb/tank.h"

#include <math.h>
#include <string.h>

#include "reverb/decay_gain.h"
#include "simd/dispatch.h"

// Published by Dattorro (J. Audio Eng. Soc., 1997), in samples.
constexpr int32_t PLATE_LENGTHS[PLATE_LENGTH_COUNT] = {
    142,  107,  379,  277,   // diffusers 1 to 4
    1800, 2656,              // tank_ap_a, tank_ap_b
    4453, 4217, 3720, 3163,  // delay_a1, delay_b1, delay_a2, delay_b2
    672,  908,               // mod_ap_a, mod_ap_b
};

static const float BANDWIDTH_COEF = 0.9995f;
static const float DAMPING_COEF = 0.0005f;
static const float DIFFUSION_1 = 0.75f;
static const float DIFFUSION_2 = 0.625f;
static const float MOD_AP_GAIN = 0.7f;
static const float TANK_AP_GAIN = 0.5f;
constexpr float EXCURSION_A = 16.11f;
constexpr float EXCURSION_B = 15.87f;

// The decay time is the time in which the tank falls by 60 dB, a factor of
// 10^-3. Half B, the longer half, runs mod_ap_b, delay_b1, tank_ap_b and
// delay_b2, 10944 samples, and applies the gain twice on the way: once per
// 5472 samples. Over a decay time of N samples a sample circulating there
// meets the gain N / 5472 times, so a gain of 10^(-3 * 5472 / N) takes it
// down by 10^-3; plate_decay_gain and plate_signal_gain raise 10 to
// DECAY_EXPONENT / N.
constexpr double DECAY_EXPONENT = -3.0 *
                                  (PLATE_LENGTHS[LENGTH_MOD_AP_B] + PLATE_LENGTHS[LENGTH_DELAY_B1] +
                                   PLATE_LENGTHS[LENGTH_TANK_AP_B] + PLATE_LENGTHS[LENGTH_DELAY_B2]) /
                                  2;
static_assert(DECAY_EXPONENT == -16416.0, "the decay constant of the published lengths");

static void null_buffers(PlateTank *tank) {
    tank->sine.samples = nullptr;
    for (ShortAllpass &diffuser : tank->diffusers) diffuser.ring.buffer = nullptr;
    tank->tank_ap_a.ring.buffer = nullptr;
    tank->tank_ap_b.ring.buffer = nullptr;
    tank->mod_ap_a.ring.buffer = nullptr;
    tank->mod_ap_b.ring.buffer = nullptr;
    tank->delay_a1.ring.buffer = nullptr;
    tank->delay_b1.ring.buffer = nullptr;
    tank->delay_a2.ring.buffer = nullptr;
    tank->delay_b2.ring.buffer = nullptr;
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

// --------------------------------------------------- what a vector leaves
//
// A non-finite value in a ring can only have been written by some vector,
// so it is enough to check, after each vector, the slots it wrote and the
// few values carried in the record. Of the slots: every allpass store, and
// only part of the delay lines. Each delay line takes the outputs y of an
// allpass (delay_a1 and delay_b1 the modulated allpasses', delay_a2 and
// delay_b2 the tank allpasses'), and in the same sample that allpass stores
// x + g y or x - g y, which is not finite when y is not (an infinity, less
// or plus a multiple of itself, or a NaN). So a delay line's slot holds a
// non-finite value only if the allpass's slot of the same sample does,
// while that slot lies within the allpass's ring; only the line's slots
// written longer ago than that, in a vector longer than the allpass's
// ring, are checked themselves.

// Finiteness gathered over many runs of floats in the lanes of
// FiniteLanes, kept apart until all runs are taken.
static MSP_INLINE void take(FiniteLanes *lanes, const float *values, int32_t count) {
    int32_t i = 0;
    for (; count - i >= 8; i += 8) {
        for (int32_t k = 0; k < 8; ++k) note_finite(lanes, k, values[i + k]);
    }
    for (; i < count; ++i) note_finite(lanes, 0, values[i]);
}

// The values carried in the record: the recursions' memories and the loop
// ends.
static MSP_INLINE void take_carried(FiniteLanes *lanes, const PlateTank *tank) {
    const float carried[] = {tank->bandwidth.last_out, tank->damping_a.last_out, tank->damping_b.last_out,
                             tank->feedback_a,         tank->feedback_b,         tank->mod_ap_a.last_tap,
                             tank->mod_ap_b.last_tap,  tank->mod_ap_a.last_lfo,  tank->mod_ap_b.last_lfo};
    take(lanes, carried, (int32_t)(sizeof carried / sizeof carried[0]));
}

// The slots from `newest` to `oldest` samples behind the slot a ring
// writes next (ring_written).
static MSP_INLINE void take_written(FiniteLanes *lanes, const Ring *ring, int32_t newest, int32_t oldest) {
    ring_written(ring, newest, oldest,
                 [&](const float *slots, int32_t count) MSP_INLINE_LAMBDA { take(lanes, slots, count); });
}

static MSP_INLINE bool carries_finite(const PlateTank *tank, int32_t n) {
    FiniteLanes lanes = {{0, 0, 0, 0, 0, 0, 0, 0}};
    take_carried(&lanes, tank);
    for (const ShortAllpass &diffuser : tank->diffusers) take_written(&lanes, &diffuser.ring, 1, n);
    const struct {
        const Ring *allpass;
        const Ring *line;
    } halves[] = {{&tank->mod_ap_a.ring, &tank->delay_a1.ring},
                  {&tank->mod_ap_b.ring, &tank->delay_b1.ring},
                  {&tank->tank_ap_a.ring, &tank->delay_a2.ring},
                  {&tank->tank_ap_b.ring, &tank->delay_b2.ring}};
    for (const auto &half : halves) {
        take_written(&lanes, half.allpass, 1, n);
        take_written(&lanes, half.line, half.allpass->capacity + 1, n);
    }
    return all_finite(&lanes);
}

static bool carries_finite_baseline(const PlateTank *tank, int32_t n) {
    return carries_finite(tank, n);
}

MSP_WIDE_REGION_BEGIN
static bool carries_finite_wide(const PlateTank *tank, int32_t n) {
    return carries_finite(tank, n);
}
MSP_WIDE_REGION_END

bool plate_carries_finite(const PlateTank *tank, int32_t n) {
    return wide_available() ? carries_finite_wide(tank, n) : carries_finite_baseline(tank, n);
}

static void clear_modulated(ModulatedAllpass *allpass) {
    clear(&allpass->ring);
    allpass->write_index = 0;
    allpass->lfo_phase = 0.0f;
    allpass->last_lfo = 0.0f;
    allpass->last_tap = 0.0f;
}

void plate_clear(PlateTank *tank) {
    tank->bandwidth.last_out = 0.0f;
    tank->damping_a.last_out = 0.0f;
    tank->damping_b.last_out = 0.0f;
    for (ShortAllpass &diffuser : tank->diffusers) clear(&diffuser.ring);
    clear(&tank->tank_ap_a.ring);
    clear(&tank->tank_ap_b.ring);
    clear_modulated(&tank->mod_ap_a);
    clear_modulated(&tank->mod_ap_b);
    clear(&tank->delay_a1.ring);
    clear(&tank->delay_b1.ring);
    clear(&tank->delay_a2.ring);
    clear(&tank->delay_b2.ring);
    tank->feedback_a = 0.0f;
    tank->feedback_b = 0.0f;
}

double plate_ms_per_sample(double sample_rate) {
    return 1.0 / (sample_rate * 0.001);
}

double plate_decay_gain(double ms_per_sample, double decay_recip) {
    return pow(10.0, ms_per_sample * (decay_recip * DECAY_EXPONENT));
}

float plate_signal_gain(double ms_per_sample, float decay_ms, float held_gain) {
    if (!(decay_ms > 0.0f)) return held_gain;
    return (float)pow(10.0, (ms_per_sample * DECAY_EXPONENT) / (double)decay_ms);
}

// ------------------------------------------------------- block processing
//
// platetank_perform runs the network element by element over blocks of at
// most PLATE_BLOCK samples, with the same arithmetic in the same order for
// every sample as one step of the whole network at a time. This holds
// because every element reads its ring at least PLATE_BLOCK samples behind
// the slot it writes: within a block nothing is read that the block writes,
// so each element's reads for the whole block can come before its writes.
// The loop ends that cross from one half into the other are gains times the
// outputs of delay_a2 and delay_b2, and those lines reach back thousands of
// samples: all of a block's loop ends are known before the block runs.
//
// What stays a recursion from one sample to the next (the three one-pole
// filters, the LFO phases and the interpolated reads that feed back their
// own result) runs in one loop, the independent recursions side by side;
// everything else is element-wise and vectorises.

// The modulated allpasses' LFO values lie within the sine's range, give or
// take what the interpolation's feedback adds, as long as the LFO moves by
// less than a table point or so per sample; only at sample rates of a few
// hertz do they swing wider. A block whose LFO values all have a magnitude
// below CALM_LFO ("calm") reads each modulated allpass at least
// length - CALM_LFO * excursion - 1 behind its write, and wraps the read
// position at most once each way.
constexpr float CALM_LFO = 2.0f;
static_assert(CALM_LFO * EXCURSION_A < 1000 - PLATE_LENGTHS[LENGTH_MOD_AP_A] &&
                  CALM_LFO * EXCURSION_B < 1000 - PLATE_LENGTHS[LENGTH_MOD_AP_B],
              "a calm LFO could carry the position past a single wrap");

// How far behind its write each element of the tank reads, at the least,
// the modulated allpasses in a calm block.
constexpr int32_t plate_shortest_reach() {
    int32_t shortest = PLATE_LENGTHS[0];
    for (int k = 0; k < PLATE_LENGTH_COUNT; ++k) {
        if (k != LENGTH_MOD_AP_A && k != LENGTH_MOD_AP_B && PLATE_LENGTHS[k] < shortest) {
            shortest = PLATE_LENGTHS[k];
        }
    }
    const int32_t swept[] = {PLATE_LENGTHS[LENGTH_MOD_AP_A] - (int32_t)(CALM_LFO * EXCURSION_A) - 2,
                             PLATE_LENGTHS[LENGTH_MOD_AP_B] - (int32_t)(CALM_LFO * EXCURSION_B) - 2};
    for (int32_t reach : swept) {
        if (reach < shortest) shortest = reach;
    }
    return shortest;
}
static_assert(PLATE_BLOCK <= plate_shortest_reach(), "a block would read what it writes");
// A block reads a delay line's outputs where they lie while it writes the
// line's inputs: the two runs of slots must not meet, from either side.
static_assert(PLATE_LENGTHS[LENGTH_DELAY_A1] <= SHORT_DELAY_CAPACITY - PLATE_BLOCK &&
                  PLATE_LENGTHS[LENGTH_DELAY_B1] <= SHORT_DELAY_CAPACITY - PLATE_BLOCK &&
                  PLATE_LENGTHS[LENGTH_DELAY_A2] <= SHORT_DELAY_CAPACITY - PLATE_BLOCK &&
                  PLATE_LENGTHS[LENGTH_DELAY_B2] <= SHORT_DELAY_CAPACITY - PLATE_BLOCK,
              "a block's outputs of a delay line would meet its inputs");

static MSP_INLINE int32_t calm_range(const float *__restrict lfo_a, const float *__restrict lfo_b, int32_t from,
                                     int32_t count) {
    int32_t wild = 0;
    for (int32_t step = 0; step < count; ++step) {
        const int32_t i = from + step;
        wild |= !(__builtin_fabsf(lfo_a[i]) < CALM_LFO) | !(__builtin_fabsf(lfo_b[i]) < CALM_LFO);
    }
    return !wild;
}

static MSP_INLINE void input_range(const float *__restrict input, double *__restrict input_wide, int32_t from,
                                   int32_t count) {
    // Counted from 0, so that a count known to the compiler is the loop's.
    for (int32_t step = 0; step < count; ++step) {
        input_wide[from + step] = (double)plate_input_sample(input[from + step]);
    }
}

// The interpolation points of one block's taps of a modulated allpass.
struct TapPoints {
    alignas(32) int32_t k[PLATE_BLOCK];
    alignas(32) int32_t j[PLATE_BLOCK];
    alignas(32) double f[PLATE_BLOCK];
};

// A sum or product of two floats, formed in double and rounded to float
// once, is the float sum or product: double carries more than twice the
// float precision and two bits more, so its rounding never moves the
// float's (and a result that overflows or is flushed does so either way).
// The two element-wise passes that form one such operation per output run
// in float, at twice the width and with no conversions.
//
// Each half's input, which its modulated allpass takes: the diffused
// signal and the other half's loop end.
static MSP_INLINE void loop_input_range(const float *__restrict diffused, const float *__restrict loop_end_a,
                                        const float *__restrict loop_end_b, float *__restrict mod_ap_a_in,
                                        float *__restrict mod_ap_b_in, int32_t from, int32_t count) {
    for (int32_t i = from; i < from + count; ++i) {
        mod_ap_a_in[i] = diffused[i] + loop_end_b[i];
        mod_ap_b_in[i] = diffused[i] + loop_end_a[i];
    }
}

// The decay gain on both halves, a g and g b: after the damping filters
// and at the loop ends (after delay_a2 and delay_b2), in the same operand
// order.
static MSP_INLINE void gain_range(const float *__restrict a, const float *__restrict b, const float *__restrict gains,
                                  float *__restrict a_gained, float *__restrict b_gained, int32_t from, int32_t count) {
    for (int32_t i = from; i < from + count; ++i) {
        a_gained[i] = a[i] * gains[i];
        b_gained[i] = gains[i] * b[i];
    }
}

// The outputs of delay_a1 and delay_b1 come widened, by the pass that
// widened them for the damping filters too.
static MSP_INLINE void mix_range(const double *__restrict delay_a1_out, const float *__restrict tank_ap_a_out,
                                 const float *__restrict delay_a2_out, const double *__restrict delay_b1_out,
                                 const float *__restrict tank_ap_b_out, const float *__restrict delay_b2_out,
                                 float *__restrict left, float *__restrict right, int32_t from, int32_t count) {
    for (int32_t i = from; i < from + count; ++i) {
        const double tank_ap_a = (double)tank_ap_a_out[i], tank_ap_b = (double)tank_ap_b_out[i];
        const double delay_a2 = (double)delay_a2_out[i], delay_b2 = (double)delay_b2_out[i];
        left[i] = plate_left(delay_a1_out[i], tank_ap_a, delay_a2, delay_b1_out[i], tank_ap_b, delay_b2);
        right[i] = plate_right(delay_a1_out[i], tank_ap_a, delay_a2, delay_b1_out[i], tank_ap_b, delay_b2);
    }
}

// The two delay outputs that both the damping filters and the mix take,
// widened once for both.
static MSP_INLINE void widen_pair_range(const float *__restrict a, const float *__restrict b, double *__restrict a_wide,
                                        double *__restrict b_wide, int32_t from, int32_t count) {
    for (int32_t i = from; i < from + count; ++i) {
        a_wide[i] = (double)a[i];
        b_wide[i] = (double)b[i];
    }
}

// The signals of one half over a block, element output by element output
// in the order of its network, but for those that lie in its delay lines
// (HalfRings).
struct HalfSignals {
    // The modulated allpass's input: the diffused signal and the other
    // half's loop end.
    alignas(32) float mod_ap_in[PLATE_BLOCK];
    // Its LFO: the phases, the table points and fractions, the values.
    alignas(32) float lfo_phase[PLATE_BLOCK];
    alignas(32) int32_t lfo_k[PLATE_BLOCK];
    alignas(32) int32_t lfo_j[PLATE_BLOCK];
    alignas(32) double lfo_f[PLATE_BLOCK];
    alignas(32) float lfo[PLATE_BLOCK];
    // Its taps: where they read, and what they read, widened.
    TapPoints tap_points;
    alignas(32) double tap[PLATE_BLOCK];
    // Delay 1's outputs, widened; the damping filter's outputs; those
    // times the decay gain, which the tank allpass takes.
    alignas(32) double delay_1_out_wide[PLATE_BLOCK];
    alignas(32) float damping_out[PLATE_BLOCK];
    alignas(32) float gain_1_out[PLATE_BLOCK];
    // Delay 2's outputs times the decay gain: the loop end. Entry i is the
    // one that enters the other half at sample i.
    alignas(32) float loop_end[PLATE_BLOCK + 1];
};

// The signals of one block. Kept in one record so that every array is at a
// fixed offset from the same base.
struct BlockSignals {
    // The input, widened; the diffusers' chain, widened, in two arrays
    // taken in turn (the bandwidth filter's output and diffuser 2's in
    // one, diffuser 1's and 3's in the other); the last diffuser's output
    // as floats.
    alignas(32) double input_wide[PLATE_BLOCK];
    alignas(32) double chain_wide[PLATE_BLOCK];
    alignas(32) double chain_other_wide[PLATE_BLOCK];
    alignas(32) float diffused[PLATE_BLOCK];
    HalfSignals a, b;
    int32_t calm;  // whether the taps were read
};

// Where one half's block lies in its delay lines, which it reads and writes
// in place: delay 1 takes the modulated allpass's outputs and delay 2 the
// tank allpass's.
struct HalfRings {
    const float *delay_1_out;
    float *mod_ap_out;  // delay 1's inputs
    const float *delay_2_out;
    float *tank_ap_out;  // delay 2's inputs
};

static MSP_INLINE HalfRings half_rings(const ShortDelay *delay_1, const ShortDelay *delay_2) {
    return {delay_outputs(delay_1), delay_inputs(delay_1), delay_outputs(delay_2), delay_inputs(delay_2)};
}

// What stays a recursion from one sample to the next runs as a pipeline
// over groups of PLATE_GROUP samples, so that the recursions of different
// groups overlap: the LFOs of one group run beside the taps and the three
// filters of the group before it, whose tap points were computed from its
// LFO values in between, element-wise. Each recursion on its own is a
// chain of dependent operations many cycles long; side by side they fill
// the machine. Ahead of the LFOs run their phases (two groups ahead, so
// that their table points, element-wise, read phases stored a group
// before).
//
// The taps need the block to be calm; as each group's LFO values arrive
// its calm is checked before its tap points, and the first group that is
// not calm stops the taps. Such a block takes modulated_steps from the
// LFO values, from the taps' state at its start.
constexpr int32_t PLATE_GROUP = 8;

static MSP_INLINE int32_t group_count(int32_t group, int32_t n) {
    int32_t rest = n - group * PLATE_GROUP;
    return rest < PLATE_GROUP ? rest : PLATE_GROUP;
}

// Calls range(from, count) for the samples of one group: a whole group as
// a loop of fixed count, which the compiler vectorises.
template <typename Range>
static MSP_INLINE void in_group(int32_t group, int32_t n, Range range) {
    const int32_t from = group * PLATE_GROUP, count = group_count(group, n);
    if (count == PLATE_GROUP) {
        range(from, PLATE_GROUP);
    } else {
        range(from, count);
    }
}

template <typename Products>
static MSP_INLINE void plate_recursions(PlateTank *tank, const float *input, BlockSignals *s, int32_t n) {
    WideOnePole bandwidth = widened(&tank->bandwidth);
    WideOnePole damping_a = widened(&tank->damping_a);
    WideOnePole damping_b = widened(&tank->damping_b);
    TapState state_a = tap_state(&tank->mod_ap_a);
    TapState state_b = tap_state(&tank->mod_ap_b);
    const double first_tap_a = state_a.last_tap;
    const double first_tap_b = state_b.last_tap;
    const float *ring_a = tank->mod_ap_a.ring.buffer;
    const float *ring_b = tank->mod_ap_b.ring.buffer;
    int32_t calm = 1;

    in_vector_parts(
        n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA { input_range(input, s->input_wide, from, count); });
    auto phases = [&](int32_t group) MSP_INLINE_LAMBDA {
        in_group(group, n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
            state_a.lfo_phase = lfo_phases(&tank->mod_ap_a, state_a.lfo_phase, s->a.lfo_phase, from, count);
            state_b.lfo_phase = lfo_phases(&tank->mod_ap_b, state_b.lfo_phase, s->b.lfo_phase, from, count);
        });
    };
    auto lfo_points = [&](int32_t group) MSP_INLINE_LAMBDA {
        in_group(group, n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
            lfo_points_range(s->a.lfo_phase, s->a.lfo_k, s->a.lfo_j, s->a.lfo_f, from, count);
            lfo_points_range(s->b.lfo_phase, s->b.lfo_k, s->b.lfo_j, s->b.lfo_f, from, count);
        });
    };
    auto lfo_step = [&](int32_t i) MSP_INLINE_LAMBDA {
        const float a = lfo_value(s->a.lfo_k[i], s->a.lfo_j[i], s->a.lfo_f[i], state_a.last_lfo);
        const float b = lfo_value(s->b.lfo_k[i], s->b.lfo_j[i], s->b.lfo_f[i], state_b.last_lfo);
        state_a.last_lfo = (double)a;
        state_b.last_lfo = (double)b;
        s->a.lfo[i] = a;
        s->b.lfo[i] = b;
    };
    auto tap_step = [&](int32_t i) MSP_INLINE_LAMBDA {
        step_bandwidth<Products>(&bandwidth, s->input_wide[i]);
        s->chain_wide[i] = bandwidth.last_out;
        if (calm) {
            const TapPoints &a = s->a.tap_points, &b = s->b.tap_points;
            s->a.tap[i] = tap_at(ring_a, a.k[i], a.j[i], a.f[i], &state_a.last_tap);
            s->b.tap[i] = tap_at(ring_b, b.k[i], b.j[i], b.f[i], &state_b.last_tap);
        }
        s->a.damping_out[i] = step_damping<Products>(&damping_a, s->a.delay_1_out_wide[i]);
        s->b.damping_out[i] = step_damping<Products>(&damping_b, s->b.delay_1_out_wide[i]);
    };
    auto count_of = [&](int32_t group)
                        MSP_INLINE_LAMBDA { return group >= 0 && group * PLATE_GROUP < n ? group_count(group, n) : 0; };

    // Group by group: the phases of group g + 2; the LFO values of group g
    // and the taps of group g - 1 step side by side; then, element-wise, the
    // table points of group g + 1 and the tap points of group g.
    const int32_t groups = (n + PLATE_GROUP - 1) / PLATE_GROUP;
    phases(0);
    if (count_of(1) > 0) phases(1);
    lfo_points(0);
    for (int32_t g = 0; g < groups + 1; ++g) {
        const int32_t lfo_count = count_of(g), tap_count = count_of(g - 1);
        const int32_t lfo_from = g * PLATE_GROUP, tap_from = (g - 1) * PLATE_GROUP;
        if (count_of(g + 2) > 0) phases(g + 2);
        for (int32_t k = 0; k < PLATE_GROUP; ++k) {
            if (k < lfo_count) lfo_step(lfo_from + k);
            if (k < tap_count) tap_step(tap_from + k);
        }
        if (count_of(g + 1) > 0) lfo_points(g + 1);
        if (count_of(g) > 0 && calm) {
            in_group(g, n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
                calm = calm_range(s->a.lfo, s->b.lfo, from, count);
            });
        }
        if (count_of(g) > 0 && calm) {
            const int32_t write_a = state_a.write_index, write_b = state_b.write_index;
            in_group(g, n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
                TapPoints &a = s->a.tap_points, &b = s->b.tap_points;
                tap_points_range<Products>(&tank->mod_ap_a, write_a, s->a.lfo, a.k, a.j, a.f, from, count);
                tap_points_range<Products>(&tank->mod_ap_b, write_b, s->b.lfo, b.k, b.j, b.f, from, count);
            });
        }
    }
    if (!calm) {
        state_a.last_tap = first_tap_a;
        state_b.last_tap = first_tap_b;
    }
    s->calm = calm;

    tank->bandwidth.last_out = (float)bandwidth.last_out;
    tank->damping_a.last_out = (float)damping_a.last_out;
    tank->damping_b.last_out = (float)damping_b.last_out;
    keep_tap_state(&tank->mod_ap_a, state_a);
    keep_tap_state(&tank->mod_ap_b, state_b);
}

// The longest block from here on, up to `n` samples, that takes every delay
// line in one run (delay_run): no line's reads or writes wrap within it.
// The lines are longer than a block many times over, so a block ends early
// only once in thousands of samples.
static MSP_INLINE int32_t block_length(const PlateTank *tank, int32_t n) {
    n = n < PLATE_BLOCK ? n : PLATE_BLOCK;
    n = delay_run(&tank->delay_a1, n);
    n = delay_run(&tank->delay_b1, n);
    n = delay_run(&tank->delay_a2, n);
    return delay_run(&tank->delay_b2, n);
}

// One block of n <= PLATE_BLOCK samples, within one run of every delay
// line, with the gain of each sample. The delay lines' outputs are read
// and their inputs written where they lie in the rings.
template <typename Products>
static MSP_INLINE void plate_block(PlateTank *tank, const float *input, const float *gains, float *left, float *right,
                                   FiniteLanes *lanes, int32_t n) {
    BlockSignals s;

    const HalfRings a = half_rings(&tank->delay_a1, &tank->delay_a2);
    const HalfRings b = half_rings(&tank->delay_b1, &tank->delay_b2);

    in_vector_parts(n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
        widen_pair_range(a.delay_1_out, b.delay_1_out, s.a.delay_1_out_wide, s.b.delay_1_out_wide, from, count);
    });
    plate_recursions<Products>(tank, input, &s, n);

    allpass_block<Products>(&tank->diffusers[0], s.chain_wide, s.chain_other_wide, lanes, n);
    allpass_block<Products>(&tank->diffusers[1], s.chain_other_wide, s.chain_wide, lanes, n);
    allpass_block<Products>(&tank->diffusers[2], s.chain_wide, s.chain_other_wide, lanes, n);
    allpass_block<Products>(&tank->diffusers[3], s.chain_other_wide, s.diffused, lanes, n);

    s.a.loop_end[0] = tank->feedback_a;
    s.b.loop_end[0] = tank->feedback_b;
    in_vector_parts(n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
        gain_range(a.delay_2_out, b.delay_2_out, gains, s.a.loop_end + 1, s.b.loop_end + 1, from, count);
    });
    in_vector_parts(n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
        loop_input_range(s.diffused, s.a.loop_end, s.b.loop_end, s.a.mod_ap_in, s.b.mod_ap_in, from, count);
    });
    tank->feedback_a = s.a.loop_end[n];
    tank->feedback_b = s.b.loop_end[n];

    if (s.calm) {
        modulated_block<Products>(&tank->mod_ap_a, s.a.mod_ap_in, s.a.tap, a.mod_ap_out, lanes, n);
        modulated_block<Products>(&tank->mod_ap_b, s.b.mod_ap_in, s.b.tap, b.mod_ap_out, lanes, n);
    } else {
        modulated_steps(&tank->mod_ap_a, s.a.lfo, s.a.mod_ap_in, a.mod_ap_out, lanes, n);
        modulated_steps(&tank->mod_ap_b, s.b.lfo, s.b.mod_ap_in, b.mod_ap_out, lanes, n);
    }
    delay_advance(&tank->delay_a1, n);
    delay_advance(&tank->delay_b1, n);
    in_vector_parts(n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
        gain_range(s.a.damping_out, s.b.damping_out, gains, s.a.gain_1_out, s.b.gain_1_out, from, count);
    });
    allpass_block<Products>(&tank->tank_ap_a, s.a.gain_1_out, a.tank_ap_out, lanes, n);
    allpass_block<Products>(&tank->tank_ap_b, s.b.gain_1_out, b.tank_ap_out, lanes, n);
    delay_advance(&tank->delay_a2, n);
    delay_advance(&tank->delay_b2, n);

    in_vector_parts(n, [&](int32_t from, int32_t count) MSP_INLINE_LAMBDA {
        mix_range(s.a.delay_1_out_wide, a.tank_ap_out, a.delay_2_out, s.b.delay_1_out_wide, b.tank_ap_out,
                  b.delay_2_out, left, right, from, count);
    });
}

// One vector. The stored gain is taken once per vector; a decay-time signal
// sets the gain of each sample, plate_signal_gain's to the bit, computed
// only where the value changed (a repeated value gives the same gain
// again). Returns whether every value the tank carries on is finite,
// gathered as the values are stored: every allpass store of the vector
// (which covers the delay lines, as plate_carries_finite sets out) and
// then the values carried in the record.
template <typename Products>
static MSP_INLINE bool plate_vector(PlateTank *tank, const float *input, const float *decay_ms, float *left,
                                    float *right, int32_t n) {
    FiniteLanes lanes = {{0, 0, 0, 0, 0, 0, 0, 0}};
    float gain = (float)tank->decay_gain;
    float last_decay_ms = NAN;  // equal to no sample
    const DecayGainForm form =
        tank->decay_connected != 0 ? decay_gain_form(tank->ms_per_sample * DECAY_EXPONENT) : DecayGainForm{0.0, NAN};
    for (int32_t start = 0, count; start < n; start += count) {
        count = block_length(tank, n - start);
        alignas(32) float gains[PLATE_BLOCK];
        if (tank->decay_connected != 0) {
            signal_gains(form, decay_ms + start, count, &last_decay_ms, &gain, gains);
        } else {
            in_vector_parts(count,
                            [&](int32_t from, int32_t part) MSP_INLINE_LAMBDA { fill_range(gain, gains, from, part); });
        }
        plate_block<Products>(tank, input + start, gains, left + start, right + start, &lanes, count);
    }
    take_carried(&lanes, tank);
    return all_finite(&lanes);
}

static bool plate_vector_baseline(PlateTank *tank, const float *input, const float *decay_ms, float *left, float *right,
                                  int32_t n) {
    return plate_vector<BaselineProducts>(tank, input, decay_ms, left, right, n);
}

MSP_WIDE_REGION_BEGIN
// The same code in the wide copy, which converts and computes four doubles
// at a time where the baseline copy does two, and fuses each product of
// two floats with the sum it enters.
static bool plate_vector_wide(PlateTank *tank, const float *input, const float *decay_ms, float *left, float *right,
                              int32_t n) {
    return plate_vector<WideProducts>(tank, input, decay_ms, left, right, n);
}
MSP_WIDE_REGION_END

intptr_t *platetank_perform(intptr_t *args) {
    return plate_perform(args, wide_available() ? plate_vector_wide : plate_vector_baseline);
}
