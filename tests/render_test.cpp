// SPDX-License-Identifier: GPL-3.0-or-later
// msphost render through the command line, on files the tests write.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/audio_files.h"
#include "tests/noise.h"
#include "tests/support.h"

namespace msp::test {
namespace {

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

// A sine right on bin `bin` of an `n`-point transform.
std::vector<float> bin_sine(size_t frames, int n, int bin, float amplitude) {
    std::vector<float> sine(frames);
    for (size_t i = 0; i < frames; ++i) {
        sine[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * bin * static_cast<double>(i) / n));
    }
    return sine;
}

// Where a spectrogram panel lies, as docs/rendering.md gives the layout: 800
// wide at x 100; one panel 400 high at y 60, more 280 high from y 80, 56
// apart; the colour scale 24 wide at x 930 over all of them, from its top
// (0 dB for these inputs) down 100 dB.
struct PanelGeometry {
    int left = 100, top, height;
    int scale_top, scale_height;
    double seconds = 0.25 + 384.0 / 44100;  // the time axis's length
    bool log = true;
};
PanelGeometry panel(int k, int count) {
    PanelGeometry geometry;
    geometry.height = count == 1 ? 400 : 280;
    int first = count == 1 ? 60 : 80;
    geometry.top = first + k * (geometry.height + 56);
    geometry.scale_top = first;
    geometry.scale_height = count * geometry.height + (count - 1) * 56;
    return geometry;
}

int brightness(Picture::Pixel p) {
    return p.r + p.g + p.b;
}

// The sine's bin is bright at its row in the middle of the time axis and
// reads `dbfs` on the colour scale; an octave and more away it is dark.
void expect_sine_panel(const Picture &picture, const PanelGeometry &geometry, int rate, int n, int bin, double dbfs) {
    double bin_width = static_cast<double>(rate) / n, nyquist = rate / 2.0;
    auto row_of = [&](double frequency) {
        double low = geometry.log ? std::max(20.0, bin_width / 2) : 0.0;
        double fraction = geometry.log ? std::log(frequency / low) / std::log(nyquist / low) : frequency / nyquist;
        return geometry.top + geometry.height - static_cast<int>(std::lround(fraction * geometry.height));
    };
    int x = geometry.left + static_cast<int>(0.1 / geometry.seconds * 800);
    int row = row_of(bin * bin_width);
    int brightest = row;
    for (int y = row - 3; y <= row + 3; ++y) {
        if (brightness(picture.at(x, y)) > brightness(picture.at(x, brightest))) brightest = y;
    }
    Picture::Pixel cell = picture.at(x, brightest);
    EXPECT_GT(brightness(cell), 500) << "bin " << bin;
    for (double away : {bin * bin_width / 4, bin * bin_width * 2}) {
        if (away < nyquist) {
            EXPECT_LT(brightness(picture.at(x, row_of(away))), 60) << away << " Hz";
        }
    }
    // The colour scale's row nearest in colour gives the level.
    int nearest = geometry.scale_top;
    auto distance = [&cell](Picture::Pixel p) {
        return std::abs(p.r - cell.r) + std::abs(p.g - cell.g) + std::abs(p.b - cell.b);
    };
    for (int y = geometry.scale_top + 1; y < geometry.scale_top + geometry.scale_height - 1; ++y) {
        if (distance(picture.at(942, y)) < distance(picture.at(942, nearest))) nearest = y;
    }
    EXPECT_LT(distance(picture.at(942, nearest)), 12);
    double read = -(nearest + 0.5 - geometry.scale_top) / geometry.scale_height * 100.0;
    EXPECT_NEAR(read, dbfs, 2.0) << "bin " << bin;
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
    CommandResult result =
        msphost("render platetank~ 100 " + folder.file("click.wav") + " -o " + folder.file("out.wav"));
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
    std::vector<float> x = noise(300, 0.5f, 12345), y = noise(300, 0.25f, 12345);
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
        CommandResult result =
            msphost("render platetank~ " + folder.file("click.wav") + " --tail 0 -o " + folder.file(c.name) + bits);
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
    std::vector<float> input = noise(5000, 0.5f, 12345);
    ASSERT_TRUE(write_sound(folder.file("noise.wav"), {44100, {input}}));
    const struct {
        const char *window;
        int size, overlap;
    } cases[] = {{"hann", 256, 4}, {"hann", 512, 2}, {"sine", 256, 2}, {"rect", 128, 1}};
    for (const auto &c : cases) {
        std::string out = folder.file(std::string(c.window) + std::to_string(c.overlap) + ".wav");
        CommandResult result =
            msphost("render --fft " + std::to_string(c.size) + " --overlap " + std::to_string(c.overlap) +
                    " --window " + c.window + " levelrect~ " + folder.file("noise.wav") + " -o " + out);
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
    std::vector<float> sine = bin_sine(44100 / 4, 512, 32, 0.5f);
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
    ASSERT_EQ(picture.height, 530);
    expect_sine_panel(picture, panel(0, 1), 44100, 512, 32, -6.02);
}

// More frames than the plot's 800 columns: 2000 frames, two and a half to
// a column, each column showing the frames from 2.5·x to 2.5·(x + 1)
// (rounded down). A tone from input sample 16000 to 24000 reaches frames
// 1000 to 1502 (a frame of 64 every 16, 48 of latency; the window's first
// sample weighs nothing), so columns 400 to 601 show it and 399 and 602
// are silent; the CSV has a row for every frame.
TEST(Render, SpectrogramOfMoreFramesThanColumns) {
    ScratchFolder folder;
    std::vector<float> input(32000 - 48, 0.0f);
    for (size_t i = 16000; i < 24000; ++i) input[i] = 0.5f * static_cast<float>(std::sin(M_PI * (i / 4.0 + 0.125)));
    ASSERT_TRUE(write_sound(folder.file("tone.wav"), {44100, {input}}));
    CommandResult result = msphost("render --fft 64 --overlap 4 binlevel~ " + folder.file("tone.wav") + " -o " +
                                   folder.file("s.png") + " --csv " + folder.file("s.csv"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::ifstream csv(folder.file("s.csv"));
    size_t rows = 0;
    for (std::string row; std::getline(csv, row);) ++rows;
    EXPECT_EQ(rows, 1u + 2000u);
    Picture picture = read_picture(folder.file("s.png"));
    ASSERT_EQ(picture.width, 1040);
    PanelGeometry geometry = panel(0, 1);
    Picture::Pixel silence = picture.at(geometry.left + 10, geometry.top + geometry.height / 2);
    auto shown = [&](int column) {
        int differing = 0;
        for (int y = geometry.top; y < geometry.top + geometry.height; ++y) {
            Picture::Pixel p = picture.at(geometry.left + column, y);
            differing += p.r != silence.r || p.g != silence.g || p.b != silence.b;
        }
        return differing;
    };
    EXPECT_EQ(shown(399), 0);
    EXPECT_GT(shown(400), 0);
    EXPECT_GT(shown(500), 0);
    EXPECT_GT(shown(601), 0);
    EXPECT_EQ(shown(602), 0);
}

// The same layout in each format: the SVG and the PDF drawn as a viewer
// draws them show the sine where the PNG does; the PDF holds its texts,
// the page size and the cells as one embedded image.
TEST(Render, SpectrogramAsSvgAndPdf) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("sine.wav"), {44100, {bin_sine(44100 / 4, 512, 32, 0.5f)}}));
    for (const char *name : {"s.svg", "s.pdf"}) {
        CommandResult result =
            msphost("render --fft 512 --overlap 4 binlevel~ " + folder.file("sine.wav") + " -o " + folder.file(name));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        Picture picture = draw_vector_picture(folder.file(name));
        ASSERT_EQ(picture.width, 1040) << name;
        ASSERT_EQ(picture.height, 530) << name;
        expect_sine_panel(picture, panel(0, 1), 44100, 512, 32, -6.02);
    }
    std::string svg = command_output("cat " + folder.file("s.svg"));
    EXPECT_EQ(svg.find("<?xml"), 0u);
    EXPECT_NE(svg.find("width=\"1040px\" height=\"530px\""), std::string::npos);
    // The cells are one image, not a rectangle each.
    size_t images = 0;
    for (size_t at = svg.find("<image"); at != std::string::npos; at = svg.find("<image", at + 1)) ++images;
    EXPECT_EQ(images, 1u);
    EXPECT_EQ(std::system(("xmllint --noout " + folder.file("s.svg")).c_str()), 0);
    // cairo writes text as glyph outlines, each character a use of its
    // glyph: the title alone has 43 that are not blanks.
    size_t glyphs = 0;
    for (size_t at = svg.find("<use xlink:href=\"#glyph"); at != std::string::npos;
         at = svg.find("<use xlink:href=\"#glyph", at + 1)) {
        ++glyphs;
    }
    EXPECT_GT(glyphs, 100u);

    std::string text = command_output("pdftotext " + folder.file("s.pdf") + " -");
    for (const char *expected : {"sine.wav: binlevel~, FFT 512, hann window, hop 128", "time (s)", "frequency (Hz)",
                                 "level (dBFS)", "1k", "10k", "-100"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    }
    EXPECT_NE(command_output("pdfinfo " + folder.file("s.pdf")).find("Page size:       1040 x 530 pts"),
              std::string::npos);
    std::vector<std::string> images_listed = lines_of(command_output("pdfimages -list " + folder.file("s.pdf")));
    ASSERT_EQ(images_listed.size(), 3u);  // two header lines
    EXPECT_NE(images_listed[2].find(" image     800   400  rgb "), std::string::npos) << images_listed[2];

    // No date of writing: a second later the same bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const char *name : {"s.svg", "s.pdf"}) {
        std::string again = folder.file(std::string("again-") + name);
        CommandResult result =
            msphost("render --fft 512 --overlap 4 binlevel~ " + folder.file("sine.wav") + " -o " + again);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(command_output("cat " + again), command_output("cat " + folder.file(name))) << name;
    }
}

// Silent frames (every bin of the input below -120 dBFS) are drawn as
// silence and leave the scale alone, which noise at -170 dBFS would set
// high, read against its first bin. The scale of a relative level tops
// where 1 % of the levels lie above: in the sine's frames 5 bins of 257
// lie above -10 dB (bins 0, 1, 31, 32, 33: 0, -6.0, -7.6, -1.6, -7.6 dB), so
// the top is 0 dB, though the frames at the sine's end read up to +4.6.
TEST(Render, FramelevelSilenceIsDarkAndSetsNoScale) {
    ScratchFolder folder;
    // A sine on bin 32 over a DC offset: bin 32 reads 20 log10(64 / 76.8)
    // dB against bin 0, the frame's first. Then a whisper of noise.
    std::vector<float> input = bin_sine(44100 / 4, 512, 32, 0.5f);
    for (float &sample : input) sample += 0.3f;
    std::vector<float> whisper = noise(44100 / 4, 3e-9f, 12345);
    input.insert(input.end(), whisper.begin(), whisper.end());
    ASSERT_TRUE(write_sound(folder.file("in.wav"), {44100, {input}}));
    CommandResult result = msphost("render --fft 512 --overlap 4 framelevel~ " + folder.file("in.wav") + " -o " +
                                   folder.file("s.png") + " --csv " + folder.file("s.csv"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The whisper's frames read high against their first bin.
    std::ifstream csv(folder.file("s.csv"));
    std::string row;
    double whisper_loudest = -INFINITY;
    for (size_t k = 0; std::getline(csv, row); ++k) {
        std::stringstream fields(row);
        std::string field;
        std::getline(fields, field, ',');
        if (k == 0 || std::stod(field) < 0.3) continue;
        while (std::getline(fields, field, ',')) {
            double value = std::stod(field);
            if (std::isfinite(value)) whisper_loudest = std::max(whisper_loudest, value);
        }
    }
    EXPECT_GT(whisper_loudest, 20.0);

    Picture picture = read_picture(folder.file("s.png"));
    ASSERT_EQ(picture.width, 1040);
    PanelGeometry geometry = panel(0, 1);
    geometry.seconds = 0.5 + 384.0 / 44100;
    expect_sine_panel(picture, geometry, 44100, 512, 32, 20.0 * std::log10(64.0 / 76.8));
    // From 0.3 s on the whisper alone: every pixel the scale's bottom colour.
    int from = geometry.left + static_cast<int>(std::ceil((0.3 + 384.0 / 44100) / geometry.seconds * 800));
    size_t lit = 0;
    for (int x = from; x < geometry.left + 800; ++x) {
        for (int y = geometry.top; y < geometry.top + geometry.height; ++y) {
            Picture::Pixel p = picture.at(x, y);
            lit += p.r != 0 || p.g != 0 || p.b != 4;
        }
    }
    EXPECT_EQ(lit, 0u);
}

// A class that takes one input channel runs once per channel of a
// multichannel file: a panel each, or an output channel each.
TEST(Render, SpectralStereoRunsAnInstancePerChannel) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("stereo.wav"),
                            {44100, {bin_sine(44100 / 4, 512, 32, 0.5f), bin_sine(44100 / 4, 512, 96, 0.25f)}}));
    CommandResult result =
        msphost("render --fft 512 --overlap 4 binlevel~ " + folder.file("stereo.wav") + " -o " + folder.file("s.png"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Picture picture = read_picture(folder.file("s.png"));
    ASSERT_EQ(picture.width, 1040);
    ASSERT_EQ(picture.height, 766);
    expect_sine_panel(picture, panel(0, 2), 44100, 512, 32, -6.02);
    expect_sine_panel(picture, panel(1, 2), 44100, 512, 96, -12.04);

    std::vector<float> left = noise(3000, 0.5f, 12345), right = noise(3000, 0.125f, 12345);
    std::reverse(right.begin(), right.end());
    ASSERT_TRUE(write_sound(folder.file("noise.wav"), {44100, {left, right}}));
    result = msphost("render --fft 256 --overlap 4 levelrect~ " + folder.file("noise.wav") + " -o " +
                     folder.file("out.wav"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Sound out = read_sound(folder.file("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    for (size_t c = 0; c < 2; ++c) {
        const std::vector<float> &expected = c == 0 ? left : right;
        ASSERT_EQ(out.channels[c].size(), expected.size() + 192);
        double worst = 0.0;
        for (size_t i = 0; i < expected.size(); ++i) {
            worst = std::max(worst, std::fabs(double(out.channels[c][i + 192]) - expected[i]));
        }
        EXPECT_LT(worst, 1e-5) << c;
    }
    // Two channels into a class with two inlet pairs still meet in one instance.
    result = msphost("render --fft 256 ztimes~ " + folder.file("noise.wav") + " -o " + folder.file("product.wav"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_sound(folder.file("product.wav")).channels.size(), 1u);
    result = msphost("render --fft 256 binlevel~ " + folder.file("noise.wav") + " -o " + folder.file("s2.png") +
                     " --csv " + folder.file("s.csv"));
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("--csv: one channel only; pick it with --inlet 0=FILE:CHANNEL"), std::string::npos)
        << result.err;
}

// --freq-axis linear: the sine's row from 0 Hz up in proportion.
TEST(Render, SpectrogramLinearFrequencyAxis) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("sine.wav"), {44100, {bin_sine(44100 / 4, 512, 32, 0.5f)}}));
    CommandResult result = msphost("render --fft 512 --overlap 4 binlevel~ " + folder.file("sine.wav") + " -o " +
                                   folder.file("s.png") + " --freq-axis linear");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Picture picture = read_picture(folder.file("s.png"));
    PanelGeometry geometry = panel(0, 1);
    geometry.log = false;
    expect_sine_panel(picture, geometry, 44100, 512, 32, -6.02);
    for (const auto &[arguments, message] : std::vector<std::pair<std::string, std::string>>{
             {"render --fft 512 binlevel~ " + folder.file("sine.wav") + " -o " + folder.file("t.png") +
                  " --freq-axis mel",
              "--freq-axis mel: must be log or linear"},
             {"render platetank~ " + folder.file("sine.wav") + " -o " + folder.file("t.wav") + " --freq-axis log",
              "--freq-axis: only with --fft"},
             {"render --fft 512 levelrect~ " + folder.file("sine.wav") + " -o " + folder.file("t.wav") +
                  " --freq-axis log",
              "--freq-axis: levelrect~ has no level outlet"},
             {"render --fft 512 binlevel~ " + folder.file("sine.wav") + " -o " + folder.file("t.jpg"),
              "-o " + folder.file("t.jpg") + ": must be a .png, .svg or .pdf file"}}) {
        CommandResult refused = msphost(arguments);
        EXPECT_EQ(refused.exit_code, 2) << arguments;
        EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
    }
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
    // The file replaced keeps its permissions; a new one gets a new file's.
    ASSERT_EQ(chmod(folder.file("out.wav").c_str(), 0600), 0);
    CommandResult forced = msphost(command + " --force");
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    Sound out = read_sound(folder.file("out.wav"));
    EXPECT_EQ(out.channels.size(), 2u);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "out.wav"}));
    auto mode_of = [](const std::string &path) {
        struct stat status;
        return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode_of(folder.file("out.wav")), 0600u);
    mode_t mask = umask(022);
    CommandResult fresh =
        msphost("render platetank~ " + folder.file("click.wav") + " --tail 0 -o " + folder.file("new.wav"));
    umask(mask);
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_EQ(mode_of(folder.file("new.wav")), 0644u);
}

// What the class prints from its constructor on comes before the render's
// own lines, and a name taken from its texts is escaped in them.
TEST(Render, ShowsTheConstructorsConsoleLinesEscaped) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("loud.wav"), {44100, {std::vector<float>(100, 0.75f)}}));
    CommandResult result = msphost("render " + fixture_path("escapes~") + " " + folder.file("loud.wav") +
                                   " --tail 0 -o " + folder.file("out.wav"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0], "made \\x1b[2K\\x0dhere");
    EXPECT_EQ(lines[1], "error: title \\x1b]0;owned\\x07 changed");
    EXPECT_NE(lines[2].find(" channel 1 (twice\\x1b[1A\\x1b[2K): 100 samples over full scale"), std::string::npos)
        << lines[2];
}

}  // namespace
}  // namespace msp::test
