// msphost render through the command line, on files the tests write.
#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/audio_files.h"
#include "tests/support.h"

namespace msp::test {
namespace {

std::vector<float> noise(size_t frames, float amplitude) {
    std::vector<float> samples(frames);
    uint32_t state = 12345;
    for (float &sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return samples;
}

// The rows msphost run prints, one vector per column.
std::vector<std::vector<float>> columns_of(const std::string &text) {
    std::vector<std::vector<float>> columns;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        float value;
        for (size_t k = 0; fields >> value; ++k) {
            if (columns.size() <= k) columns.resize(k + 1);
            columns[k].push_back(value);
        }
    }
    return columns;
}

std::string rows_of(const std::vector<float> &samples) {
    std::string text;
    char number[32];
    for (float sample : samples) {
        std::snprintf(number, sizeof number, "%.9g\n", static_cast<double>(sample));
        text += number;
    }
    return text;
}

TEST(Render, ClickThroughPlatetankEqualsRunSampleForSample) {
    ScratchFolder folder;
    std::vector<float> input = impulse(3000);
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {input}}));
    for (const char *vector : {"64", "100"}) {
        CommandResult rendered = msphost(std::string("render platetank~ 1000 ") + folder.file("click.wav") + " -o " +
                                         folder.file("out.wav") + " --tail 0 --force --vector " + vector);
        ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
        CommandResult run = msphost(std::string("run platetank~ 1000 --vector ") + vector, rows_of(input));
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::vector<float>> expected = columns_of(run.out);
        int format = 0;
        Sound out = read_sound(folder.file("out.wav"), &format);
        EXPECT_EQ(format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        ASSERT_EQ(out.channels.size(), 2u);
        ASSERT_EQ(expected.size(), 2u);
        for (size_t c = 0; c < 2; ++c) {
            ASSERT_EQ(out.channels[c].size(), 3000u);
            size_t differing = 0;
            for (size_t i = 0; i < 3000; ++i) differing += bits(out.channels[c][i]) != bits(expected[c][i]);
            EXPECT_EQ(differing, 0u) << "channel " << c << ", vector " << vector;
        }
    }
}

TEST(Render, DefaultTailRunsUntilASecondBelowMinus120dB) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    CommandResult result = msphost("render platetank~ 100 " + folder.file("click.wav") + " -o " + folder.file("out.wav"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Sound out = read_sound(folder.file("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    size_t frames = out.channels[0].size();
    // A 100 ms decay falls 120 dB in 0.2 s: the render ends one second of
    // quiet after that, within a vector.
    ASSERT_GT(frames, 44100u);
    EXPECT_LT(frames, 2u * 44100u);
    size_t last_loud = 0;
    for (const auto &channel : out.channels) {
        for (size_t i = 0; i < frames; ++i) {
            if (std::fabs(channel[i]) >= 1e-6f) last_loud = std::max(last_loud, i);
        }
    }
    EXPECT_GE(frames - 1 - last_loud, 44100u);
    EXPECT_LT(frames - 1 - last_loud, 44100u + 64u);
    // More than a second of audio, stderr not a terminal: one summary line.
    EXPECT_NE(result.err.find("s of audio in"), std::string::npos) << result.err;
}

TEST(Render, TimedSendActsFromTheNextVectorBoundary) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(44100)}}));
    std::string common = "render platetank~ 2000 " + folder.file("click.wav") + " --tail 0 -o ";
    ASSERT_EQ(msphost(common + folder.file("plain.wav")).exit_code, 0);
    CommandResult sent = msphost(common + folder.file("sent.wav") + " --send 'float 1 50@0.5'");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    Sound plain = read_sound(folder.file("plain.wav")), changed = read_sound(folder.file("sent.wav"));
    ASSERT_EQ(plain.channels.size(), 2u);
    ASSERT_EQ(changed.channels.size(), 2u);
    // 0.5 s is sample 22050; the next boundary of 64-sample vectors is 22080.
    size_t first_difference = plain.channels[0].size();
    for (size_t c = 0; c < 2; ++c) {
        for (size_t i = 0; i < plain.channels[c].size(); ++i) {
            if (bits(plain.channels[c][i]) != bits(changed.channels[c][i])) {
                first_difference = std::min(first_difference, i);
                break;
            }
        }
    }
    EXPECT_GE(first_difference, 22080u);
    EXPECT_LT(first_difference, 22080u + 64u);
}

TEST(Render, InletOptionAndShorterInputsPaddedWithZeros) {
    ScratchFolder folder;
    std::vector<float> x = noise(300, 0.5f), y = noise(300, 0.25f);
    ASSERT_TRUE(write_sound(folder.file("xy.wav"), {44100, {x, y}}));
    ASSERT_TRUE(write_sound(folder.file("one.wav"), {44100, {std::vector<float>(100, 1.0f)}}));
    CommandResult result = msphost("render ztimes~ " + folder.file("xy.wav") + " --inlet 2=" + folder.file("one.wav") +
                                   ":1 --tail 0 -o " + folder.file("out.wav"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Sound out = read_sound(folder.file("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), 300u);
    for (size_t i = 0; i < 300; ++i) {
        float gain = i < 100 ? 1.0f : 0.0f;  // one.wav ends after 100 frames
        EXPECT_NEAR(out.channels[0][i], x[i] * gain, 1e-6f) << i;
        EXPECT_NEAR(out.channels[1][i], y[i] * gain, 1e-6f) << i;
    }
}

TEST(Render, BitsAndFormatFollowTheOptionAndTheExtension) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(64)}}));
    const struct {
        const char *name, *bits;
        int format;
    } cases[] = {{"a.wav", "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                 {"a.aiff", "24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                 {"a.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}};
    for (const auto &c : cases) {
        std::string bits = *c.bits ? std::string(" --bits ") + c.bits : "";
        CommandResult result = msphost("render platetank~ " + folder.file("click.wav") + " --tail 0 -o " +
                                       folder.file(c.name) + bits);
        ASSERT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
        int format = 0;
        Sound out = read_sound(folder.file(c.name), &format);
        EXPECT_EQ(format, c.format) << c.name;
        EXPECT_EQ(out.channels.size(), 2u) << c.name;
    }
}

// Spectral hosting: the level and phase of the input, turned back into
// bins by levelrect~, must give the input back after the latency.
TEST(Render, SpectralLevelrectGivesTheInputBackAfterTheLatency) {
    ScratchFolder folder;
    std::vector<float> input = noise(5000, 0.5f);
    ASSERT_TRUE(write_sound(folder.file("noise.wav"), {44100, {input}}));
    const struct {
        const char *window;
        int size, overlap;
    } cases[] = {{"hann", 256, 4}, {"hann", 512, 2}, {"sine", 256, 2}, {"rect", 128, 1}};
    for (const auto &c : cases) {
        std::string out = folder.file(std::string(c.window) + std::to_string(c.overlap) + ".wav");
        CommandResult result = msphost("render --fft " + std::to_string(c.size) + " --overlap " +
                                       std::to_string(c.overlap) + " --window " + c.window + " levelrect~ " +
                                       folder.file("noise.wav") + " -o " + out);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        Sound rendered = read_sound(out);
        ASSERT_EQ(rendered.channels.size(), 1u);
        size_t latency = static_cast<size_t>(c.size - c.size / c.overlap);
        ASSERT_EQ(rendered.channels[0].size(), input.size() + latency) << c.window;
        double worst = 0.0;
        for (size_t i = 0; i < latency; ++i) worst = std::max(worst, std::fabs(double(rendered.channels[0][i])));
        for (size_t i = 0; i < input.size(); ++i) {
            worst = std::max(worst, std::fabs(double(rendered.channels[0][i + latency]) - input[i]));
        }
        EXPECT_LT(20.0 * std::log10(worst), -90.0) << c.window << " " << c.size << "/" << c.overlap;
    }
}

TEST(Render, SpectrogramPictureAndNumbers) {
    ScratchFolder folder;
    // A sine right on bin 32 of a 512-point transform.
    std::vector<float> sine(44100 / 4);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 32 * i / 512.0));
    ASSERT_TRUE(write_sound(folder.file("sine.wav"), {44100, {sine}}));
    CommandResult result = msphost("render --fft 512 --overlap 4 binlevel~ " + folder.file("sine.wav") + " -o " +
                                   folder.file("spectrum.png") + " --csv " + folder.file("spectrum.csv"));
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // The numbers: the hann window's gain at the peak is N/4, so the bin
    // holds 20 log10(0.5 * 512 / 4) dB in the frames inside the sine.
    std::ifstream csv(folder.file("spectrum.csv"));
    std::string header, row;
    ASSERT_TRUE(std::getline(csv, header));
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 257);
    EXPECT_EQ(header.substr(0, 7), "time_s,");
    std::vector<std::string> rows;
    while (std::getline(csv, row)) rows.push_back(row);
    // Frames every 128 samples over the sine and its latency of 384.
    ASSERT_EQ(rows.size(), (sine.size() + 384 + 127) / 128);
    std::stringstream middle(rows[rows.size() / 2]);
    std::vector<double> values;
    for (std::string field; std::getline(middle, field, ',');) values.push_back(std::stod(field));
    ASSERT_EQ(values.size(), 258u);
    EXPECT_NEAR(values[1 + 32], 20.0 * std::log10(64.0), 0.01);
    EXPECT_LT(values[1 + 100], values[1 + 32] - 60.0);

    Picture picture = read_picture(folder.file("spectrum.png"));
    ASSERT_EQ(picture.width, 1040);
    ASSERT_EQ(picture.height, 520);
    // The plot spans x 100..900 and y 50..450, 0 to 22050 Hz upwards; the
    // sine's bin 32 is 2756 Hz, 50 pixels above the bottom.
    auto brightness = [&picture](int x, int y) {
        Picture::Pixel p = picture.at(x, y);
        return p.r + p.g + p.b;
    };
    EXPECT_GT(brightness(500, 450 - 50), 600);
    EXPECT_LT(brightness(500, 150), 60);
    // The colour scale beside it: bright at its top, dark at its bottom.
    EXPECT_GT(brightness(942, 52), 650);
    EXPECT_LT(brightness(942, 447), 30);
}

TEST(Render, BadInputGivesOneLineAndLeavesNoFile) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("good.wav"), {44100, {impulse(2000)}}));
    ASSERT_TRUE(write_sound(folder.file("other-rate.wav"), {48000, {impulse(100)}}));
    {
        std::FILE *text = std::fopen(folder.file("text.wav").c_str(), "w");
        std::fputs("not audio at all\n", text);
        std::fclose(text);
        std::FILE *whole = std::fopen(folder.file("good.wav").c_str(), "rb");
        std::FILE *cut = std::fopen(folder.file("cut.wav").c_str(), "wb");
        char bytes[1000];
        size_t got = std::fread(bytes, 1, sizeof bytes, whole);
        std::fwrite(bytes, 1, got, cut);
        std::fclose(whole);
        std::fclose(cut);
    }
    std::vector<std::string> before = folder.entries();
    std::string good = folder.file("good.wav"), out = folder.file("out.wav");
    const struct {
        std::string arguments;
        int exit_code;
        std::string named;
    } cases[] = {
        {"render platetank~ " + folder.file("missing.wav") + " -o " + out, 1, "missing.wav"},
        {"render platetank~ " + folder.file("") + " -o " + out, 1, "folder"},
        {"render platetank~ " + folder.file("cut.wav") + " -o " + out, 1, "cut.wav: truncated"},
        {"render platetank~ " + folder.file("text.wav") + " -o " + out, 1, "text.wav"},
        {"render nosuchclass~ " + good + " -o " + out, 2, "nosuchclass~"},
        {"render --fft 1000 levelrect~ " + good + " -o " + out, 2, "--fft 1000"},
        {"render --fft 8 levelrect~ " + good + " -o " + out, 2, "--fft 8"},
        {"render --fft 131072 levelrect~ " + good + " -o " + out, 2, "--fft 131072"},
        {"render --fft 512 --overlap 3 levelrect~ " + good + " -o " + out, 2, "--overlap 3"},
        {"render platetank~ " + good + " -o /no/such/folder/out.wav", 1, "/no/such/folder/out.wav"},
        {"render platetank~ " + good + " -o " + folder.file("out.xyz"), 2, "out.xyz"},
        {"render ztimes~ " + good + " " + folder.file("other-rate.wav") + " -o " + out, 2, "other-rate.wav"},
        // The spectrogram's temporary file exists when the CSV fails.
        {"render --fft 512 binlevel~ " + good + " -o " + folder.file("s.png") + " --csv /no/such/folder/s.csv", 1,
         "/no/such/folder/s.csv"},
    };
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments << "\n" << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(folder.entries(), before) << c.arguments;
    }
}

TEST(Render, ExistingOutputIsReplacedOnlyWithForce) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(64)}}));
    ASSERT_TRUE(write_sound(folder.file("out.wav"), {44100, {std::vector<float>(7, 0.25f)}}));
    std::string command = "render platetank~ " + folder.file("click.wav") + " --tail 0 -o " + folder.file("out.wav");
    CommandResult refused = msphost(command);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("out.wav: exists; --force replaces it"), std::string::npos) << refused.err;
    EXPECT_EQ(read_sound(folder.file("out.wav")).channels.size(), 1u);
    CommandResult forced = msphost(command + " --force");
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    Sound out = read_sound(folder.file("out.wav"));
    EXPECT_EQ(out.channels.size(), 2u);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "out.wav"}));
}

}  // namespace
}  // namespace msp::test
