// SPDX-License-Identifier: GPL-3.0-or-later
// msphost render on material as a sound designer hands it over: stereo
// files into a class of one audio inlet, outputs that go over full scale,
// the host's gain, mix and normalisation, tails that outlast their cap,
// long inputs in constant memory, and MP3s whose headers only estimate
// their length. Every file is written by the test.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tests/audio_files.h"
#include "tests/noise.h"
#include "tests/support.h"

namespace msp::test {
namespace {

// peak_memory_kb needs the program as a bare path, since execv takes a path and an argument array
// and no shell command line.
const std::string msphost_binary = std::string(MSP_BIN_DIR) + "/msphost";

// A sine that starts at phase zero. The phase is worked out in double from the index rather than
// summed step by step, so rounding does not build up over a long file. At 440 Hz and 44100 Hz one
// cycle takes about 100.2 samples.
std::vector<float> tone(size_t frames, double hz, float amplitude, int sample_rate = 44100) {
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / sample_rate));
    }
    return samples;
}

// The samples of `a` and `b` differing in their bits; sizes must match.
size_t differing_bits(const std::vector<float> &a, const std::vector<float> &b) {
    // Unequal sizes return the longer length, which is above 0, so a caller expecting 0 fails
    // instead of reading past the shorter vector. Two empty vectors give 0, which is why callers
    // check that there are channels first.
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    size_t differing = 0;
    // Bit patterns are compared because == on floats takes -0 for +0 and finds a NaN unequal to
    // itself.
    for (size_t i = 0; i < a.size(); ++i) differing += bits(a[i]) != bits(b[i]);
    return differing;
}

// Builds the arguments of a render that may replace its output file. The strings go in unquoted,
// so a caller whose option holds spaces must bring its own quotes.
std::string render_of(const std::string &arguments, const std::string &out) {
    return "render " + arguments + " --force -o " + out;
}

// Mono and stereo: the channels of a stereo file into platetank~, whose
// second inlet is its decay time, are mixed to mono, and say so once.
TEST(RenderMaterial, AStereoFileIntoOneAudioInletIsMixedToMonoWithOneNotice) {
    ScratchFolder folder;
    // A tone on the left and noise on the right, so that the mean differs from either channel and
    // a render that took just one of them would not match it.
    std::vector<float> left = tone(20000, 440.0, 0.5f), right = noise(20000, 0.25f, 7);
    std::vector<float> mean(left.size()), negative(left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        // Sum and halving are done in double and rounded to float once, because the renders are
        // compared bit by bit below. For example 0.5 and 0.25 give 0.375.
        mean[i] = static_cast<float>((static_cast<double>(left[i]) + right[i]) / 2.0);
        negative[i] = -right[i];
    }
    ASSERT_TRUE(write_sound(folder.file("stereo.wav"), {44100, {left, right}}));
    ASSERT_TRUE(write_sound(folder.file("mean.wav"), {44100, {mean}}));
    ASSERT_TRUE(write_sound(folder.file("right.wav"), {44100, {right}}));

    CommandResult stereo = msphost(
        render_of("platetank~ 1500 " + folder.file("stereo.wav") + " --tail 0.5", folder.file("stereo-out.wav")));
    ASSERT_EQ(stereo.exit_code, 0) << stereo.err;
    // at(0) throws when stderr is empty, which fails the test instead of reading a line that is
    // not there.
    EXPECT_EQ(lines_of(stereo.err).at(0),
              "msphost: notice: " + folder.file("stereo.wav") +
                  ": 2 channels mixed to mono (their mean) for the one audio inlet of platetank~; --inlet 0=" +
                  folder.file("stereo.wav") + ":N takes channel N alone");
    EXPECT_EQ(lines_of(stereo.err).size(), 1u) << stereo.err;
    CommandResult mono =
        msphost(render_of("platetank~ 1500 " + folder.file("mean.wav") + " --tail 0.5", folder.file("mean-out.wav")));
    ASSERT_EQ(mono.exit_code, 0) << mono.err;
    EXPECT_EQ(mono.err, "");
    Sound from_stereo = read_sound(folder.file("stereo-out.wav")), from_mean = read_sound(folder.file("mean-out.wav"));
    ASSERT_EQ(from_stereo.channels.size(), 2u);
    // The output is the input's 20000 frames plus half a second of tail, 0.5 * 44100 = 22050, so
    // 42050 in all.
    ASSERT_EQ(from_stereo.channels[0].size(), 20000u + 22050u);
    // Equality with the render of mean.wav shows both that the mix is the plain mean and that
    // mixing changes nothing else in the render.
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(differing_bits(from_stereo.channels[c], from_mean.channels[c]), 0u) << c;

    // One channel picked: no mixing and no notice.
    CommandResult picked = msphost(render_of("platetank~ 1500 --inlet 0=" + folder.file("stereo.wav") + ":2 --tail 0.5",
                                             folder.file("picked.wav")));
    ASSERT_EQ(picked.exit_code, 0) << picked.err;
    EXPECT_EQ(picked.err, "");
    // The reference for the picked channel: the right channel rendered from a mono file of its
    // own.
    ASSERT_EQ(msphost(render_of("platetank~ 1500 " + folder.file("right.wav") + " --tail 0.5", folder.file("r.wav")))
                  .exit_code,
              0);
    Sound from_picked = read_sound(folder.file("picked.wav")), from_right = read_sound(folder.file("r.wav"));
    ASSERT_EQ(from_picked.channels.size(), 2u);
    // Channels in --inlet count from 1, so ":2" of the stereo file is its right channel and must
    // give the same bits as right.wav.
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(differing_bits(from_picked.channels[c], from_right.channels[c]), 0u) << c;
}

// The channels of all the input files are added up and held against the audio inlets still free.
// Too many is refused as a whole, with no channels dropped and no output written.
TEST(RenderMaterial, ChannelsNoAudioInletTakesAreAClearUsageError) {
    ScratchFolder folder;
    std::vector<float> x = noise(500, 0.5f, 3);
    ASSERT_TRUE(write_sound(folder.file("mono.wav"), {44100, {x}}));
    ASSERT_TRUE(write_sound(folder.file("six.wav"), {44100, {x, x, x, x, x, x}}));
    std::string out = folder.file("out.wav");
    // Three ways to have too many: two mono files add up to 2 channels for one inlet, one file
    // brings 6 for four inlets, and --inlet 0 has already taken the only audio inlet, which leaves
    // 0 free.
    const std::vector<UsageError> cases = {
        {"platetank~ " + folder.file("mono.wav") + " " + folder.file("mono.wav"),
         folder.file("mono.wav") + ": 2 input channel(s) in all, but platetank~ has 1 free audio inlet(s); "
                                   "--inlet K=FILE:CHANNEL feeds inlet K from one channel"},
        {"ztimes~ " + folder.file("six.wav"), folder.file("six.wav") +
                                                  ": 6 input channel(s) in all, but ztimes~ has 4 free audio inlet(s); "
                                                  "--inlet K=FILE:CHANNEL feeds inlet K from one channel"},
        {"platetank~ " + folder.file("six.wav") + " --inlet 0=" + folder.file("mono.wav"),
         folder.file("six.wav") + ": 6 input channel(s) in all, but platetank~ has 0 free audio inlet(s); "
                                  "--inlet K=FILE:CHANNEL feeds inlet K from one channel"},
    };
    expect_usage_errors("render", cases, " -o " + out);
    // The folder must hold the two inputs and nothing else: a refused render leaves no out.wav
    // behind.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"mono.wav", "six.wav"}));
}

// The decay inlet is a control inlet: --inlet feeds it, an input file
// never does.
TEST(RenderMaterial, AControlInletIsFedOnlyByInletOption) {
    ScratchFolder folder;
    // The first arrival of the plate comes 4217 samples after the click.
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(20000)}}));
    // A constant 100 as a signal as long as the click, so the decay inlet reads 100 throughout,
    // against the 2000 given as creation argument.
    ASSERT_TRUE(write_sound(folder.file("decay.wav"), {44100, {std::vector<float>(20000, 100.0f)}}));
    // With --tail 0 the render ends with the input. The click file is 20000 samples long, so some
    // 15800 samples of reverb after the first arrival remain in which the two decays can differ.
    std::string common = "platetank~ 2000 " + folder.file("click.wav") + " --tail 0";
    ASSERT_EQ(msphost(render_of(common, folder.file("plain.wav"))).exit_code, 0);
    CommandResult fed = msphost(render_of(common + " --inlet 1=" + folder.file("decay.wav"), folder.file("fed.wav")));
    ASSERT_EQ(fed.exit_code, 0) << fed.err;
    Sound plain = read_sound(folder.file("plain.wav")), decayed = read_sound(folder.file("fed.wav"));
    ASSERT_EQ(decayed.channels.size(), 2u);
    EXPECT_GT(differing_bits(plain.channels[0], decayed.channels[0]), 0u) << "the decay inlet took the file";
}

// --mix 0 gives the input back to the bit and --mix 1 --gain 0 the class's
// output, over blocks of every kind of edge: -0, subnormals, a length that
// is no multiple of the vector or of the read and write blocks.
TEST(RenderMaterial, MixEndsGiveInputAndOutputToTheBit) {
    ScratchFolder folder;
    // 131089 samples: 17 more than two blocks of 65536, so the last block is a short one, and 17
    // is no whole vector either.
    std::vector<float> input = noise(2 * 65536 + 17, 0.9f, 11);
    // Plain mixing arithmetic would lose this sign: 0 * wet + 1 * -0 is +0 when the wet product is
    // +0. The dry output must still hold -0.
    input[5] = -0.0f;
    // This value and the next lie below the smallest normal float, about 1.18e-38. Arithmetic that
    // flushes subnormals to zero would turn them into 0 and show up as differing bits.
    input[6] = 1e-40f;
    input[7] = -3e-39f;
    ASSERT_TRUE(write_sound(folder.file("in.wav"), {48000, {input}}));
    std::string common = "platetank~ 800 " + folder.file("in.wav") + " --tail 0";
    CommandResult dry = msphost(render_of(common + " --mix 0", folder.file("dry.wav")));
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    Sound dry_out = read_sound(folder.file("dry.wav"));
    ASSERT_EQ(dry_out.channels.size(), 2u);
    // Both output channels are held against the one mono input: the dry signal goes to each outlet
    // unchanged.
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(differing_bits(dry_out.channels[c], input), 0u) << c;

    ASSERT_EQ(msphost(render_of(common, folder.file("plain.wav"))).exit_code, 0);
    // A gain of 0 dB is a factor of 1, so giving both options at these values must match giving
    // neither.
    ASSERT_EQ(msphost(render_of(common + " --mix 1 --gain 0", folder.file("wet.wav"))).exit_code, 0);
    Sound plain = read_sound(folder.file("plain.wav")), wet = read_sound(folder.file("wet.wav"));
    ASSERT_EQ(plain.channels.size(), 2u);
    // The loops below index the plain output with the input's positions, so the lengths have to
    // agree before they run.
    ASSERT_EQ(plain.channels[0].size(), input.size());
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(differing_bits(wet.channels[c], plain.channels[c]), 0u) << c;

    // In between: wet and dry aligned sample for sample, then the gain, in
    // double and rounded once, as the LV2 plug-ins do.
    ASSERT_EQ(msphost(render_of(common + " --mix 0.25 --gain -6", folder.file("mixed.wav"))).exit_code, 0);
    Sound mixed = read_sound(folder.file("mixed.wav"));
    ASSERT_EQ(mixed.channels.size(), 2u);
    // Decibels to an amplitude factor: -6 dB is about 0.501.
    const double gain = std::pow(10.0, -6.0 / 20.0);
    for (size_t c = 0; c < 2; ++c) {
        std::vector<float> expected(input.size());
        for (size_t i = 0; i < input.size(); ++i) {
            // Wet 0.4 and dry 0.8 give 0.25 * 0.4 + 0.75 * 0.8 = 0.7, and about 0.351 after the
            // gain. The result is compared by bits, so a change in the order of these operations,
            // or an extra rounding to float, can make the test fail.
            expected[i] = static_cast<float>(gain * (0.25 * plain.channels[c][i] + (1.0 - 0.25) * input[i]));
        }
        EXPECT_EQ(differing_bits(mixed.channels[c], expected), 0u) << c;
    }
}

// The built-in sound through a long decay goes over full scale: one
// warning per channel, with the count and peak of the file itself and a
// --gain that does fit.
TEST(RenderMaterial, OverFullScaleGivesOneWarningPerChannelAndAGainThatFits) {
    ScratchFolder folder;
    ASSERT_EQ(msphost("synth " + folder.file("phrase.wav")).exit_code, 0);
    std::string common = "platetank~ 8000 " + folder.file("phrase.wav") + " --tail 2";
    CommandResult hot = msphost(render_of(common, folder.file("hot.wav")));
    ASSERT_EQ(hot.exit_code, 0) << hot.err;
    // The float WAV keeps samples beyond 1.0 as they are, so the count and peak that the warning
    // should name can be worked out from the file.
    Sound out = read_sound(folder.file("hot.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    std::vector<std::string> warnings;
    // Other lines may stand on stderr besides the warnings, such as the summary of a render of
    // more than a second, so they are filtered out before counting.
    for (const std::string &line : lines_of(hot.err)) {
        if (line.find("warning") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 2u) << hot.err;
    // Starts at 0 dB and takes the lowest gain of the channels: one --gain applies to both, so the
    // louder channel decides.
    double fitting_gain = 0.0;
    for (size_t c = 0; c < 2; ++c) {
        size_t overs = 0;
        float peak = 0.0f;
        for (float sample : out.channels[c]) {
            // Strictly above 1.0: a sample right at full scale is not counted.
            overs += std::fabs(sample) > 1.0f;
            peak = std::max(peak, std::fabs(sample));
        }
        ASSERT_GT(overs, 0u);
        double peak_db = 20.0 * std::log10(peak);
        // Rounded down to a tenth of a dB, so the suggestion never falls short. A peak of 1.5 is
        // +3.52 dBFS and gives -3.6, which brings it to 0.991; rounding to the nearest tenth would
        // give -3.5 and leave it at 1.002.
        double gain = std::floor(-peak_db * 10.0) / 10.0;
        fitting_gain = std::min(fitting_gain, gain);
        char expected[256];
        std::snprintf(expected, sizeof expected,
                      "msphost: warning: %s channel %zu (%s): %zu samples over full scale, peak %+.1f dBFS; "
                      "--gain %.1f would fit",
                      folder.file("hot.wav").c_str(), c + 1, c == 0 ? "left" : "right", overs, peak_db, gain);
        // The warnings are matched by position, so they must come in channel order, left first.
        EXPECT_EQ(warnings[c], expected);
    }
    char gain_option[32];
    std::snprintf(gain_option, sizeof gain_option, " --gain %.1f", fitting_gain);
    // The suggested gain is tried out on an integer format, where a sample still over full scale
    // would be clipped.
    CommandResult fitted = msphost(render_of(common + gain_option, folder.file("fitted.flac")));
    ASSERT_EQ(fitted.exit_code, 0) << fitted.err;
    EXPECT_EQ(fitted.err.find("warning"), std::string::npos) << fitted.err;

    // An integer format clips: the warning says so.
    CommandResult clipped = msphost(render_of(common, folder.file("hot.flac")));
    ASSERT_EQ(clipped.exit_code, 0);
    EXPECT_NE(clipped.err.find("samples over full scale (clipped in the file), peak +"), std::string::npos)
        << clipped.err;
}

// Normalising takes one factor from the highest peak of all channels and applies it to each of
// them, so the balance between left and right stays. The expected output is computed here from a
// plain render of the same input.
TEST(RenderMaterial, NormalizeScalesTheWholeOutputToThePeak) {
    ScratchFolder folder;
    ASSERT_EQ(msphost("synth " + folder.file("phrase.wav")).exit_code, 0);
    std::string common = "platetank~ 3000 " + folder.file("phrase.wav") + " --tail 1";
    ASSERT_EQ(msphost(render_of(common, folder.file("plain.wav"))).exit_code, 0);
    CommandResult result = msphost(render_of(common + " --normalize -3", folder.file("normalized.wav")));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
    Sound plain = read_sound(folder.file("plain.wav")), normalized = read_sound(folder.file("normalized.wav"));
    ASSERT_EQ(normalized.channels.size(), 2u);
    float plain_peak = 0.0f, peak = 0.0f;
    for (size_t c = 0; c < 2; ++c) {
        for (float sample : plain.channels[c]) plain_peak = std::max(plain_peak, std::fabs(sample));
        for (float sample : normalized.channels[c]) peak = std::max(peak, std::fabs(sample));
    }
    // Exact equality holds because the peak sample times the scale lands on the target, about
    // 0.708 for -3 dBFS, when rounded to float.
    EXPECT_EQ(peak, static_cast<float>(std::pow(10.0, -3.0 / 20.0)));
    // The target stays in double for the division. With a plain peak of 1.416, for example, the
    // scale is about 0.5.
    double scale = std::pow(10.0, -3.0 / 20.0) / plain_peak;
    for (size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(normalized.channels[c].size(), plain.channels[c].size());
        std::vector<float> expected(plain.channels[c].size());
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<float>(plain.channels[c][i] * scale);
        EXPECT_EQ(differing_bits(normalized.channels[c], expected), 0u) << c;
    }
}

// Each level option has a range and contexts in which it makes no sense. All of these are refused
// with a message that names the option, before an output file appears.
TEST(RenderMaterial, LevelOptionsOutOfRangeOrTogetherAreUsageErrors) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    std::string in = folder.file("click.wav"), out = " -o " + folder.file("out.wav");
    // inf and nan matter here because they read as valid floating-point numbers. nan also compares
    // false with both bounds, so a check that only asks whether a value is below one or above the
    // other would let it through.
    const std::vector<UsageError> cases = {
        {"platetank~ " + in + " --mix 1.5", "--mix 1.5: must be from 0 (the input alone) to 1 (the output alone)"},
        {"platetank~ " + in + " --mix -0.1", "--mix -0.1: must be from 0 (the input alone) to 1 (the output alone)"},
        {"platetank~ " + in + " --gain inf", "--gain inf: must be from -200 to 200 dB"},
        {"platetank~ " + in + " --normalize nan", "--normalize nan: must be from -200 to 200 dBFS"},
        {"platetank~ " + in + " --normalize -1 --gain 3", "--gain: not with --normalize, which sets the level"},
        {"--fft 512 levelrect~ " + in + " --gain -3",
         "--gain: only without --fft (it levels the output of a time-domain render)"},
        {"--fft 512 levelrect~ " + in + " --mix 0.5",
         "--mix: only without --fft (it levels the output of a time-domain render)"},
        {"--fft 512 levelrect~ " + in + " --normalize 0",
         "--normalize: only without --fft (it levels the output of a time-domain render)"},
        {"platetank~ " + in + " --send 'float 2 100'", "--send 'float 2 100': platetank~ has inlets 0 to 1"},
        {"ztimes~ " + in + " --send 'float 0 1'", "--send 'float 0 1': ztimes~ takes no float messages"},
    };
    expect_usage_errors("render", cases, out);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav"}));
}

// A 30 s decay on 2 s of noise stops at the 60 s cap still ringing: the
// notice gives the level of the file's last second and a --tail past the cap.
TEST(RenderMaterial, ATailStoppedAtItsCapStillSoundingSaysSo) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {noise(88200, 0.5f, 5)}}));
    CommandResult capped = msphost(render_of("platetank~ 30000 " + folder.file("click.wav"), folder.file("long.wav")));
    ASSERT_EQ(capped.exit_code, 0) << capped.err;
    Sound out = read_sound(folder.file("long.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    // The cap counts from the end of the input: 2 s of noise and 60 s of tail, 2734200 frames in
    // all.
    ASSERT_EQ(out.channels[0].size(), 88200u + 60u * 44100u);
    float last_peak = 0.0f;
    for (const auto &channel : out.channels) {
        // The last 44100 samples are the final second, the stretch whose peak the notice reports.
        for (size_t i = channel.size() - 44100; i < channel.size(); ++i)
            last_peak = std::max(last_peak, std::fabs(channel[i]));
    }
    std::string prefix = "msphost: notice: the tail stopped at its 60 s cap with the output still at ";
    std::vector<std::string> lines = lines_of(capped.err);
    // The notice is looked up by how it starts, since other lines may come before or after it on
    // stderr.
    auto notice =
        std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(notice, lines.end()) << capped.err;
    double level = 0.0;
    int tail = 0;
    // sscanf returns how many numbers it converted, so 2 means that both the level and the tail
    // were found. The words after the second number do not affect that count.
    ASSERT_EQ(
        std::sscanf(notice->c_str() + prefix.size(),
                    "%lf dBFS (the last second's peak); --tail %d should let it fall below -120 dBFS", &level, &tail),
        2)
        << *notice;
    // A level printed to a tenth of a dB is off by up to 0.05; the rest of the tolerance is for
    // the arithmetic.
    EXPECT_NEAR(level, 20.0 * std::log10(last_peak), 0.051);
    // The advice must go past the 60 s cap by more than a second, yet stay under twice the cap.
    EXPECT_GT(tail, 61);
    EXPECT_LT(tail, 120);

    // The tail it names goes below -120 dBFS before its end.
    ASSERT_EQ(msphost(render_of("platetank~ 30000 " + folder.file("click.wav") + " --tail " + std::to_string(tail),
                                folder.file("longer.wav")))
                  .exit_code,
              0);
    Sound longer = read_sound(folder.file("longer.wav"));
    ASSERT_EQ(longer.channels.size(), 2u);
    float end_peak = 0.0f;
    for (const auto &channel : longer.channels) {
        for (size_t i = channel.size() - 44100; i < channel.size(); ++i)
            end_peak = std::max(end_peak, std::fabs(channel[i]));
    }
    // 1e-6 is -120 dBFS, as 20 * log10(1e-6) = -120.
    EXPECT_LT(end_peak, 1e-6f);

    // A decay that dies within the cap: no notice.
    CommandResult quick = msphost(render_of("platetank~ 500 " + folder.file("click.wav"), folder.file("short.wav")));
    ASSERT_EQ(quick.exit_code, 0);
    EXPECT_EQ(quick.err.find("notice"), std::string::npos) << quick.err;
}

// The largest resident set of a run of msphost, in kB.
long peak_memory_kb(const std::vector<std::string> &arguments) {
    pid_t child = fork();
    if (child == 0) {
        // execv wants pointers to non-const char but does not change the strings. They stay valid
        // up to the call because the child has its own copy of the parent's memory.
        std::vector<char *> argv{const_cast<char *>(msphost_binary.c_str())};
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // The child leaves with _exit, here and below, so that it neither runs the test program's
        // exit handlers nor writes out buffers it inherited from it.
        if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
        execv(msphost_binary.c_str(), argv.data());
        // Reached only if execv fails, since on success it does not return.
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    // A failed fork has to be caught first: wait4 with -1 would wait for any child. The status and
    // the usage mean something only once wait4 has returned this child.
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    // Linux gives ru_maxrss in kilobytes.
    return usage.ru_maxrss;
}

// Read, run and written a block at a time: thirty times the input takes
// no more memory (it would take 35 MB more held whole).
TEST(RenderMaterial, PeakMemoryDoesNotGrowWithTheInput) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("short.wav"), {48000, {noise(48000, 0.5f, 1), noise(48000, 0.5f, 2)}}));
    ASSERT_TRUE(
        write_sound(folder.file("long.wav"), {48000, {noise(30 * 48000, 0.5f, 3), noise(30 * 48000, 0.5f, 4)}}));
    long short_kb = peak_memory_kb(
        {"render", "platetank~", folder.file("short.wav"), "--tail", "0", "-o", folder.file("short-out.wav")});
    long long_kb = peak_memory_kb(
        {"render", "platetank~", folder.file("long.wav"), "--tail", "0", "-o", folder.file("long-out.wav")});
    // Without these two checks a pair of failed runs would pass, as -1 minus -1 is 0.
    ASSERT_GT(short_kb, 0);
    ASSERT_GT(long_kb, 0);
    // The 29 extra seconds of two float channels are 29 * 48000 * 2 * 4 bytes, about 11 MB, so
    // holding even the input whole would go well beyond these 2 MB.
    EXPECT_LT(long_kb - short_kb, 2048) << short_kb << " kB for 1 s, " << long_kb << " kB for 30 s";
    // The saving counts only if the long run did all its work, so its output must have every
    // frame.
    EXPECT_EQ(read_sound(folder.file("long-out.wav")).channels.at(0).size(), 30u * 48000u);
}

// Frames counted by reading to the end, as a decoder gives them.
size_t frames_decoded(const std::string &path) {
    SF_INFO info;
    // libsndfile wants the format field at zero when it opens a file to read.
    std::memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0;
    // sf_readf_float counts in frames, so the buffer needs room for 4096 samples of each channel.
    std::vector<float> block(4096 * static_cast<size_t>(info.channels));
    size_t frames = 0;
    while (sf_count_t got = sf_readf_float(file, block.data(), 4096)) frames += static_cast<size_t>(got);
    sf_close(file);
    return frames;
}

// The command that encodes a WAV into an MP3, or "" when neither sox
// with its MP3 format nor ffmpeg is there.
std::string mp3_encoder(const ScratchFolder &folder) {
    // A real encode is tried instead of looking for the program, because sox can be installed
    // without support for writing MP3.
    std::string probe_in = folder.file("probe.wav"), probe_out = folder.file("probe.mp3");
    write_sound(probe_in, {44100, {impulse(100)}});
    std::string found;
    if (std::system(("sox " + probe_in + " " + probe_out + " >/dev/null 2>&1").c_str()) == 0)
        found = "sox";
    else if (std::system(("ffmpeg -loglevel error -y -i " + probe_in + " " + probe_out + " >/dev/null 2>&1").c_str()) ==
             0)
        found = "ffmpeg";
    // The probe files go again whether or not an encoder was found, so they do not stay in the
    // caller's folder.
    std::remove(probe_in.c_str());
    std::remove(probe_out.c_str());
    return found;
}

// An MP3 without the length written down: its header's frame count is an
// estimate, the decoder gives a few hundred frames fewer. All of those
// are rendered; a damaged stream is one line naming the file and where.
TEST(RenderMaterial, AnMp3IsReadToTheDecodersEndAndADecodeErrorSaysWhere) {
    ScratchFolder folder;
    std::string encoder = mp3_encoder(folder);
    if (encoder.empty())
        GTEST_SKIP() << "no MP3 encoder (sox with libsox-fmt-mp3, or ffmpeg): scripts/deps.sh installs one";
    ASSERT_TRUE(write_sound(folder.file("tone.wav"), {44100, {tone(88200, 440.0, 0.5f), tone(88200, 660.0, 0.5f)}}));
    // For ffmpeg, -write_xing 0 leaves out the header frame that would record the length.
    std::string encode = encoder == "sox" ? "sox " + folder.file("tone.wav") + " " + folder.file("tone.mp3")
                                          : "ffmpeg -loglevel error -i " + folder.file("tone.wav") + " -write_xing 0 " +
                                                folder.file("tone.mp3");
    ASSERT_EQ(std::system(encode.c_str()), 0);
    size_t decoded = frames_decoded(folder.file("tone.mp3"));
    // Guards the comparison below: frames_decoded returns 0 for a file it cannot open, and the
    // tone went in with 88200 frames.
    ASSERT_GT(decoded, 80000u);
    CommandResult result =
        msphost(render_of("platetank~ 500 " + folder.file("tone.mp3") + " --tail 0 --mix 0", folder.file("out.wav")));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Sound out = read_sound(folder.file("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    // With --tail 0 nothing is added after the input, so the output length is the number of frames
    // the host read.
    EXPECT_EQ(out.channels[0].size(), decoded);

    // Zeros from a quarter of the way in, where no frame header is found again.
    std::string bytes;
    {
        std::FILE *file = std::fopen(folder.file("tone.mp3").c_str(), "rb");
        char buffer[4096];
        while (size_t got = std::fread(buffer, 1, sizeof buffer, file)) bytes.append(buffer, got);
        std::fclose(file);
    }
    // In a file of 40000 bytes this clears bytes 10000 to 38999 and keeps the last 1000. The range
    // is valid only while a quarter of the size is no more than the size less 1000, so for files
    // from about 1334 bytes up.
    std::fill(bytes.begin() + static_cast<long>(bytes.size() / 4), bytes.end() - 1000, '\0');
    {
        std::FILE *file = std::fopen(folder.file("damaged.mp3").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    CommandResult damaged =
        msphost(render_of("platetank~ 500 " + folder.file("damaged.mp3") + " --tail 0", folder.file("damaged.wav")));
    // Exit code 1 is for a file that fails; wrong usage gives 2.
    EXPECT_EQ(damaged.exit_code, 1);
    std::vector<std::string> lines = lines_of(damaged.err);
    ASSERT_FALSE(lines.empty());
    std::string prefix = "msphost: " + folder.file("damaged.mp3") + ": cannot decode after frame ";
    EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << damaged.err;
    // Counts the host's own lines that are not notices: the decode error must be the only one.
    // Lines without the "msphost: " prefix are left out of the count.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.rfind("msphost: ", 0) == 0 && line.find("notice") == std::string::npos;
                            }),
              1)
        << damaged.err;
    EXPECT_FALSE(read_sound(folder.file("damaged.wav")).channels.size() > 0) << "no output left behind";
}

// Both commands are refused with exit code 2, and the whole of stderr is compared, so one line
// with its newline is all that may be printed. The second shows that run checks the inlet number
// of --send in the same words as render.
TEST(RenderMaterial, IrOfAClassWithoutADecayArgumentSaysWhy) {
    CommandResult result = msphost("ir ztimes~");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err,
              "msphost: ztimes~ takes no creation argument, so ir has no decay time to set and measure (it measures a "
              "class whose argument is its decay time in ms, as platetank~)\n");
    CommandResult bad_send = msphost("run platetank~ --send 'float 3 100'");
    EXPECT_EQ(bad_send.exit_code, 2);
    EXPECT_EQ(bad_send.err, "msphost: --send 'float 3 100': platetank~ has inlets 0 to 1\n");
}

// What docs/plate.md tells of the plate's sound, on the samples msphost
// writes: the first arrival at 4217 samples whatever the rate, one
// shortest decay for every setting below it, outlets largely out of phase,
// and loudness that rises with the decay.
TEST(RenderMaterial, ThePlatesCharacterAsItsPageTellsIt) {
    ScratchFolder folder;
    for (int rate : {44100, 48000, 96000}) {
        // The click is shorter than the plate's first delay, so the arrival falls in the tail. At
        // 44100 Hz, 0.2 s adds 8820 frames, enough to reach sample 4217; higher rates add more.
        std::vector<float> click(100, 0.0f);
        click[0] = 1.0f;
        std::string in = folder.file("click" + std::to_string(rate) + ".wav");
        std::string out = folder.file("click-out" + std::to_string(rate) + ".wav");
        ASSERT_TRUE(write_sound(in, {rate, {click}}));
        ASSERT_EQ(msphost(render_of("platetank~ 1000 " + in + " --tail 0.2", out)).exit_code, 0);
        Sound wet = read_sound(out);
        for (const std::vector<float> &outlet : wet.channels) {
            // The click sits at index 0, so the index of the first nonzero sample is the delay
            // itself. A silent outlet gives the length of the file and fails the comparison.
            size_t first =
                std::find_if(outlet.begin(), outlet.end(), [](float s) { return s != 0.0f; }) - outlet.begin();
            EXPECT_EQ(first, 4217u) << rate << " Hz";
        }
    }

    std::vector<float> x = noise(88200, 0.03f, 11);
    ASSERT_TRUE(write_sound(folder.file("noise.wav"), {44100, {x}}));
    // Renders the same noise with the given decay, each to a file named after it, so that the
    // outputs differ in nothing but the decay.
    auto wet = [&](const std::string &decay_ms) {
        std::string out = folder.file("wet" + decay_ms + ".wav");
        CommandResult result =
            msphost(render_of("platetank~ " + decay_ms + " " + folder.file("noise.wav") + " --tail 0", out));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return read_sound(out);
    };
    Sound at_1 = wet("1"), at_10 = wet("10"), at_100 = wet("100"), at_350 = wet("350");
    // 100 ms differs from the shortest decay only 60 dB below its peak,
    // 350 ms audibly.
    auto largest_difference_db = [](const std::vector<float> &a, const std::vector<float> &b) {
        // The largest sample difference relative to the peak of the first signal: a peak of 0.5
        // and a difference of 0.0005 give -60 dB. Equal signals give minus infinity, which passes
        // any upper limit. The second vector must be at least as long as the first.
        float peak = 0.0f, difference = 0.0f;
        for (size_t i = 0; i < a.size(); ++i) {
            peak = std::max(peak, std::fabs(a[i]));
            difference = std::max(difference, std::fabs(a[i] - b[i]));
        }
        return 20.0 * std::log10((double)difference / peak);
    };
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(differing_bits(at_1.channels[c], at_10.channels[c]), 0u) << c;
        EXPECT_LT(largest_difference_db(at_1.channels[c], at_100.channels[c]), -60.0) << c;
        EXPECT_GT(largest_difference_db(at_1.channels[c], at_350.channels[c]), -30.0) << c;
    }

    // Steady state: the second second of noise.
    auto power_db = [](const std::vector<float> &a) {
        // Mean square over samples 44100 to 88199 in decibels: an RMS of 0.1 gives -20 dB.
        double sum = 0.0;
        for (size_t i = 44100; i < 88200; ++i) sum += (double)a[i] * a[i];
        return 10.0 * std::log10(sum / 44100.0);
    };
    Sound short_decay = wet("500"), long_decay = wet("20000");
    const std::vector<float> &left = short_decay.channels[0], &right = short_decay.channels[1];
    double lr = 0.0, ll = 0.0, rr = 0.0;
    for (size_t i = 44100; i < 88200; ++i) {
        lr += (double)left[i] * right[i];
        ll += (double)left[i] * left[i];
        rr += (double)right[i] * right[i];
    }
    // The correlation of the outlets, scaled by their energies to lie between -1 and 1. A right
    // channel that is the left one inverted gives -1, and unrelated signals come out near 0.
    EXPECT_LT(lr / std::sqrt(ll * rr), -0.5);
    // 6 dB is about four times the power.
    EXPECT_GT(power_db(long_decay.channels[0]) - power_db(left), 6.0);
}

}  // namespace
}  // namespace msp::test
