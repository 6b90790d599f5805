// SPDX-License-Identifier: GPL-3.0-or-later
// The wet-signal stage after platetank~, on the host's side: the LV2
// plug-ins and msphost render run the class's outputs through it. The
// class's samples stay its own; the stage adds what a mix asks of a
// reverb:
//
//   wet of one tank (left, right), or of two (one per input side)
//     -> the image: width from mono through the class's own image and
//        wider, mono-safe (the right side's polarity turned), the level
//        that holds across decay times, all in one 2x2 (or 2x4) matrix
//     -> low cut and high cut (second-order Butterworth)
//     -> pre-delay (the wet later), or the dry later by the plate's
//        remaining lead, which the host hears as latency
//     -> out = gain * (mix * wet + (1 - mix) * dry)
//
// Formulas in double, every sample handed on or held in a buffer a float;
// the filters' memories are doubles (a float store in their recursion
// would add two conversions to it). Where a part is neutral it is skipped, so that
// at the neutral settings the outputs are the class's samples to the bit.
// init takes every buffer; process allocates nothing and calls nothing of
// the system.
#pragma once

#include <stdint.h>

namespace msp_wet {

// The plate's own first arrival: an impulse at the input reaches both
// outputs this many samples later, at every sample rate (the delay line
// its input passes before the first output tap).
constexpr int32_t plate_arrival = 4217;
// The longest pre-delay the stage holds, from the dry.
constexpr double longest_predelay_ms = 500.0;
// The width's range, in parts of the class's own image.
constexpr double widest = 3.0;
// The share of the far tank in each side of the true-stereo form.
constexpr double far_tank_share = 0.5;

struct WetSettings {
    // From the dry to the wet's first arrival; negative: the plate's own.
    double predelay_ms = -1.0;
    // A pre-delay below the plate's own arrival delays the dry by the
    // difference (wet_latency) instead of being held at the plate's own.
    bool before_arrival = false;
    double width = 1.0;  // 0 mono, 1 the class's own image, up to widest
    bool mono_safe = false;
    double low_cut_hz = 0.0;   // 0: off
    double high_cut_hz = 0.0;  // 0: off
    // A gain that holds the wet's level on pink noise across decay times,
    // and makes up what the filters take of it.
    bool auto_level = false;
    double decay_ms = 1000.0;  // what the automatic level follows
    double mix = 1.0;          // 0 the dry alone, 1 the wet alone
    double gain_db = 0.0;
    // The wet of two tanks, one per input side, combined so that each side
    // stays on its side; otherwise one tank.
    bool true_stereo = false;
};

// One second-order section for both sides at once.
struct WetFilter {
    bool on;
    double b0, b1, b2, a1, a2;
    double x1[2], x2[2], y1[2], y2[2];
};

// A float delay line per side for the whole of one block and its delay.
struct WetDelay {
    float *samples[2];
    int32_t length;
    int32_t at;  // where the next sample is written
    int32_t delay;
};

struct WetStage {
    double sample_rate;
    int32_t channels;  // 1 or 2 outlets
    int32_t block;     // the longest n that process takes
    WetSettings settings;
    // What process applies, derived by wet_set.
    bool image;           // the matrix is not the identity
    double matrix[2][4];  // each side from the tanks' outputs (A left, A right, B left, B right)
    WetDelay wet_delay, dry_delay;
    WetFilter low_cut, high_cut;
    double mix, gain;
    // The filtered wet before its pre-delay, and the dry, cleaned, for one
    // block.
    float *imaged[2];
    float *dry[2];
    void *storage;
    long storage_bytes;
};

using WetAllocate = void *(*)(void *context, long bytes);  // zeroed, or null
using WetFree = void (*)(void *context, void *block, long bytes);

// Takes the buffers for blocks of up to `block` samples at `sample_rate`
// (every pre-delay up to longest_predelay_ms) and sets the neutral
// settings. False, with nothing taken, when `allocate` fails or an argument
// is out of range (channels 1 or 2, block from 1).
bool wet_init(WetStage *stage, double sample_rate, int32_t channels, int32_t block, WetAllocate allocate,
              void *context);
void wet_release(WetStage *stage, WetFree release, void *context);

// Forgets what the stage has heard: delay lines and filter memories to 0.
void wet_clear(WetStage *stage);

// Takes every setting at once, each held to its range (a NaN takes its
// neutral value). Memories carry on: a changed filter keeps its state, a
// changed delay reads from where the line already is.
void wet_set(WetStage *stage, const WetSettings &settings);

// The samples by which the dry is delayed, for a pre-delay below the
// plate's own arrival: what a host must compensate.
int32_t wet_latency(const WetStage *stage);
// Whether the outputs are the class's samples as they come.
bool wet_is_neutral(const WetStage *stage);

// One block of n samples (n <= block). `tanks` holds channels outputs
// of the class (2 x channels with true_stereo: the left input's tank
// first); `dry[k]` is outlet k's dry input, null for silence; `out[k]`
// may be the same buffer as any dry input. Non-finite dry samples count
// as 0, as the class takes its input.
void wet_process(WetStage *stage, const float *const *tanks, const float *const *dry, float *const *out, int32_t n);

// The automatic level's gain in dB for a decay time: the inverse of the
// plate's steady-state power gain on pink noise, fitted.
double wet_auto_level_db(double decay_ms);

}  // namespace msp_wet
