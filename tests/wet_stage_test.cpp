// SPDX-License-Identifier: GPL-3.0-or-later
// The wet stage after platetank~ (wet/wet_stage.h) on signals of its own:
// what each part does, that the neutral settings leave the samples alone
// to the bit, and that blocks of any length give the same samples.
#include "wet/wet_stage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "tests/noise.h"

namespace {

using msp::test::half_scale_noise;
using msp_wet::WetSettings;
using msp_wet::WetStage;

void *test_allocate(void *, long bytes) {
    return calloc(1, static_cast<size_t>(bytes));
}
void test_free(void *, void *block, long) {
    free(block);
}

struct Stage {
    WetStage stage;
    explicit Stage(const WetSettings &settings, double rate = 48000.0, int32_t block = 256, int32_t channels = 2) {
        EXPECT_TRUE(msp_wet::wet_init(&stage, rate, channels, block, test_allocate, nullptr));
        msp_wet::wet_set(&stage, settings);
    }
    ~Stage() { msp_wet::wet_release(&stage, test_free, nullptr); }
    // The whole signal in blocks of `block` (at most the stage's); tanks
    // and dry per side.
    std::vector<std::vector<float>> run(const std::vector<std::vector<float>> &tanks,
                                        const std::vector<std::vector<float>> &dry, int32_t block) {
        const size_t frames = tanks[0].size();
        std::vector<std::vector<float>> out(static_cast<size_t>(stage.channels), std::vector<float>(frames));
        for (size_t at = 0; at < frames; at += static_cast<size_t>(block)) {
            const int32_t n = static_cast<int32_t>(std::min(frames - at, static_cast<size_t>(block)));
            const float *t[4], *d[2];
            float *o[2];
            for (size_t k = 0; k < tanks.size(); ++k) t[k] = tanks[k].data() + at;
            for (size_t k = 0; k < 2; ++k) d[k] = k < dry.size() ? dry[k].data() + at : nullptr;
            for (size_t k = 0; k < out.size(); ++k) o[k] = out[k].data() + at;
            msp_wet::wet_process(&stage, t, d, o, n);
        }
        return out;
    }
};

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double power(const std::vector<float> &x, size_t from = 0) {
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
    return sum / static_cast<double>(x.size() - from);
}

// The neutral settings give the tanks' samples to the bit, -0 and
// subnormals among them; so does a gain of 0 dB at mix 1 with the dry
// non-finite.
TEST(WetStage, NeutralSettingsGiveTheSamplesToTheBit) {
    std::vector<std::vector<float>> tanks = {half_scale_noise(3000, 1), half_scale_noise(3000, 2)};
    tanks[0][3] = -0.0f;
    tanks[1][4] = 1e-42f;
    std::vector<std::vector<float>> dry = {std::vector<float>(3000, NAN), std::vector<float>(3000, INFINITY)};
    Stage neutral(WetSettings{});
    EXPECT_TRUE(msp_wet::wet_is_neutral(&neutral.stage));
    EXPECT_EQ(msp_wet::wet_latency(&neutral.stage), 0);
    auto out = neutral.run(tanks, dry, 107);
    EXPECT_TRUE(same_bits(out[0], tanks[0]));
    EXPECT_TRUE(same_bits(out[1], tanks[1]));
}

// Pre-delay from the dry: later than the plate's own arrival the wet is
// delayed by the difference; earlier, the dry is (the latency), or, where
// that is not allowed, the plate's own arrival holds.
TEST(WetStage, PredelayFromTheDry) {
    const double rate = 48000.0;
    const int32_t arrival = msp_wet::plate_arrival;
    const struct {
        double ms;
        bool before;
        int32_t wet_delay, dry_delay;
    } cases[] = {
        {-1.0, true, 0, 0},                            // the plate's own
        {100.0, false, 4800 - arrival, 0},             // later
        {500.0, true, 24000 - arrival, 0},             // the longest
        {20.0, true, 0, arrival - 960},                // earlier, the dry delayed
        {0.0, true, 0, arrival},                       // from 0 ms
        {20.0, false, 0, 0},                           // earlier not allowed: the plate's own
        {1e9, false, 24000 - arrival, 0},              // held to the longest
        {NAN, true, 0, 0},                             // the plate's own
        {arrival * 1000.0 / rate, true, 0, 0},         // exactly the plate's own
        {(arrival + 1) * 1000.0 / rate, false, 1, 0},  // one sample later
    };
    const size_t frames = 30000;
    std::vector<float> click(frames, 0.0f), dry_click(frames, 0.0f);
    click[10] = 1.0f;
    dry_click[10] = 0.5f;
    for (const auto &c : cases) {
        WetSettings settings;
        settings.predelay_ms = c.ms;
        settings.before_arrival = c.before;
        settings.mix = 0.5;
        Stage stage(settings, rate, 97);
        EXPECT_EQ(msp_wet::wet_latency(&stage.stage), c.dry_delay) << c.ms;
        auto out = stage.run({click, click}, {dry_click, dry_click}, 97);
        for (size_t k = 0; k < 2; ++k) {
            std::vector<float> expected(frames, 0.0f);
            expected[10 + static_cast<size_t>(c.wet_delay)] += 0.5f;
            expected[10 + static_cast<size_t>(c.dry_delay)] += 0.25f;
            EXPECT_TRUE(same_bits(out[k], expected)) << c.ms << " " << c.before;
        }
    }
}

// Width 0 makes the sides equal; mono-safe at the class's own width turns
// the right side's polarity and nothing else; any width keeps the power of
// a pair correlated as the class's outputs are.
TEST(WetStage, WidthAndMonoSafe) {
    const size_t frames = 48000;
    std::vector<float> a = half_scale_noise(frames, 3), b = half_scale_noise(frames, 4), left(frames), right(frames);
    // Correlated -0.75, as the class's outputs on pink noise.
    for (size_t i = 0; i < frames; ++i) {
        left[i] = a[i];
        right[i] = static_cast<float>(-0.75 * a[i] + std::sqrt(1.0 - 0.75 * 0.75) * b[i]);
    }
    for (double width : {0.0, 0.5, 2.0, 3.0}) {
        for (bool safe : {false, true}) {
            WetSettings settings;
            settings.width = width;
            settings.mono_safe = safe;
            Stage stage(settings);
            auto out = stage.run({left, right}, {}, 256);
            if (width == 0.0) {
                EXPECT_TRUE(same_bits(out[0], out[1])) << safe;
            }
            const double before = power(left) + power(right), after = power(out[0]) + power(out[1]);
            EXPECT_NEAR(10.0 * std::log10(after / before), 0.0, 0.1) << width << " " << safe;
        }
    }
    WetSettings safe;
    safe.mono_safe = true;
    Stage stage(safe);
    auto out = stage.run({left, right}, {}, 256);
    std::vector<float> turned(frames);
    for (size_t i = 0; i < frames; ++i) turned[i] = -right[i];
    EXPECT_TRUE(same_bits(out[0], left));
    EXPECT_TRUE(same_bits(out[1], turned));
    // Mono-safe, the mono sum keeps the pair's energy where the own image
    // loses most of it.
    double mono = 0.0;
    for (size_t i = 0; i < frames; ++i) mono += std::pow(0.5 * (out[0][i] + out[1][i]), 2);
    EXPECT_GT(10.0 * std::log10(mono / frames / power(left)), -1.5);
}

// Each filter's gain at its corner is -3 dB, an octave beyond it -12.3 dB
// (second-order Butterworth: 1 / sqrt(1 + 2^4); the bilinear transform's
// warping makes it -12.37 an octave above 1 kHz at 48 kHz), and in the
// passband 0 dB.
TEST(WetStage, LowAndHighCutAreButterworth) {
    const double rate = 48000.0;
    const struct {
        bool high_cut;
        double corner, tone, gain_db;
    } cases[] = {
        {false, 200.0, 200.0, -3.01},  {false, 200.0, 100.0, -12.30},  {false, 200.0, 4000.0, 0.0},
        {true, 1000.0, 1000.0, -3.01}, {true, 1000.0, 2000.0, -12.37}, {true, 1000.0, 100.0, 0.0},
    };
    for (const auto &c : cases) {
        WetSettings settings;
        (c.high_cut ? settings.high_cut_hz : settings.low_cut_hz) = c.corner;
        Stage stage(settings, rate, 512);
        const size_t frames = 96000;
        std::vector<float> tone(frames);
        for (size_t i = 0; i < frames; ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * c.tone * i / rate));
        auto out = stage.run({tone, tone}, {}, 512);
        const double gain = 10.0 * std::log10(power(out[0], frames / 2) / power(tone, frames / 2));
        EXPECT_NEAR(gain, c.gain_db, 0.05) << c.corner << " " << c.tone;
        EXPECT_TRUE(same_bits(out[0], out[1]));
    }
}

// The dry path: mix and gain as out = g * (m * wet + (1 - m) * dry) in
// double, rounded once; a non-finite dry sample counts as 0; an output
// sharing a dry input's buffer gives the same samples as one of its own.
TEST(WetStage, MixGainAndTheDryPath) {
    const size_t frames = 2000;
    std::vector<std::vector<float>> tanks = {half_scale_noise(frames, 5), half_scale_noise(frames, 6)};
    std::vector<std::vector<float>> dry = {half_scale_noise(frames, 7), half_scale_noise(frames, 8)};
    dry[0][100] = NAN;
    dry[1][200] = -INFINITY;
    WetSettings settings;
    settings.mix = 0.3;
    settings.gain_db = -6.0;
    Stage separate(settings, 44100.0, 64);
    auto out = separate.run(tanks, dry, 64);
    const double g = std::pow(10.0, -6.0 / 20.0);
    for (size_t k = 0; k < 2; ++k) {
        for (size_t i = 0; i < frames; ++i) {
            const double d = std::isfinite(dry[k][i]) ? dry[k][i] : 0.0;
            ASSERT_EQ(out[k][i], static_cast<float>(g * (0.3 * tanks[k][i] + (1.0 - 0.3) * d))) << k << " " << i;
        }
    }
    // In place: each output written over a dry input, the right one's
    // over the left input too.
    Stage in_place(settings, 44100.0, 64);
    std::vector<std::vector<float>> shared = dry;
    for (size_t at = 0; at < frames; at += 64) {
        const float *t[2] = {tanks[0].data() + at, tanks[1].data() + at};
        const float *d[2] = {shared[0].data() + at, shared[1].data() + at};
        float *o[2] = {shared[1].data() + at, shared[0].data() + at};
        msp_wet::wet_process(&in_place.stage, t, d, o, static_cast<int32_t>(std::min<size_t>(64, frames - at)));
    }
    EXPECT_TRUE(same_bits(shared[1], out[0]));
    EXPECT_TRUE(same_bits(shared[0], out[1]));
}

// Settings out of their ranges are held to them; a NaN takes the neutral
// value.
TEST(WetStage, SettingsHeldToTheirRanges) {
    const struct {
        double WetSettings::*field;
        double given, held;
    } cases[] = {
        {&WetSettings::width, NAN, 1.0},
        {&WetSettings::width, -1.0, 0.0},
        {&WetSettings::width, INFINITY, 3.0},
        {&WetSettings::mix, NAN, 1.0},
        {&WetSettings::mix, 2.0, 1.0},
        {&WetSettings::mix, -INFINITY, 0.0},
        {&WetSettings::gain_db, NAN, 0.0},
        {&WetSettings::gain_db, 1e300, 200.0},
        {&WetSettings::low_cut_hz, -5.0, 0.0},
        {&WetSettings::low_cut_hz, 1e9, 0.45 * 48000.0},
        {&WetSettings::high_cut_hz, NAN, 0.0},
        {&WetSettings::predelay_ms, INFINITY, 500.0},
        {&WetSettings::predelay_ms, -INFINITY, -1.0},
    };
    for (const auto &c : cases) {
        WetSettings settings;
        settings.*c.field = c.given;
        Stage stage(settings);
        EXPECT_EQ(stage.stage.settings.*c.field, c.held) << c.given;
    }
}

// The automatic level undoes the plate's measured power gain and sets the
// wet 1.5 dB under: -3.4 dB at 1 s, -9.8 dB at 10 s; the decay time held
// to 0.1 to 60 s.
TEST(WetStage, AutomaticLevelFollowsTheDecay) {
    const struct {
        double decay_ms, db;
    } cases[] = {
        {500.0, -2.87},    {1000.0, -3.40}, {2000.0, -4.55}, {10000.0, -9.78},
        {60000.0, -12.57}, {1.0, -2.56},    {1e9, -12.57},   {NAN, -3.40},
    };
    for (const auto &c : cases) EXPECT_NEAR(msp_wet::wet_auto_level_db(c.decay_ms), c.db, 0.01) << c.decay_ms;
}

// With two tanks, a source on the left alone (the right input's tank
// silent) stays on the left: the left output at least 3 dB above the right.
TEST(WetStage, TrueStereoKeepsEachSide) {
    const size_t frames = 48000;
    std::vector<float> a = half_scale_noise(frames, 9), b = half_scale_noise(frames, 10), silent(frames, 0.0f),
                       right(frames);
    for (size_t i = 0; i < frames; ++i) right[i] = static_cast<float>(-0.75 * a[i] + 0.66 * b[i]);
    for (bool safe : {false, true}) {
        WetSettings settings;
        settings.true_stereo = true;
        settings.mono_safe = safe;
        settings.width = 2.0;
        Stage stage(settings);
        auto from_left = stage.run({a, right, silent, silent}, {}, 256);
        EXPECT_GT(10.0 * std::log10(power(from_left[0]) / power(from_left[1])), 3.0) << safe;
        Stage mirror(settings);
        auto from_right = mirror.run({silent, silent, a, right}, {}, 256);
        EXPECT_GT(10.0 * std::log10(power(from_right[1]) / power(from_right[0])), 3.0) << safe;
    }
}

// Blocks of any length give the same samples, every part at work.
TEST(WetStage, BlockLengthsGiveTheSameSamples) {
    WetSettings settings;
    settings.predelay_ms = 130.0;
    settings.width = 1.7;
    settings.mono_safe = true;
    settings.low_cut_hz = 120.0;
    settings.high_cut_hz = 6000.0;
    settings.auto_level = true;
    settings.decay_ms = 3000.0;
    settings.mix = 0.6;
    settings.gain_db = 2.0;
    const size_t frames = 20000;
    std::vector<std::vector<float>> tanks = {half_scale_noise(frames, 11), half_scale_noise(frames, 12)};
    std::vector<std::vector<float>> dry = {half_scale_noise(frames, 13), half_scale_noise(frames, 14)};
    Stage whole(settings, 44100.0, 4096);
    auto reference = whole.run(tanks, dry, 4096);
    for (int32_t block : {1, 7, 64, 1000}) {
        Stage pieces(settings, 44100.0, block);
        auto out = pieces.run(tanks, dry, block);
        EXPECT_TRUE(same_bits(out[0], reference[0])) << block;
        EXPECT_TRUE(same_bits(out[1], reference[1])) << block;
    }
}

}  // namespace
