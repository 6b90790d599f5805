// SPDX-License-Identifier: GPL-3.0-or-later
#include "wet/wet_stage.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "simd/flush_subnormals.h"

namespace msp_wet {
namespace {

// The correlation of the class's left and right outputs on pink noise at
// its default decay (-0.755 measured; -0.44 to -0.75 over 0.1 to 60 s):
// the width keeps the power of the pair as it was for a pair so
// correlated.
constexpr double own_correlation = -0.75;
// The plate's steady-state power gain on pink noise, in dB, against
// log10 of the decay time in s: a logistic curve through the measured
// +1.3 dB at 0.1 s, +1.1 at 0.5, +1.7 at 1, +3.2 at 2, +6.1 at 5, +8.1 at
// 10, +9.7 at 20 and +11.3 at 60 (within 0.25 dB of each).
constexpr double level_floor_db = 1.02, level_rise_db = 10.4, level_middle = 0.74, level_spread = 0.31;
constexpr double shortest_level_decay_ms = 100.0, longest_level_decay_ms = 60000.0;
// The automatic level puts the wet this far under the dry on pink noise,
// so that the reverb of a drum hit peaks no higher than the hit itself at
// the shortest decays (their transients are the most concentrated).
constexpr double level_headroom_db = 1.5;
// Where a filter's corner lies at most, as a share of the sample rate.
constexpr double highest_corner = 0.45;

double held(double value, double low, double high, double neutral) {
    if (isnan(value)) return neutral;
    return value < low ? low : value > high ? high : value;
}

// Second-order Butterworth (Q = 1/sqrt 2), by the bilinear transform with
// the corner prewarped; memories kept across a change of corner.
void set_filter(WetFilter *filter, double corner_hz, double sample_rate, bool high_pass) {
    const bool on = corner_hz > 0.0;
    if (!on) {
        memset(filter, 0, sizeof *filter);
        return;
    }
    const double corner = corner_hz < highest_corner * sample_rate ? corner_hz : highest_corner * sample_rate;
    const double w = 2.0 * M_PI * corner / sample_rate;
    const double c = cos(w), alpha = sin(w) / (2.0 * M_SQRT1_2);
    const double a0 = 1.0 + alpha;
    const double edge = (high_pass ? 1.0 + c : 1.0 - c) / 2.0;
    filter->on = true;
    filter->b0 = edge / a0;
    filter->b1 = (high_pass ? -2.0 : 2.0) * edge / a0;
    filter->b2 = edge / a0;
    filter->a1 = -2.0 * c / a0;
    filter->a2 = (1.0 - alpha) / a0;
}

// The share of pink noise's power (equal power per octave, 20 Hz to
// 20 kHz) that the two filters pass, by their Butterworth magnitudes at
// points a twelfth of an octave apart.
double pink_share(double low_cut_hz, double high_cut_hz) {
    constexpr int points = 121;
    double sum = 0.0;
    for (int k = 0; k < points; ++k) {
        const double f = 20.0 * pow(1000.0, k / (points - 1.0));
        double passed = 1.0;
        if (low_cut_hz > 0.0) passed /= 1.0 + pow(low_cut_hz / f, 4.0);
        if (high_cut_hz > 0.0) passed /= 1.0 + pow(f / high_cut_hz, 4.0);
        sum += passed;
    }
    return sum / points;
}

int32_t samples_of(double ms, double sample_rate) {
    return static_cast<int32_t>(llround(ms * sample_rate * 0.001));
}

// n samples into the line through `write(k, ring, offset, count)`, then n
// from `delay` samples before handed to `read(k, ring, offset, count)`,
// each in at most two pieces where the ring wraps, so that neither end
// needs a copy of its own.
template <typename Write, typename Read>
void pass_delay(WetDelay *line, int channels, int32_t n, Write write, Read read) {
    const int32_t length = line->length;
    int32_t from = line->at - line->delay;
    if (from < 0) from += length;
    const int32_t first = n < length - line->at ? n : length - line->at;
    const int32_t first_read = n < length - from ? n : length - from;
    for (int k = 0; k < channels; ++k) {
        float *ring = line->samples[k];
        write(k, ring + line->at, 0, first);
        write(k, ring, first, n - first);
        read(k, ring + from, 0, first_read);
        read(k, ring, first_read, n - first_read);
    }
    line->at += n;
    if (line->at >= length) line->at -= length;
}

// Both sides in the two lanes of one register.
typedef double Doubles2 __attribute__((vector_size(16)));

struct Lanes {
    Doubles2 b0, b1, b2, a1, a2, x1, x2, y1, y2;
};

Lanes load(const WetFilter &f) {
    Lanes l;
    l.b0 = Doubles2{f.b0, f.b0};
    l.b1 = Doubles2{f.b1, f.b1};
    l.b2 = Doubles2{f.b2, f.b2};
    l.a1 = Doubles2{f.a1, f.a1};
    l.a2 = Doubles2{f.a2, f.a2};
    l.x1 = Doubles2{f.x1[0], f.x1[1]};
    l.x2 = Doubles2{f.x2[0], f.x2[1]};
    l.y1 = Doubles2{f.y1[0], f.y1[1]};
    l.y2 = Doubles2{f.y2[0], f.y2[1]};
    return l;
}

void store(WetFilter *f, const Lanes &l) {
    for (int k = 0; k < 2; ++k) {
        f->x1[k] = l.x1[k];
        f->x2[k] = l.x2[k];
        f->y1[k] = l.y1[k];
        f->y2[k] = l.y2[k];
    }
}

// The previous output's term last, so that the recursion waits for one
// product and one difference per sample.
inline __attribute__((always_inline)) Doubles2 step(Lanes &f, Doubles2 x) {
    const Doubles2 y = f.b0 * x + f.b1 * f.x1 + f.b2 * f.x2 - f.a2 * f.y2 - f.a1 * f.y1;
    f.x2 = f.x1;
    f.x1 = x;
    f.y2 = f.y1;
    f.y1 = y;
    return y;
}

// What follows the filters in the same pass: the wet alone, the dry alone
// or the two mixed, and the gain (the neutral mix where a pre-delay comes
// between).
struct MixPass {
    const float *dry[2];  // null: the wet alone
    double wet_share, dry_share, gain;
    bool dry_only;
};

MixPass mix_pass(const WetStage *s, bool now) {
    const int right = s->channels == 2 ? 1 : 0;
    MixPass pass = {{nullptr, nullptr}, 1.0, 0.0, 1.0, false};
    if (!now) return pass;
    pass.gain = s->gain;
    if (s->mix != 1.0) {
        pass.dry[0] = s->dry[0];
        pass.dry[1] = s->dry[right];
        pass.wet_share = s->mix;
        pass.dry_share = 1.0 - s->mix;
        pass.dry_only = s->mix == 0.0;
    }
    return pass;
}

// The image, the filters and the mix, from the tanks' outputs into `to`,
// both sides in lanes, one copy of the loop for each combination of the
// parts, so that none tests a setting per sample. At either end of the mix
// the one signal is taken alone, so that the dry comes out to the bit (0 *
// wet could be NaN, and -0 + 0 is +0). Only the filters flush subnormal
// numbers to zero: their recursion would otherwise decay into them.
enum MixKind { wet_alone, wet_and_dry, dry_alone };

template <bool four, bool low_on, bool high_on, MixKind kind>
void image_filter_mix_loop(WetStage *s, const float *const *tanks, float *const *to, int32_t n, const MixPass &pass) {
    Lanes low = load(s->low_cut), high = load(s->high_cut);
    const int right = s->channels == 2 ? 1 : 0;
    const double(&m)[2][4] = s->matrix;
    const Doubles2 m0 = {m[0][0], m[1][0]}, m1 = {m[0][1], m[1][1]}, m2 = {m[0][2], m[1][2]}, m3 = {m[0][3], m[1][3]};
    const Doubles2 wet_share = {pass.wet_share, pass.wet_share}, dry_share = {pass.dry_share, pass.dry_share},
                   gain = {pass.gain, pass.gain};
    const float *a_left = tanks[0], *a_right = tanks[right];
    const float *b_left = four ? tanks[2] : tanks[0], *b_right = four ? tanks[3] : tanks[right];
    const float *dry_left = pass.dry[0], *dry_right = pass.dry[1];
    float *to_left = to[0], *to_right = to[right];
    for (int32_t i = 0; i < n; ++i) {
        Doubles2 x = m0 * a_left[i] + m1 * a_right[i];
        if (four) x = x + m2 * b_left[i] + m3 * b_right[i];
        if (low_on) x = step(low, x);
        if (high_on) x = step(high, x);
        if (kind == dry_alone) {
            x = gain * Doubles2{dry_left[i], dry_right[i]};
        } else if (kind == wet_and_dry) {
            x = gain * (wet_share * x + dry_share * Doubles2{dry_left[i], dry_right[i]});
        } else {
            x = gain * x;
        }
        to_left[i] = static_cast<float>(x[0]);
        to_right[i] = static_cast<float>(x[1]);
    }
    if (low_on) store(&s->low_cut, low);
    if (high_on) store(&s->high_cut, high);
}

template <bool four, bool low_on, bool high_on>
void image_filter_mix_of(WetStage *s, const float *const *tanks, float *const *to, int32_t n, const MixPass &pass) {
    const MixKind kind = pass.dry[0] == nullptr ? wet_alone : pass.dry_only ? dry_alone : wet_and_dry;
    if (kind == wet_alone) image_filter_mix_loop<four, low_on, high_on, wet_alone>(s, tanks, to, n, pass);
    if (kind == wet_and_dry) image_filter_mix_loop<four, low_on, high_on, wet_and_dry>(s, tanks, to, n, pass);
    if (kind == dry_alone) image_filter_mix_loop<four, low_on, high_on, dry_alone>(s, tanks, to, n, pass);
}

template <bool four>
void image_filter_mix_four(WetStage *s, const float *const *tanks, float *const *to, int32_t n, const MixPass &pass) {
    const bool low_on = s->low_cut.on, high_on = s->high_cut.on;
    if (!low_on && !high_on) return image_filter_mix_of<four, false, false>(s, tanks, to, n, pass);
    const FpMode mode = flush_subnormals();
    if (low_on && high_on) image_filter_mix_of<four, true, true>(s, tanks, to, n, pass);
    if (low_on && !high_on) image_filter_mix_of<four, true, false>(s, tanks, to, n, pass);
    if (!low_on && high_on) image_filter_mix_of<four, false, true>(s, tanks, to, n, pass);
    restore_fp_mode(mode);
}

void image_filter_mix(WetStage *s, const float *const *tanks, float *const *to, int32_t n, const MixPass &pass) {
    if (s->settings.true_stereo) {
        image_filter_mix_four<true>(s, tanks, to, n, pass);
    } else {
        image_filter_mix_four<false>(s, tanks, to, n, pass);
    }
}

// The mix and the gain after a pre-delay, from the delayed wet and the dry
// into one output, as image_filter_mix mixes.
void mix_after_delay(const WetStage *s, const float *__restrict wet, const float *__restrict dry, float *__restrict to,
                     int32_t n) {
    const double wet_share = s->mix, dry_share = 1.0 - s->mix, gain = s->gain;
    if (s->mix == 1.0) {
        for (int32_t i = 0; i < n; ++i) to[i] = static_cast<float>(gain * wet[i]);
    } else if (s->mix == 0.0) {
        for (int32_t i = 0; i < n; ++i) to[i] = static_cast<float>(gain * dry[i]);
    } else {
        for (int32_t i = 0; i < n; ++i) to[i] = static_cast<float>(gain * (wet_share * wet[i] + dry_share * dry[i]));
    }
}

// The dry with its non-finite samples as 0 (all exponent bits set: an
// infinity or a NaN), by the bits, four in one register.
typedef uint32_t Bits4 __attribute__((vector_size(16)));

void clean_dry(const float *in, float *clean, int32_t n) {
    const Bits4 exponent = {0x7f800000u, 0x7f800000u, 0x7f800000u, 0x7f800000u};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Bits4 bits;
        memcpy(&bits, in + i, sizeof bits);
        // A comparison gives all ones where it holds.
        bits &= (Bits4)((bits & exponent) != exponent);
        memcpy(clean + i, &bits, sizeof bits);
    }
    for (; i < n; ++i) clean[i] = isfinite(in[i]) ? in[i] : 0.0f;
}

}  // namespace

double wet_auto_level_db(double decay_ms) {
    const double ms = held(decay_ms, shortest_level_decay_ms, longest_level_decay_ms, 1000.0);
    const double u = log10(ms * 0.001);
    return -(level_floor_db + level_rise_db / (1.0 + exp(-(u - level_middle) / level_spread))) - level_headroom_db;
}

bool wet_init(WetStage *stage, double sample_rate, int32_t channels, int32_t block, WetAllocate allocate,
              void *context) {
    *stage = WetStage{};
    if (!(sample_rate > 0.0 && sample_rate <= 1e7) || (channels != 1 && channels != 2) || block < 1) return false;
    const int32_t longest_wet = samples_of(longest_predelay_ms, sample_rate) - plate_arrival;
    const int32_t wet_length = (longest_wet > 0 ? longest_wet : 0) + block;
    const int32_t dry_length = plate_arrival + block;
    const long floats = 2L * (wet_length + dry_length + 2L * block);
    stage->storage_bytes = floats * static_cast<long>(sizeof(float));
    stage->storage = allocate(context, stage->storage_bytes);
    if (stage->storage == nullptr) return false;
    float *at = static_cast<float *>(stage->storage);
    for (int k = 0; k < 2; ++k) {
        stage->wet_delay.samples[k] = at;
        at += wet_length;
        stage->dry_delay.samples[k] = at;
        at += dry_length;
        stage->imaged[k] = at;
        at += block;
        stage->dry[k] = at;
        at += block;
    }
    stage->wet_delay.length = wet_length;
    stage->dry_delay.length = dry_length;
    stage->sample_rate = sample_rate;
    stage->channels = channels;
    stage->block = block;
    wet_set(stage, WetSettings{});
    return true;
}

void wet_release(WetStage *stage, WetFree release, void *context) {
    if (stage->storage != nullptr) release(context, stage->storage, stage->storage_bytes);
    stage->storage = nullptr;
}

void wet_clear(WetStage *stage) {
    if (stage->storage != nullptr) memset(stage->storage, 0, static_cast<size_t>(stage->storage_bytes));
    for (WetFilter *filter : {&stage->low_cut, &stage->high_cut}) {
        memset(filter->x1, 0, sizeof filter->x1);
        memset(filter->x2, 0, sizeof filter->x2);
        memset(filter->y1, 0, sizeof filter->y1);
        memset(filter->y2, 0, sizeof filter->y2);
    }
}

void wet_set(WetStage *stage, const WetSettings &given) {
    WetSettings s = given;
    const double rate = stage->sample_rate;
    const bool stereo = stage->channels == 2;
    s.width = stereo ? held(s.width, 0.0, widest, 1.0) : 1.0;
    s.mono_safe = stereo && s.mono_safe;
    s.true_stereo = stereo && s.true_stereo;
    s.mix = held(s.mix, 0.0, 1.0, 1.0);
    s.gain_db = held(s.gain_db, -200.0, 200.0, 0.0);
    s.low_cut_hz = held(s.low_cut_hz, 0.0, highest_corner * rate, 0.0);
    s.high_cut_hz = held(s.high_cut_hz, 0.0, 1e6, 0.0);
    s.predelay_ms = held(s.predelay_ms, -1.0, longest_predelay_ms, -1.0);
    stage->settings = s;

    // The image: each side from the tanks' outputs. With one tank,
    // left = (1 + w) / 2 * L + (1 - w) / 2 * p * R and the mirror, p the
    // right side's polarity; the far tank of the true-stereo form joins
    // each side at far_tank_share.
    const double w = s.width, polarity = s.mono_safe ? -1.0 : 1.0;
    const double c = polarity * own_correlation;
    double scale = sqrt(2.0 / ((1.0 + c) + w * w * (1.0 - c)));
    if (s.auto_level) {
        scale *= pow(10.0, wet_auto_level_db(s.decay_ms) / 20.0) / sqrt(pink_share(s.low_cut_hz, s.high_cut_hz));
    }
    const double near = (1.0 + w) / 2.0 * scale, far = (1.0 - w) / 2.0 * scale;
    double(&m)[2][4] = stage->matrix;
    memset(m, 0, sizeof m);
    if (s.true_stereo) {
        const double share = far_tank_share, whole = 1.0 + far_tank_share;
        // left = (A left + share * B left) / whole, right = (share * A right + B right) / whole
        m[0][0] = near / whole;
        m[0][2] = near * share / whole;
        m[0][1] = far * polarity * share / whole;
        m[0][3] = far * polarity / whole;
        m[1][0] = far / whole;
        m[1][2] = far * share / whole;
        m[1][1] = near * polarity * share / whole;
        m[1][3] = near * polarity / whole;
    } else {
        m[0][0] = near;
        m[0][1] = far * polarity;
        m[1][0] = far;
        m[1][1] = near * polarity;
    }
    stage->image = !stereo ? scale != 1.0
                           : s.true_stereo || !(m[0][0] == 1.0 && m[0][1] == 0.0 && m[1][0] == 0.0 && m[1][1] == 1.0);
    if (!stereo) {
        // One outlet: both lanes the same.
        memset(m, 0, sizeof m);
        m[0][0] = m[1][0] = scale;
    }

    const int32_t predelay = s.predelay_ms < 0.0 ? plate_arrival : samples_of(s.predelay_ms, rate);
    const int32_t from_arrival = s.before_arrival || predelay > plate_arrival ? predelay - plate_arrival : 0;
    stage->wet_delay.delay = from_arrival > 0 ? from_arrival : 0;
    stage->dry_delay.delay = from_arrival < 0 ? -from_arrival : 0;
    if (stage->wet_delay.delay > stage->wet_delay.length - stage->block) {
        stage->wet_delay.delay = stage->wet_delay.length - stage->block;
    }

    set_filter(&stage->low_cut, s.low_cut_hz, rate, true);
    set_filter(&stage->high_cut, s.high_cut_hz, rate, false);
    stage->mix = s.mix;
    stage->gain = pow(10.0, s.gain_db / 20.0);
}

int32_t wet_latency(const WetStage *stage) {
    return stage->dry_delay.delay;
}

bool wet_is_neutral(const WetStage *stage) {
    return !stage->image && stage->wet_delay.delay == 0 && stage->dry_delay.delay == 0 && !stage->low_cut.on &&
           !stage->high_cut.on && stage->mix == 1.0 && stage->gain == 1.0;
}

void wet_process(WetStage *s, const float *const *tanks, const float *const *dry, float *const *out, int32_t n) {
    if (n <= 0) return;
    const int channels = s->channels;
    // The dry first: an output may share its buffer.
    if (s->mix != 1.0 || s->dry_delay.delay > 0) {
        auto write = [&](int k, float *to, int32_t offset, int32_t count) {
            if (dry[k] == nullptr) {
                memset(to, 0, sizeof(float) * static_cast<size_t>(count));
            } else {
                clean_dry(dry[k] + offset, to, count);
            }
        };
        if (s->dry_delay.delay > 0) {
            pass_delay(&s->dry_delay, channels, n, write, [&](int k, const float *from, int32_t offset, int32_t count) {
                memcpy(s->dry[k] + offset, from, sizeof(float) * static_cast<size_t>(count));
            });
        } else {
            for (int k = 0; k < channels; ++k) write(k, s->dry[k], 0, n);
        }
    }
    if (wet_is_neutral(s)) {
        for (int k = 0; k < channels; ++k) {
            if (out[k] != tanks[k]) memcpy(out[k], tanks[k], sizeof(float) * static_cast<size_t>(n));
        }
        return;
    }
    // Straight into the outputs, but where a pre-delay comes between.
    const bool direct = s->wet_delay.delay == 0;
    image_filter_mix(s, tanks, direct ? out : s->imaged, n, mix_pass(s, direct));
    if (direct) return;
    pass_delay(
        &s->wet_delay, channels, n,
        [&](int k, float *to, int32_t offset, int32_t count) {
            memcpy(to, s->imaged[k] + offset, sizeof(float) * static_cast<size_t>(count));
        },
        [&](int k, const float *from, int32_t offset, int32_t count) {
            mix_after_delay(s, from, s->dry[k] + offset, out[k] + offset, count);
        });
}

}  // namespace msp_wet
