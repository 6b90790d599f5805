// SPDX-License-Identifier: GPL-3.0-or-later
// msphost render with the wet stage after platetank~: the pre-delay from
// the dry, exact either side of the plate's own arrival; the width's mono
// end; the dry of each side its own channel; the options' errors.
#include <cmath>
#include <cstring>

#include "tests/audio_files.h"
#include "tests/noise.h"
#include "tests/support.h"

namespace msp::test {
namespace {

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

size_t first_sound(const std::vector<float> &samples) {
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0.0f) return i;
    }
    return samples.size();
}

// --predelay MS puts the wet's first arrival MS after the dry, to the
// sample, earlier or later than the plate's own (4217 samples): an
// impulse's wet starts there, the dry stays at 0, and the output is as
// long as the input.
TEST(RenderWet, PredelayIsExactFromTheDry) {
    ScratchFolder folder;
    const size_t frames = 30000;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {48000, {impulse(frames)}}));
    const struct {
        const char *predelay;
        size_t wet_at;
    } cases[] = {{"0", 0}, {"20", 960}, {"87.8541667", 4217}, {"150", 7200}, {"500", 24000}, {"", 4217}};
    for (const auto &c : cases) {
        std::string option = *c.predelay ? std::string(" --predelay ") + c.predelay : "";
        CommandResult wet = msphost("render platetank~ " + folder.file("click.wav") + " --tail 0 --force -o " +
                                    folder.file("wet.wav") + option);
        ASSERT_EQ(wet.exit_code, 0) << wet.err;
        Sound out = read_sound(folder.file("wet.wav"));
        ASSERT_EQ(out.channels.size(), 2u);
        for (const std::vector<float> &channel : out.channels) {
            EXPECT_EQ(channel.size(), frames) << c.predelay;
            EXPECT_EQ(first_sound(channel), c.wet_at) << c.predelay;
        }
        CommandResult mixed = msphost("render platetank~ " + folder.file("click.wav") + " --tail 0 --force -o " +
                                      folder.file("mixed.wav") + option + " --mix 0.5");
        ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
        Sound both = read_sound(folder.file("mixed.wav"));
        if (c.wet_at > 0) {
            EXPECT_EQ(both.channels[0][0], 0.5f) << c.predelay;
            EXPECT_EQ(first_sound({both.channels[0].begin() + 1, both.channels[0].end()}) + 1, c.wet_at) << c.predelay;
            // After the dry's impulse, half the wet to the bit.
            for (size_t k = 0; k < 2; ++k) {
                for (size_t i = 1; i < frames; ++i) {
                    ASSERT_EQ(both.channels[k][i], 0.5f * out.channels[k][i]) << c.predelay << " " << k << " " << i;
                }
            }
        }
    }
}

// --width 0 makes the two outputs equal; --mix takes each side's dry from
// its own channel of a stereo file (the class hears their mean), so that
// --mix 0 gives the file back; a non-finite sample of the dry is 0.
TEST(RenderWet, WidthZeroIsMonoAndTheDryKeepsItsSides) {
    ScratchFolder folder;
    const size_t frames = 20000;
    Sound stereo{44100, {noise(frames, 0.5f, 3), noise(frames, 0.5f, 4)}};
    ASSERT_TRUE(write_sound(folder.file("in.wav"), stereo));
    CommandResult mono = msphost("render platetank~ 1500 " + folder.file("in.wav") + " --tail 0 --force -o " +
                                 folder.file("mono.wav") + " --width 0 --low-cut 200 --predelay 30");
    ASSERT_EQ(mono.exit_code, 0) << mono.err;
    Sound out = read_sound(folder.file("mono.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    EXPECT_TRUE(same_bits(out.channels[0], out.channels[1]));
    EXPECT_LT(first_sound(out.channels[0]), frames);

    CommandResult dry = msphost("render platetank~ " + folder.file("in.wav") + " --tail 0 --force -o " +
                                folder.file("dry.wav") + " --mix 0");
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    Sound back = read_sound(folder.file("dry.wav"));
    EXPECT_TRUE(same_bits(back.channels[0], stereo.channels[0]));
    EXPECT_TRUE(same_bits(back.channels[1], stereo.channels[1]));

    // A sample that is not finite reaches no output through the dry: it
    // counts as 0 there, as the class takes it.
    Sound spoilt = stereo;
    spoilt.channels[0][10] = NAN;
    spoilt.channels[1][20] = -INFINITY;
    ASSERT_TRUE(write_sound(folder.file("spoilt.wav"), spoilt));
    CommandResult mixed = msphost("render platetank~ " + folder.file("spoilt.wav") + " --tail 0 --force -o " +
                                  folder.file("mixed.wav") + " --mix 0.5");
    ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
    EXPECT_EQ(mixed.err.find("not finite"), std::string::npos) << mixed.err;
    Sound finite = read_sound(folder.file("mixed.wav"));
    for (const std::vector<float> &channel : finite.channels) {
        for (float sample : channel) ASSERT_TRUE(std::isfinite(sample));
    }
    EXPECT_EQ(finite.channels[0][10], 0.0f);
}

TEST(RenderWet, OptionsOutOfRangeOrMisplacedAreUsageErrors) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    std::string in = folder.file("click.wav"), out = " -o " + folder.file("out.wav");
    const std::vector<UsageError> cases = {
        {"platetank~ " + in + " --predelay -1", "--predelay -1: must be from 0 to 500 ms"},
        {"platetank~ " + in + " --predelay 501", "--predelay 501: must be from 0 to 500 ms"},
        {"platetank~ " + in + " --width nan", "--width nan: must be from 0 to 300 %"},
        {"platetank~ " + in + " --width 301", "--width 301: must be from 0 to 300 %"},
        {"platetank~ " + in + " --low-cut 0", "--low-cut 0: must be from 10 to 40000 Hz"},
        {"platetank~ " + in + " --high-cut inf", "--high-cut inf: must be from 10 to 40000 Hz"},
        {"ztimes~ " + in + " --width 50", "--width: only for platetank~ (the wet stage after the plate), not ztimes~"},
        {"--fft 512 levelrect~ " + in + " --mono-safe",
         "--mono-safe: only without --fft (it shapes platetank~'s wet signal)"},
        {"platetank~ " + in + " --auto-level --send 'float 1 300'",
         "--auto-level: follows the decay time of the creation argument, not one sent with --send 'float 1 300'"},
        {"platetank~ " + in + " --auto-level --inlet 1=" + in,
         "--auto-level: follows the decay time of the creation argument, not one fed with --inlet 1=" + in},
    };
    expect_usage_errors("render", cases, out);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav"}));
}

}  // namespace
}  // namespace msp::test
