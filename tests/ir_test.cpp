// SPDX-License-Identifier: GPL-3.0-or-later
// msphost ir: the decay of platetank~ measured through the command line.
#include <cmath>
#include <sstream>

#include "tests/audio_files.h"
#include "tests/support.h"

namespace msp::test {
namespace {

// The numbers of the table row that starts with `name`.
std::vector<double> table_row(const std::string &out, const std::string &name) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The match is anchored at the line's start and needs a space after the name. The first
        // such line wins, so a sentence that also starts with "broadband " must come after the
        // table row, or no numbers would be read.
        if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
        std::istringstream fields(line.substr(name.size()));
        std::vector<double> values;
        // Reading stops at the first field that is not a number. The name is cut off beforehand,
        // so the 125 of "125 Hz" is not taken for a value.
        for (double value; fields >> value;) values.push_back(value);
        return values;
    }
    // A missing row gives an empty vector, which the callers' size checks turn into a failure
    // before they index it.
    return {};
}

void expect_broadband_within_ten_percent(const char *rate) {
    CommandResult result = msphost(std::string("ir platetank~ 2000 --sr ") + rate);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<double> broadband = table_row(result.out, "broadband");
    ASSERT_EQ(broadband.size(), 3u) << result.out;  // set, left, right
    EXPECT_EQ(broadband[0], 2000.0);
    // 200 is 10 % of the 2000 ms set, so 1800 to 2200 ms passes on each side.
    EXPECT_NEAR(broadband[1], 2000.0, 200.0) << result.out;
    EXPECT_NEAR(broadband[2], 2000.0, 200.0) << result.out;
    // The command's own verdict has to agree with the numbers in its table.
    EXPECT_NE(result.out.find("broadband decay is within 10 % of the 2000 ms set"), std::string::npos) << result.out;
    // Every octave band from 125 Hz to 8 kHz has its row, measured.
    for (const char *band : {"125 Hz", "250 Hz", "500 Hz", "1 kHz", "2 kHz", "4 kHz", "8 kHz"}) {
        std::vector<double> row = table_row(result.out, band);
        ASSERT_EQ(row.size(), 3u) << band << "\n" << result.out;
        // A single band may stray much further than the broadband figure: from half to twice the
        // 2000 ms set. Only the left column is held to this.
        EXPECT_GT(row[1], 1000.0) << band;
        EXPECT_LT(row[1], 4000.0) << band;
    }
}

TEST(Ir, PlatetankBroadbandDecayWithinTenPercentAt44100) {
    expect_broadband_within_ten_percent("44100");
}
TEST(Ir, PlatetankBroadbandDecayWithinTenPercentAt96000) {
    expect_broadband_within_ten_percent("96000");
}

// A 10 ms decay time cannot shorten the paths through the plate: its
// response lasts about a third of a second and is measured from all of it.
TEST(Ir, ShortDecayIsMeasuredFromItsWholeTail) {
    CommandResult result = msphost("ir platetank~ 10 --sr 48000");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("impulse response at 48000 Hz, 0.82 s;"), std::string::npos) << result.out;
    std::vector<double> broadband = table_row(result.out, "broadband");
    ASSERT_EQ(broadband.size(), 3u) << result.out;
    EXPECT_NEAR(broadband[1], 356.5, 0.05) << result.out;
    EXPECT_NEAR(broadband[2], 305.3, 0.05) << result.out;
}

// The response file holds the samples render gives for a click, for twice
// the set decay and a quarter second, and on from there as long as more
// than 10^-12 of its energy (-120 dB) is still to come.
TEST(Ir, ResponseFileIsWhatRenderGivesForAClickUntilFaded) {
    const struct {
        int decay_ms, sample_rate;
        size_t frames;
    } cases[] = {
        {10, 48000, 39348},     // set: 12960
        {500, 44100, 59280},    // set: 55125
        {2000, 44100, 188614},  // set: 187425
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.decay_ms);
        ScratchFolder folder;
        std::string rate = std::to_string(c.sample_rate);
        CommandResult result =
            msphost("ir platetank~ " + std::to_string(c.decay_ms) + " --sr " + rate + " -o " + folder.file("ir.wav"));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        Sound response = read_sound(folder.file("ir.wav"));
        ASSERT_EQ(response.channels.size(), 2u);
        ASSERT_EQ(response.channels[0].size(), c.frames);

        std::vector<float> click(1, 1.0f);
        ASSERT_TRUE(write_sound(folder.file("click.wav"), {c.sample_rate, {click}}));
        ASSERT_EQ(msphost("render platetank~ " + std::to_string(c.decay_ms) + " " + folder.file("click.wav") +
                          " --tail 12 -o " + folder.file("r.wav"))
                      .exit_code,
                  0);
        Sound rendered = read_sound(folder.file("r.wav"));
        ASSERT_EQ(rendered.channels.size(), 2u);
        ASSERT_GT(rendered.channels[0].size(), 2 * c.frames);
        double all = 0, after = 0, last = 0;
        for (size_t c2 = 0; c2 < 2; ++c2) {
            size_t differing = 0;
            for (size_t i = 0; i < rendered.channels[c2].size(); ++i) {
                double e = static_cast<double>(rendered.channels[c2][i]) * rendered.channels[c2][i];
                all += e;
                after += i >= c.frames ? e : 0.0;
                last += i + 1 == c.frames ? e : 0.0;
                if (i < c.frames) differing += bits(response.channels[c2][i]) != bits(rendered.channels[c2][i]);
            }
            EXPECT_EQ(differing, 0u) << c2;
        }
        EXPECT_LE(after, 1e-12 * all);
        if (c.frames > static_cast<size_t>(std::llround((2.0 * c.decay_ms / 1000 + 0.25) * c.sample_rate))) {
            EXPECT_GT(after + last, 1e-12 * all);  // no longer than that
        }
    }
}

// The layout, as docs/rendering.md gives it: a panel per outlet, 700 x 300 at x
// 100, from y 70 and 370 apart, 0..4.28 s (the response's length) for a 2000
// ms decay and 0..-80 dB; the broadband curve drawn dark over the bands.
void expect_decay_panels(const Picture &picture, const std::string &name) {
    ASSERT_EQ(picture.width, 1000) << name;
    ASSERT_EQ(picture.height, 810) << name;
    int x = 100 + static_cast<int>(std::lround(1.0 / (188614 / 44100.0) * 700));
    for (int top : {70, 440}) {
        // Near 1 s each broadband curve lies near -30 dB.
        int darkest = top;
        for (int y = top + 2; y < top + 298; ++y) {
            Picture::Pixel p = picture.at(x, y), d = picture.at(x, darkest);
            if (p.r + p.g + p.b < d.r + d.g + d.b) darkest = y;
        }
        Picture::Pixel p = picture.at(x, darkest);
        EXPECT_LT(p.r + p.g + p.b, 150) << name << " panel at " << top;
        EXPECT_NEAR(-(darkest - top) / 300.0 * 80.0, -30.0, 5.0) << name << " panel at " << top;
    }
    // Text below the last plot (the time axis) and left of each (its level).
    auto dark_in = [&picture](int x0, int y0, int x1, int y1) {
        int count = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                Picture::Pixel p = picture.at(x, y);
                count += p.r + p.g + p.b < 300;
            }
        }
        return count;
    };
    EXPECT_GT(dark_in(400, 765, 500, 790), 30) << name;  // "time (s)"
    EXPECT_GT(dark_in(40, 150, 65, 290), 30) << name;    // "energy decay (dB)"
    EXPECT_GT(dark_in(40, 520, 65, 660), 30) << name;
}

TEST(Ir, DecayPlotShowsEachChannelsCurvesOnLabelledAxes) {
    ScratchFolder folder;
    for (const char *name : {"decay.png", "decay.svg", "decay.pdf"}) {
        CommandResult result = msphost(std::string("ir platetank~ 2000 --plot ") + folder.file(name));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::string path = folder.file(name);
        bool png = path.compare(path.size() - 4, 4, ".png") == 0;
        expect_decay_panels(png ? read_picture(path) : draw_vector_picture(path), name);
    }
    std::string text = command_output("pdftotext " + folder.file("decay.pdf") + " -");
    for (const char *expected : {"platetank~ 2000 ms at 44100 Hz: energy decay", "left", "right", "broadband", "125 Hz",
                                 "8 kHz", "set 2000 ms", "time (s)", "energy decay (dB)"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    }
    // Curves and text only: no image in the PDF.
    EXPECT_EQ(lines_of(command_output("pdfimages -list " + folder.file("decay.pdf"))).size(), 2u);
    EXPECT_EQ(std::system(("xmllint --noout " + folder.file("decay.svg")).c_str()), 0);
}

TEST(Ir, BadInputGivesOneLineAndLeavesNoFile) {
    ScratchFolder folder;
    const struct {
        std::string arguments;
        int exit_code;
        std::string named;
    } cases[] = {
        {"ir nosuchclass~ 2000 --plot " + folder.file("d.png"), 2, "nosuchclass~"},
        {"ir platetank~ 2000 --plot " + folder.file("d.jpg"), 2, "d.jpg: must be a .png, .svg or .pdf file"},
        {"ir platetank~ -5 --plot " + folder.file("d.png"), 2, "DECAY_MS"},
        {"ir platetank~ 2000 --plot /no/such/folder/d.png", 1, "/no/such/folder/d.png"},
        {"ir platetank~ 2000 -o " + folder.file("ir.wav") + " --plot /no/such/folder/d.png", 1,
         "/no/such/folder/d.png"},
    };
    // Exit code 2 goes with arguments that are wrong in themselves, 1 with a plot path that cannot
    // be written. In the last case the WAV path is good, yet no ir.wav may remain once the plot
    // fails.
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments << "\n" << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // The folder is shared by all cases, so a file left by one would fail the later ones too.
        EXPECT_TRUE(folder.entries().empty()) << c.arguments;
    }
}

}  // namespace
}  // namespace msp::test
