// SPDX-License-Identifier: GPL-3.0-or-later
// The Pure Data externals in a real Pd (pd -batch -noaudio -nrt): every
// class renders what msphost renders, bit for bit; numbers, console lines,
// connection counts, vectors and failed creation reach Pd as they should;
// every help patch opens and runs without an error line, and what it and
// each spectral example send to dac~ is safe to hear; the examples do what
// they say; the externals bind the host operations inside themselves.
#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "class_list.h"
#include "reverb/console_lines.h"
#include "tests/support.h"

#ifndef MSP_PD_DIR
// The Pd build was left out (no m_pd.h): every test here says skipped.
#define MSP_PD_DIR ""
#define MSP_PD_TEST_DIR ""
#define MSP_PD_EXECUTABLE ""
#define MSP_PD_CLASSES ""
#endif
#ifndef MSP_PD_PRELOAD
#define MSP_PD_PRELOAD ""
#endif

namespace {

using msp::console_text;
using msp::test::bits;
using msp::test::command_output;
using msp::test::lines_of;

using Columns = std::vector<std::vector<float>>;

bool is_file(const std::string &path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

#define SKIP_WITHOUT_PD()                                                                      \
    do {                                                                                       \
        if (std::string(MSP_PD_DIR).empty()) GTEST_SKIP() << "the Pd externals are not built"; \
        if (!is_file(MSP_PD_EXECUTABLE) || access(MSP_PD_EXECUTABLE, X_OK) != 0)               \
            GTEST_SKIP() << "Pd is not installed (Debian: puredata-core)";                     \
    } while (0)

std::vector<std::string> pd_classes() {
    std::vector<std::string> names;
    std::stringstream list(MSP_PD_CLASSES);
    std::string name;
    while (list >> name) names.push_back(name);
    return names;
}

std::string setup_name(const std::string &class_name) {
    return class_name.substr(0, class_name.size() - 1) + "_tilde_setup";
}

std::string slurp(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool has_line(const std::vector<std::string> &lines, const std::string &wanted) {
    for (const auto &line : lines) {
        if (line == wanted) return true;
    }
    return false;
}

// A scratch folder for one test's patch and sound files.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/pd-test-XXXXXX";
        made_ = mkdtemp(name) != nullptr;
        path_ = made_ ? name : "/tmp";
    }
    ~Scratch() {
        std::error_code ignored;
        if (made_) std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool made_;
};

struct PdResult {
    int status;
    std::vector<std::string> console;
};

// Runs Pd on the given patches in `folder`; its console is what it prints
// on stderr, one line per console line, error lines after "error: ".
PdResult run_pd(const Scratch &folder, const std::vector<std::string> &patches, const std::string &options = "") {
    std::string environment;
    if (!std::string(MSP_PD_PRELOAD).empty()) {
        // Sanitized externals in a Pd that is not: the sanitizer's runtime
        // goes first, and what Pd itself leaves allocated at exit is not
        // the externals' leak.
        environment = "LD_PRELOAD='" MSP_PD_PRELOAD "' ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 ";
    }
    std::string command = "cd '" + folder.path() + "' && " + environment +
                          "timeout 120 '" MSP_PD_EXECUTABLE "' -batch -noaudio -nrt -stderr -path '" MSP_PD_DIR
                          "' -path '" MSP_PD_TEST_DIR "' " +
                          options;
    for (const auto &patch : patches) command += " -open '" + patch + "'";
    command += " 2>'" + folder.file("console.txt") + "' >/dev/null </dev/null";
    int status = std::system(command.c_str());
    return {status, lines_of(slurp(folder.file("console.txt")))};
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    return text;
}

// --- 32-bit float WAVE files, as soundfiler reads them ---------------------

void put32(std::string &out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
}
void put16(std::string &out, uint16_t value) {
    for (int k = 0; k < 2; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
}
void write_wave(const std::string &path, const Columns &channels) {
    const uint16_t count = static_cast<uint16_t>(channels.size());
    const uint32_t frames = static_cast<uint32_t>(channels[0].size());
    std::string data;
    for (uint32_t i = 0; i < frames; ++i) {
        for (const auto &channel : channels) put32(data, bits(channel[i]));
    }
    std::string file = "RIFF";
    put32(file, static_cast<uint32_t>(4 + 8 + 16 + 8 + data.size()));
    file += "WAVEfmt ";
    put32(file, 16);
    put16(file, 3);  // IEEE float
    put16(file, count);
    put32(file, 44100);
    put32(file, 44100u * 4u * count);
    put16(file, static_cast<uint16_t>(4 * count));
    put16(file, 32);
    file += "data";
    put32(file, static_cast<uint32_t>(data.size()));
    file += data;
    std::ofstream(path, std::ios::binary) << file;
}

// The recordings of pdrecord~, one per outlet; empty if one is missing.
Columns read_recordings(const Scratch &folder, int outlets) {
    Columns out;
    for (int k = 0; k < outlets; ++k) {
        std::string raw = slurp(folder.file("out" + std::to_string(k) + ".raw"));
        if (raw.empty()) return {};
        std::vector<float> samples(raw.size() / sizeof(float));
        std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
        out.push_back(samples);
    }
    return out;
}

// --- renders ---------------------------------------------------------------

struct Render {
    std::string class_name;
    std::string argument;                  // creation argument, may be empty
    Columns inputs;                        // one column per connected inlet, left first
    std::vector<std::string> pd_messages;  // "INLET MESSAGE", sent before the start
    std::vector<std::string> sends;        // the same for msphost: "float|int INLET VALUE"
};

// A patch that loads the inputs into tables, plays them into the object,
// records every outlet with pdrecord~ and writes the recordings as raw
// floats (writesf~ would lose audio when Pd runs faster than real time;
// tabwrite~ and soundfiler would change extreme values and denormals).
std::string render_patch(const Render &render, int outlets, size_t frames) {
    std::ostringstream patch;
    int next = 0;
    auto object = [&](const std::string &text) {
        patch << "#X obj 10 " << 10 + 20 * next << " " << text << ";\n";
        return next++;
    };
    auto message = [&](const std::string &text) {
        patch << "#X msg 10 " << 10 + 20 * next << " " << text << ";\n";
        return next++;
    };
    std::vector<std::string> connections;
    std::vector<int> recorders;
    auto connect = [&](int from, int outlet, int to, int inlet) {
        connections.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                              std::to_string(to) + " " + std::to_string(inlet) + ";");
    };
    patch << "#N canvas 0 0 800 600 12;\n";
    int load = object("loadbang");
    int order = object("t b b b b");
    connect(load, 0, order, 0);
    std::string read = "read -resize in.wav";
    for (size_t k = 0; k < render.inputs.size(); ++k) {
        object("table in" + std::to_string(k));
        read += " in" + std::to_string(k);
    }
    int reader = message(read);
    int soundfiler = object("soundfiler");
    connect(order, 3, reader, 0);
    connect(reader, 0, soundfiler, 0);
    int plugin = object(render.class_name + (render.argument.empty() ? "" : " " + render.argument));
    for (const auto &sent : render.pd_messages) {
        std::istringstream words(sent);
        int inlet;
        words >> inlet;
        std::string text;
        std::getline(words, text);
        int box = message(text.substr(1));
        connect(order, 2, box, 0);
        connect(box, 0, plugin, inlet);
    }
    int start = message("\\; pd dsp 1");
    connect(order, 1, start, 0);
    for (size_t k = 0; k < render.inputs.size(); ++k) {
        int player = object("tabplay~ in" + std::to_string(k));
        connect(order, 1, player, 0);
        connect(player, 0, plugin, static_cast<int>(k));
    }
    for (int k = 0; k < outlets; ++k) {
        int recorder = object("pdrecord~ " + std::to_string(frames));
        connect(order, 1, recorder, 0);
        connect(plugin, k, recorder, 0);
        recorders.push_back(recorder);
    }
    // Long enough for every table to fill, in logical time.
    int wait = object("delay " + std::to_string(static_cast<double>(frames + 256) / 44.1));
    connect(order, 0, wait, 0);
    int ordered = object("t b b");
    connect(wait, 0, ordered, 0);
    for (int k = 0; k < outlets; ++k) {
        int writer = message("write out" + std::to_string(k) + ".raw");
        connect(ordered, 1, writer, 0);
        connect(writer, 0, recorders[k], 0);
    }
    int quit = message("\\; pd quit");
    connect(ordered, 0, quit, 0);
    for (const auto &line : connections) patch << line << "\n";
    return patch.str();
}

Columns msphost_render(const Render &render, size_t frames, std::string &problem) {
    std::ostringstream input;
    char number[32];
    for (size_t i = 0; i < frames; ++i) {
        for (size_t k = 0; k < render.inputs.size(); ++k) {
            std::snprintf(number, sizeof number, "%.9g", static_cast<double>(render.inputs[k][i]));
            input << (k > 0 ? " " : "") << number;
        }
        input << "\n";
    }
    std::string arguments = "run '" + render.class_name + "' " + render.argument + " --vector 64 --sr 44100";
    for (const auto &send : render.sends) arguments += " --send '" + send + "'";
    msp::test::CommandResult result = msp::test::msphost(arguments, input.str());
    if (result.exit_code != 0) {
        problem = "msphost " + arguments + " failed: " + result.err;
        return {};
    }
    Columns out;
    for (const auto &line : lines_of(result.out)) {
        std::istringstream fields(line);
        std::string field;
        size_t column = 0;
        while (fields >> field) {
            if (out.size() <= column) out.resize(column + 1);
            out[column++].push_back(std::strtof(field.c_str(), nullptr));
        }
    }
    return out;
}

// Renders in Pd, with Pd's `options`, and expects no error line; returns
// the recordings of the outlets.
Columns pd_render(const Render &render, int outlets, const std::string &options = "") {
    const size_t frames = render.inputs[0].size();
    Scratch folder;
    write_wave(folder.file("in.wav"), render.inputs);
    std::ofstream(folder.file("render.pd")) << render_patch(render, outlets, frames);
    PdResult pd = run_pd(folder, {"render.pd"}, options);
    EXPECT_EQ(pd.status, 0) << joined(pd.console);
    for (const auto &line : pd.console) {
        EXPECT_EQ(line.find("error"), std::string::npos) << joined(pd.console);
        EXPECT_EQ(line.find("couldn't create"), std::string::npos) << joined(pd.console);
    }
    return read_recordings(folder, outlets);
}

// Renders in Pd and with msphost and compares every output sample's bits
// (any NaN matches any NaN: msphost prints "nan" without its payload).
// Returns the Pd output.
Columns expect_same_render(const Render &render, int outlets) {
    const size_t frames = render.inputs[0].size();
    Columns from_pd = pd_render(render, outlets);
    std::string problem;
    Columns from_msphost = msphost_render(render, frames, problem);
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(from_pd.size(), static_cast<size_t>(outlets));
    EXPECT_EQ(from_msphost.size(), static_cast<size_t>(outlets));
    if (from_pd.size() != static_cast<size_t>(outlets) || from_msphost.size() != from_pd.size()) return {};
    for (int k = 0; k < outlets; ++k) {
        EXPECT_EQ(from_pd[k].size(), frames);
        EXPECT_EQ(from_msphost[k].size(), frames);
        if (from_pd[k].size() != frames || from_msphost[k].size() != frames) return {};
        size_t differing = 0, first = frames;
        for (size_t i = 0; i < frames; ++i) {
            float a = from_pd[k][i], b = from_msphost[k][i];
            bool same = (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
            if (!same) {
                ++differing;
                if (first == frames) first = i;
            }
        }
        EXPECT_EQ(differing, 0u) << render.class_name << " outlet " << k << ": first difference at sample " << first
                                 << ": Pd " << (first < frames ? from_pd[k][first] : 0.0f) << ", msphost "
                                 << (first < frames ? from_msphost[k][first] : 0.0f);
    }
    return from_pd;
}

// Reproducible numbers in [low, high).
class Numbers {
public:
    explicit Numbers(uint32_t seed) : state_(seed) {}
    float next(float low, float high) {
        state_ = state_ * 1664525u + 1013904223u;
        return low + (high - low) * static_cast<float>(state_ >> 8) / 16777216.0f;
    }
    std::vector<float> column(size_t frames, float low, float high) {
        std::vector<float> out(frames);
        for (auto &value : out) value = next(low, high);
        return out;
    }

private:
    uint32_t state_;
};

constexpr size_t frames = 64 * 40;
// The reverb's first output comes after some 4200 samples.
constexpr size_t reverb_frames = 64 * 200;

// --- the seven classes, bit for bit ---------------------------------------------

TEST(PdRender, PlatetankWithItsDecayFromTheArgument) {
    SKIP_WITHOUT_PD();
    Numbers numbers(1);
    std::vector<float> input = numbers.column(reverb_frames, -0.5f, 0.5f);
    input[0] = 1.0f;
    Columns out = expect_same_render({"platetank~", "1500", {input}, {}, {}}, 2);
    ASSERT_EQ(out.size(), 2u);
    // A reverb, not silence: the tail carries energy on both sides.
    float peak = 0.0f;
    for (size_t i = reverb_frames / 2; i < reverb_frames; ++i) peak = std::max(peak, std::fabs(out[1][i]));
    EXPECT_GT(peak, 1e-3f);
}

TEST(PdRender, PlatetankWithItsDecayFromASignal) {
    SKIP_WITHOUT_PD();
    Numbers numbers(2);
    std::vector<float> input = numbers.column(reverb_frames, -0.5f, 0.5f);
    std::vector<float> decay = numbers.column(reverb_frames, 50.0f, 4000.0f);
    expect_same_render({"platetank~", "", {input, decay}, {}, {}}, 2);
}

TEST(PdRender, PlatetankWithAFloatAtItsRightInlet) {
    SKIP_WITHOUT_PD();
    Numbers numbers(3);
    std::vector<float> input = numbers.column(reverb_frames, -0.5f, 0.5f);
    Columns changed = expect_same_render({"platetank~", "", {input}, {"1 250"}, {"float 1 250"}}, 2);
    Columns plain = expect_same_render({"platetank~", "", {input}, {}, {}}, 2);
    // The number took effect: a 250 ms decay is not the default.
    ASSERT_EQ(changed.size(), 2u);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NE(changed[0], plain[0]);
}

// Pd's signal inlet takes no "int N" (see PlatetankNumberMessagesPrintTheirLines):
// a whole number there gives what the stand-in host's int gives.
TEST(PdRender, PlatetankWithAWholeNumberAtItsRightInlet) {
    SKIP_WITHOUT_PD();
    Numbers numbers(4);
    std::vector<float> input = numbers.column(reverb_frames, -0.5f, 0.5f);
    Columns changed = expect_same_render({"platetank~", "3000", {input}, {"1 300"}, {"int 1 300"}}, 2);
    Columns plain = expect_same_render({"platetank~", "3000", {input}, {}, {}}, 2);
    ASSERT_EQ(changed.size(), 2u);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NE(changed[1], plain[1]);
}

TEST(PdRender, Binlevel) {
    SKIP_WITHOUT_PD();
    Numbers numbers(5);
    Columns in = {numbers.column(frames, -100.0f, 100.0f), numbers.column(frames, -1e-3f, 1e-3f)};
    for (size_t i = 0; i < frames; i += 37) in[0][i] = in[1][i] = 0.0f;
    expect_same_render({"binlevel~", "", in, {}, {}}, 1);
}

TEST(PdRender, Framelevel) {
    SKIP_WITHOUT_PD();
    Numbers numbers(6);
    Columns in = {numbers.column(frames, -10.0f, 10.0f), numbers.column(frames, -10.0f, 10.0f),
                  std::vector<float>(frames)};
    // Frames of 48 bins, so that frames continue across 64-sample vectors;
    // some references are silent.
    for (size_t i = 0; i < frames; ++i) in[2][i] = static_cast<float>(i % 48);
    for (size_t i = 0; i < frames; i += 48 * 5) in[0][i] = in[1][i] = 0.0f;
    expect_same_render({"framelevel~", "", in, {}, {}}, 1);
}

TEST(PdRender, Levelrect) {
    SKIP_WITHOUT_PD();
    Numbers numbers(7);
    Columns in = {numbers.column(frames, -90.0f, 30.0f), numbers.column(frames, -7.0f, 7.0f)};
    for (size_t i = 0; i < frames; i += 29) in[0][i] = -76.0f;
    expect_same_render({"levelrect~", "", in, {}, {}}, 2);
}

TEST(PdRender, Ztimes) {
    SKIP_WITHOUT_PD();
    Numbers numbers(8);
    Columns in;
    for (int k = 0; k < 4; ++k) in.push_back(numbers.column(frames, -1000.0f, 1000.0f));
    in[0][1] = 3e38f;
    in[2][1] = 3e38f;
    in[1][2] = -0.0f;
    in[3][3] = 2e-39f;
    expect_same_render({"ztimes~", "", in, {}, {}}, 2);
}

TEST(PdRender, Zratio) {
    SKIP_WITHOUT_PD();
    Numbers numbers(9);
    Columns in;
    for (int k = 0; k < 4; ++k) in.push_back(numbers.column(frames, -10.0f, 10.0f));
    // Zero divisors, and divisors with one zero part.
    for (size_t i = 0; i < frames; i += 41) in[2][i] = in[3][i] = in[2][i + 1] = in[3][i + 2] = 0.0f;
    expect_same_render({"zratio~", "", in, {}, {}}, 2);
}

TEST(PdRender, Zrecip) {
    SKIP_WITHOUT_PD();
    Numbers numbers(10);
    Columns in = {numbers.column(frames, -3.0f, 3.0f), numbers.column(frames, -3.0f, 3.0f)};
    for (size_t i = 0; i < frames; i += 43) in[0][i] = in[1][i] = in[0][i + 1] = in[1][i + 2] = 0.0f;
    // Results beyond what tabwrite~ would keep, and special inputs.
    in[0][5] = 1e-30f;
    in[0][6] = -0.0f;
    in[1][7] = INFINITY;
    in[0][8] = NAN;
    in[1][9] = 1e-40f;
    expect_same_render({"zrecip~", "", in, {}, {}}, 2);
}

// --- what the adapter hands a plug-in, seen through pdprobe~ --------------------

const char probe_header[] = "#N canvas 0 0 800 600 12;\n";

TEST(PdAdapter, ConnectionCountsComeFromThePatch) {
    SKIP_WITHOUT_PD();
    Scratch folder;
    // Two signals into inlet 0, a control connection into inlet 1, outlet 0
    // into two objects, outlet 1 into none; then a second probe with one
    // signal into each inlet and outlet 1 connected.
    std::ofstream(folder.file("counts.pd"))
        << probe_header
        << "#X obj 10 10 noise~;\n#X obj 100 10 osc~ 100;\n#X obj 200 10 f 3;\n"
           "#X obj 10 60 pdprobe~ 1;\n#X obj 10 110 print~;\n#X obj 100 110 print~;\n"
           "#X obj 10 160 pdprobe~ 1;\n#X obj 10 210 print~;\n"
           "#X obj 300 10 loadbang;\n#X msg 300 40 \\; pd dsp 1 \\; pd quit;\n"
           "#X connect 0 0 3 0;\n#X connect 1 0 3 0;\n#X connect 2 0 3 1;\n"
           "#X connect 3 0 4 0;\n#X connect 3 0 5 0;\n"
           "#X connect 0 0 6 0;\n#X connect 1 0 6 1;\n#X connect 6 1 7 0;\n"
           "#X connect 8 0 9 0;\n";
    PdResult pd = run_pd(folder, {"counts.pd"});
    EXPECT_TRUE(has_line(pd.console, "pdprobe~: counts 2 0 2 0")) << joined(pd.console);
    EXPECT_TRUE(has_line(pd.console, "pdprobe~: counts 1 1 0 1")) << joined(pd.console);
}

TEST(PdAdapter, VectorLengthAndSampleRateComeFromPd) {
    SKIP_WITHOUT_PD();
    Scratch folder;
    std::ofstream(folder.file("block.pd"))
        << probe_header
        << "#X obj 10 10 loadbang;\n#X msg 10 40 \\; pd dsp 1 \\; pd quit;\n"
           "#X obj 10 70 pdprobe~ 1;\n#X obj 10 100 block~ 256;\n#X obj 10 130 noise~;\n"
           "#X connect 0 0 1 0;\n#X connect 4 0 2 0;\n";
    PdResult pd = run_pd(folder, {"block.pd"}, "-r 48000");
    EXPECT_TRUE(has_line(pd.console, "pdprobe~: made at 48000 Hz")) << joined(pd.console);
    EXPECT_TRUE(has_line(pd.console, "pdprobe~: length 256 rate 48000 shared 0 no-in-place 1")) << joined(pd.console);
}

// tabplay~ -> pdprobe~ -> tabwrite~: Pd hands the probe its input's vector
// as its output's. With the flag set the probe must still see separate
// vectors and compute from its input; without it the sharing shows.
TEST(PdAdapter, NoInPlaceFlagGivesSeparateVectors) {
    SKIP_WITHOUT_PD();
    for (int flag : {1, 0}) {
        Scratch folder;
        Numbers numbers(11);
        Columns in = {numbers.column(256, -1.0f, 1.0f), numbers.column(256, -1.0f, 1.0f)};
        write_wave(folder.file("in.wav"), in);
        Render render{"pdprobe~", std::to_string(flag), in, {}, {}};
        std::ofstream(folder.file("render.pd")) << render_patch(render, 2, 256);
        PdResult pd = run_pd(folder, {"render.pd"});
        Columns out = read_recordings(folder, 2);
        ASSERT_EQ(out.size(), 2u) << joined(pd.console);
        ASSERT_EQ(out[0].size(), 256u);
        if (flag == 1) {
            EXPECT_TRUE(has_line(pd.console, "pdprobe~: length 64 rate 44100 shared 0 no-in-place 1"))
                << joined(pd.console);
            for (size_t i = 0; i < 256; ++i) {
                ASSERT_EQ(bits(out[0][i]), bits(in[0][i] + 1.0f)) << i;
                ASSERT_EQ(bits(out[1][i]), bits(in[1][i] * 2.0f)) << i;
            }
        } else {
            EXPECT_FALSE(has_line(pd.console, "pdprobe~: length 64 rate 44100 shared 0 no-in-place 0"))
                << joined(pd.console);
            EXPECT_NE(out[0][3], in[0][3] + 1.0f);
        }
    }
}

// A patch that makes `object`, starts DSP and sends each message ("INLET
// TEXT") to the object 10 ms after the one before, so that blocks run
// between them, then quits.
std::string timed_messages_patch(const std::string &object, const std::vector<std::string> &messages) {
    std::ostringstream patch;
    patch << probe_header << "#X obj 10 10 " << object << ";\n#X obj 10 40 loadbang;\n#X msg 10 70 \\; pd dsp 1;\n";
    std::ostringstream connections;
    connections << "#X connect 1 0 2 0;\n";
    int next = 3;
    for (size_t k = 0; k <= messages.size(); ++k) {
        std::istringstream words(k < messages.size() ? messages[k] : "0 \\; pd quit");
        int inlet;
        words >> inlet;
        std::string text;
        std::getline(words, text);
        patch << "#X obj 10 100 delay " << 10 * (k + 1) << ";\n#X msg 10 130" << text << ";\n";
        connections << "#X connect 1 0 " << next << " 0;\n#X connect " << next << " 0 " << next + 1 << " 0;\n";
        if (k < messages.size()) connections << "#X connect " << next + 1 << " 0 0 " << inlet << ";\n";
        next += 2;
    }
    return patch.str() + connections.str();
}

// The lines of `lines` that contain any of `parts`, in order.
std::vector<std::string> lines_with(const std::vector<std::string> &lines, const std::vector<std::string> &parts) {
    std::vector<std::string> found;
    for (const auto &line : lines) {
        for (const auto &part : parts) {
            if (line.find(part) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

// Numbers at the left inlet reach the handlers at once, DSP on or off.
// At the other signal inlet Pd keeps a float as the inlet's scalar, and
// the adapter hands it to the float handler at the next block: a 0, the
// same number again, a list of one number; the last of two numbers in one
// block; "int N" is refused by Pd's inlet itself.
TEST(PdAdapter, NumbersReachTheHandlersWithTheirInletIndex) {
    SKIP_WITHOUT_PD();
    Scratch folder;
    std::ofstream(folder.file("numbers.pd"))
        << timed_messages_patch("pdprobe~ 1", {"0 2.5", "0 int 7", "1 -0.75", "1 list 3", "1 int -9", "1 0", "1 0",
                                               "1 5 \\, 6", "0 list 3", "0 getinfo"});
    PdResult pd = run_pd(folder, {"numbers.pd"});
    EXPECT_EQ(pd.status, 0) << joined(pd.console);
    const std::vector<std::string> expected = {"pdprobe~: float 10/4 at inlet 0",
                                               "pdprobe~: int 7 at inlet 0",
                                               "pdprobe~: float -3/4 at inlet 1",
                                               "pdprobe~: float 12/4 at inlet 1",
                                               "error: inlet: expected 'signal' but got 'int'",
                                               "pdprobe~: float 0/4 at inlet 1",
                                               "pdprobe~: float 0/4 at inlet 1",
                                               "pdprobe~: float 24/4 at inlet 1",
                                               "pdprobe~: float 12/4 at inlet 0",
                                               "pdprobe~ object by Tavrin"};
    EXPECT_EQ(lines_with(pd.console, {"pdprobe~: float", "pdprobe~: int", "inlet:", "object by"}), expected)
        << joined(pd.console);

    // DSP off: the left inlet's numbers still arrive at once.
    Scratch quiet;
    std::ofstream(quiet.file("numbers.pd")) << probe_header
                                            << "#X obj 10 10 loadbang;\n#X obj 10 200 pdprobe~ 1;\n"
                                               "#X msg 10 40 2.5;\n#X msg 10 70 int 7;\n#X msg 10 160 \\; pd quit;\n"
                                               "#X connect 0 0 2 0;\n#X connect 0 0 3 0;\n#X connect 0 0 4 0;\n"
                                               "#X connect 2 0 1 0;\n#X connect 3 0 1 0;\n";
    PdResult off = run_pd(quiet, {"numbers.pd"});
    EXPECT_EQ(lines_with(off.console, {"pdprobe~: float", "pdprobe~: int"}),
              (std::vector<std::string>{"pdprobe~: float 10/4 at inlet 0", "pdprobe~: int 7 at inlet 0"}))
        << joined(off.console);
}

// A number at an unconnected signal inlet goes to the handler, not into
// the samples: the plug-in reads zeros there, as in the stand-in host.
TEST(PdAdapter, ANumberAtAnUnconnectedInletLeavesItsSamplesZero) {
    SKIP_WITHOUT_PD();
    Scratch folder;
    Numbers numbers(12);
    Columns in = {numbers.column(256, -1.0f, 1.0f)};
    write_wave(folder.file("in.wav"), in);
    Render render{"pdprobe~", "1", in, {"1 5"}, {}};
    std::ofstream(folder.file("render.pd")) << render_patch(render, 2, 256);
    PdResult pd = run_pd(folder, {"render.pd"});
    EXPECT_TRUE(has_line(pd.console, "pdprobe~: float 20/4 at inlet 1")) << joined(pd.console);
    Columns out = read_recordings(folder, 2);
    ASSERT_EQ(out.size(), 2u) << joined(pd.console);
    ASSERT_EQ(out[1].size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(bits(out[0][i]), bits(in[0][i] + 1.0f)) << i;
        ASSERT_EQ(bits(out[1][i]), 0u) << i;
    }
}

TEST(PdAdapter, AConstructorWithoutInstanceIsAFailedCreation) {
    SKIP_WITHOUT_PD();
    Scratch folder;
    std::ofstream(folder.file("fail.pd"))
        << probe_header
        << "#X obj 10 10 pdprobe~ -1;\n#X obj 10 40 platetank~ sixty;\n#X obj 10 70 platetank~ 1 2;\n"
           "#X obj 10 100 loadbang;\n#X msg 10 130 \\; pd quit;\n#X connect 3 0 4 0;\n";
    PdResult pd = run_pd(folder, {"fail.pd"});
    EXPECT_TRUE(has_line(pd.console, "error: pdprobe~: refusing to be made")) << joined(pd.console);
    size_t failures = 0;
    for (const auto &line : pd.console) failures += line.find("... couldn't create") != std::string::npos;
    EXPECT_EQ(failures, 3u) << joined(pd.console);
    EXPECT_FALSE(has_line(pd.console, "pdprobe~: made at 44100 Hz")) << joined(pd.console);
}

TEST(PdAdapter, DeletingAnObjectRunsItsDestructor) {
    SKIP_WITHOUT_PD();
    Scratch folder;
    std::ofstream(folder.file("free.pd"))
        << probe_header
        << "#X obj 10 10 loadbang;\n#X obj 10 40 t b b;\n#X msg 10 70 \\; pd-free.pd clear \\; pd quit;\n"
           "#X msg 100 70 \\; pd dsp 1;\n#X obj 10 100 pdprobe~ 1;\n#X obj 10 130 noise~;\n"
           "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n#X connect 1 1 3 0;\n#X connect 5 0 4 1;\n";
    PdResult pd = run_pd(folder, {"free.pd"});
    EXPECT_EQ(pd.status, 0) << joined(pd.console);
    EXPECT_TRUE(has_line(pd.console, "pdprobe~: counts 0 1 0 0")) << joined(pd.console);
    EXPECT_TRUE(has_line(pd.console, "pdprobe~: freed")) << joined(pd.console);
}

// --- the reverb's number messages in Pd's console ------------------------------

TEST(PdAdapter, PlatetankNumberMessagesPrintTheirLines) {
    SKIP_WITHOUT_PD();
    Scratch folder;
    // Left -3, right 0, left int 0, right int -1 (refused by Pd's signal
    // inlet), right -5, then valid numbers, which print nothing, then
    // getinfo; DSP runs, so the right inlet's numbers reach the handler.
    std::ofstream(folder.file("reverb.pd")) << timed_messages_patch(
        "platetank~", {"0 -3", "1 0", "0 int 0", "1 int -1", "1 -5", "1 250", "1 500", "0 getinfo"});
    PdResult pd = run_pd(folder, {"reverb.pd"});
    std::vector<std::string> expected = {
        console_text(PLATETANK_FLOAT_AT_LEFT_INLET, "platetank~"),
        "error: " + console_text(PLATETANK_DECAY_NOT_POSITIVE, "platetank~"),
        "error: " + console_text(PLATETANK_INT_AT_LEFT_INLET, "platetank~"),
        "error: inlet: expected 'signal' but got 'int'",
        "error: " + console_text(PLATETANK_DECAY_NOT_POSITIVE, "platetank~"),
        "platetank~ object by Tavrin",
    };
    std::vector<std::string> got(pd.console.begin(), pd.console.end());
    ASSERT_EQ(got.size(), expected.size() + 1) << joined(pd.console);
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(got[k], expected[k]);
    EXPECT_EQ(got.back().rfind("Last updated on ", 0), 0u) << got.back();
}

// --- help patches ------------------------------------------------------------------

TEST(PdHelp, EveryHelpPatchOpensAndRunsWithoutAnError) {
    SKIP_WITHOUT_PD();
    std::vector<std::string> classes = pd_classes();
    ASSERT_EQ(classes.size(), static_cast<size_t>(msp::class_list::COUNT));
    for (const auto &name : classes) {
        Scratch folder;
        std::string help = std::string(MSP_PD_DIR) + "/" + name + "-help.pd";
        ASSERT_TRUE(is_file(help)) << help;
        // Opens the help patch, runs its example for a second of logical
        // time and quits.
        std::ofstream(folder.file("quit.pd"))
            << probe_header
            << "#X obj 10 10 loadbang;\n#X msg 10 40 \\; pd dsp 1;\n#X obj 10 70 delay 1000;\n"
               "#X msg 10 100 \\; pd quit;\n#X connect 0 0 1 0;\n#X connect 0 0 2 0;\n#X connect 2 0 3 0;\n";
        PdResult pd = run_pd(folder, {help, "quit.pd"});
        EXPECT_EQ(pd.status, 0) << name;
        for (const auto &line : pd.console) {
            EXPECT_EQ(line.find("error"), std::string::npos) << name << ": " << line;
            EXPECT_EQ(line.find("couldn't create"), std::string::npos) << name << ": " << line;
            EXPECT_EQ(line.find("connection failed"), std::string::npos) << name << ": " << line;
        }
        // The help patch holds the class itself.
        EXPECT_NE(slurp(help).find(" " + name), std::string::npos) << name;
    }
}

// What reaches the loudspeakers of a patch: a copy of the patch in `folder`
// whose dac~ boxes are helpdac~ boxes, an abstraction that throws its two
// inlets to the catch~ of a wrapper patch, which starts DSP as the patch
// opens and records the sums of all the patch's dac~ inputs, left and
// right, for `seconds` of logical time. Returns the two recordings (empty
// if the patch holds a dac~ with arguments, which the copy cannot take).
Columns dac_recording(const Scratch &folder, const std::string &patch_path, double seconds,
                      const std::string &options) {
    std::string patch = slurp(patch_path);
    const std::string name = patch_path.substr(patch_path.rfind('/') + 1);
    std::string copy;
    std::istringstream lines(patch);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" dac~");
        if (line.rfind("#X obj ", 0) == 0 && at != std::string::npos) {
            if (line.substr(at) != " dac~;") {
                ADD_FAILURE() << name << ": a dac~ with arguments: " << line;
                return {};
            }
            line = line.substr(0, at) + " helpdac~;";
        }
        copy += line + "\n";
    }
    std::ofstream(folder.file(name)) << copy;
    std::ofstream(folder.file("helpdac~.pd"))
        << probe_header << "#X obj 10 10 inlet~;\n#X obj 100 10 inlet~;\n#X obj 10 40 throw~ helpdac-left;\n"
        << "#X obj 100 70 throw~ helpdac-right;\n#X connect 0 0 2 0;\n#X connect 1 0 3 0;\n";
    const long frames = std::lround(seconds * 44100.0);
    std::ofstream(folder.file("listen.pd"))
        << probe_header << "#X obj 10 10 loadbang;\n#X obj 10 40 t b b b;\n#X msg 10 70 \\; pd dsp 1;\n"
        << "#X obj 10 100 catch~ helpdac-left;\n#X obj 200 100 catch~ helpdac-right;\n"
        << "#X obj 10 130 pdrecord~ " << frames << ";\n#X obj 200 130 pdrecord~ " << frames << ";\n"
        << "#X obj 10 160 delay " << seconds * 1000.0 + 100.0 << ";\n#X obj 10 190 t b b;\n"
        << "#X msg 10 220 write out0.raw;\n#X msg 200 220 write out1.raw;\n#X msg 10 250 \\; pd quit;\n"
        << "#X connect 0 0 1 0;\n#X connect 1 2 5 0;\n#X connect 1 2 6 0;\n#X connect 1 1 2 0;\n"
        << "#X connect 1 0 7 0;\n#X connect 3 0 5 0;\n#X connect 4 0 6 0;\n#X connect 7 0 8 0;\n"
        << "#X connect 8 1 9 0;\n#X connect 8 1 10 0;\n#X connect 9 0 5 0;\n#X connect 10 0 6 0;\n"
        << "#X connect 8 0 11 0;\n";
    PdResult pd = run_pd(folder, {name, "listen.pd"}, options);
    EXPECT_EQ(pd.status, 0) << name << "\n" << joined(pd.console);
    for (const auto &line : pd.console) {
        EXPECT_EQ(line.find("error"), std::string::npos) << name << ": " << line;
        EXPECT_EQ(line.find("couldn't create"), std::string::npos) << name << ": " << line;
    }
    return read_recordings(folder, 2);
}

// The highest magnitude of any sample of `recordings` in dBFS (-inf for
// silence, NaN if any sample is NaN).
double peak_dbfs(const Columns &recordings) {
    double peak = 0.0;
    for (const auto &channel : recordings) {
        for (float x : channel) {
            if (std::isnan(x)) return NAN;
            peak = std::max(peak, std::fabs(static_cast<double>(x)));
        }
    }
    return 20.0 * std::log10(peak);
}

// Pd's option that finds the examples' abstractions.
const std::string examples_path = "-path '" MSP_PD_DIR "/examples'";

// The patch files of the examples folder: the example patches, and the
// abstractions they use (named with a "~").
std::vector<std::string> example_files(bool abstractions) {
    std::vector<std::string> names;
    const std::string folder = std::string(MSP_PD_DIR) + "/examples";
    if (DIR *listing = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() < 4 || name.compare(name.size() - 3, 3, ".pd") != 0) continue;
            if ((name.find('~') != std::string::npos) == abstractions) names.push_back(folder + "/" + name);
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Opened with DSP on, no help patch and no example sends more than -6 dBFS
// to dac~ in its first two seconds, whatever its example does.
TEST(PdHelp, EveryHelpPatchAndExampleIsSafeToHearAsItOpens) {
    SKIP_WITHOUT_PD();
    std::vector<std::string> patches;
    for (const auto &name : pd_classes()) patches.push_back(std::string(MSP_PD_DIR) + "/" + name + "-help.pd");
    const std::vector<std::string> examples = example_files(false);
    EXPECT_EQ(examples.size(), 3u);
    patches.insert(patches.end(), examples.begin(), examples.end());
    for (const auto &patch : patches) {
        Scratch folder;
        const std::string name = patch.substr(patch.rfind('/') + 1);
        // An example's abstractions lie beside it, not beside its copy.
        const Columns heard = dac_recording(folder, patch, 2.0, examples_path);
        ASSERT_EQ(heard.size(), 2u) << name;
        ASSERT_EQ(heard[0].size(), 88200u) << name;
        const double peak = peak_dbfs(heard);
        std::printf("%s: peak %.1f dBFS at dac~\n", name.c_str(), peak);
        EXPECT_LE(peak, -6.0) << name;
        EXPECT_FALSE(std::isnan(peak)) << name;
    }
}

// --- the spectral examples ---------------------------------------------------------

// Each works in frames of 1024 and puts out its result a frame less Pd's
// block of 64 late.
constexpr size_t example_latency = 1024 - 64;

// How far `out` lies from `in` delayed by the examples' latency, from the
// latency on: the largest difference in dB of the input's peak.
double error_db(const std::vector<float> &in, const std::vector<float> &out) {
    double peak = 0.0, error = 0.0;
    for (float x : in) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    for (size_t i = example_latency; i < out.size(); ++i) {
        error = std::max(error, std::fabs(static_cast<double>(out[i]) - in[i - example_latency]));
    }
    return 20.0 * std::log10(error / peak);
}

// A second and a half of noise, two sines (one of 37 Hz, below the second
// bin) and a DC offset.
std::vector<float> example_material(uint32_t seed) {
    Numbers numbers(seed);
    std::vector<float> sound(66150);
    for (size_t i = 0; i < sound.size(); ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        sound[i] = static_cast<float>(0.05 + 0.1 * std::sin(2.0 * M_PI * 37.0 * t) +
                                      0.2 * std::sin(2.0 * M_PI * 440.0 * t) + numbers.next(-0.1f, 0.1f));
    }
    return sound;
}

// With its threshold at levelrect~'s floor the gate lets every bin through:
// taken apart into levels and phases and put back, the sound comes out
// again to rounding.
TEST(PdExamples, TheGateAtItsFloorGivesItsInputBack) {
    SKIP_WITHOUT_PD();
    const std::vector<float> sound = example_material(21);
    Columns out = pd_render({"spectral-gate~", "-76", {sound}, {}, {}}, 1, examples_path);
    ASSERT_EQ(out.size(), 1u);
    const double error = error_db(sound, out[0]);
    std::printf("spectral-gate~ -76: the input again within %.1f dB\n", error);
    EXPECT_LE(error, -120.0);
}

// A threshold above the noise's bins keeps the sines and takes the noise
// away: the output lies nearer the sines than the input does.
TEST(PdExamples, TheGateTakesTheNoiseAway) {
    SKIP_WITHOUT_PD();
    const std::vector<float> sound = example_material(22);
    Columns out = pd_render({"spectral-gate~", "15", {sound}, {}, {}}, 1, examples_path);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), sound.size());
    double noise_in = 0.0, noise_out = 0.0;
    for (size_t i = example_latency + 1024; i < sound.size(); ++i) {
        const double t = static_cast<double>(i - example_latency) / 44100.0;
        const double sines = 0.05 + 0.1 * std::sin(2.0 * M_PI * 37.0 * t) + 0.2 * std::sin(2.0 * M_PI * 440.0 * t);
        noise_in += std::pow(sound[i - example_latency] - sines, 2.0);
        noise_out += std::pow(out[0][i] - sines, 2.0);
    }
    const double reduction = 10.0 * std::log10(noise_out / noise_in);
    std::printf("spectral-gate~ 15: the noise %.1f dB down\n", reduction);
    EXPECT_LT(reduction, -10.0);
}

// Coloured by the spectrum of noise and divided by it again, the sound
// comes back, its 0 Hz and 37 Hz too: the bins at 0 Hz and at half the
// sample rate are real, and zratio~ divides them like any other.
TEST(PdExamples, TheDeconvolutionGivesItsInputBack) {
    SKIP_WITHOUT_PD();
    const std::vector<float> sound = example_material(23);
    Numbers numbers(24);
    const std::vector<float> colour = numbers.column(sound.size(), -0.5f, 0.5f);
    Columns out = pd_render({"deconvolution~", "", {sound, colour}, {}, {}}, 2, examples_path);
    ASSERT_EQ(out.size(), 2u);
    const double error = error_db(sound, out[1]);
    double offset = 0.0;
    for (size_t i = example_latency; i < out[1].size(); ++i) offset += out[1][i] - sound[i - example_latency];
    offset /= static_cast<double>(out[1].size() - example_latency);
    const double offset_error = 20.0 * std::log10(std::fabs(offset) / 0.05);
    std::printf("deconvolution~: the input again within %.1f dB, its DC offset within %.1f dB\n", error, offset_error);
    EXPECT_LE(error, -80.0);
    EXPECT_LE(offset_error, -80.0);
    // The coloured sound is another sound.
    EXPECT_GT(error_db(sound, out[0]), -20.0);
}

// The product of two spectra, normalised as cross-synthesis~ says: never
// more than 4/3 times the product of the inputs' peaks, here with the same
// tones in both.
TEST(PdExamples, TheCrossSynthesisStaysWithinItsBound) {
    SKIP_WITHOUT_PD();
    std::vector<float> carrier = example_material(25);
    std::vector<float> modulator = example_material(26);
    double carrier_peak = 0.0, modulator_peak = 0.0, out_peak = 0.0;
    for (size_t i = 0; i < carrier.size(); ++i) {
        carrier_peak = std::max(carrier_peak, std::fabs(static_cast<double>(carrier[i])));
        modulator_peak = std::max(modulator_peak, std::fabs(static_cast<double>(modulator[i])));
    }
    Columns out = pd_render({"cross-synthesis~", "", {carrier, modulator}, {}, {}}, 1, examples_path);
    ASSERT_EQ(out.size(), 1u);
    for (float x : out[0]) out_peak = std::max(out_peak, std::fabs(static_cast<double>(x)));
    std::printf("cross-synthesis~: peak %.3f of a bound of %.3f\n", out_peak,
                4.0 / 3.0 * carrier_peak * modulator_peak);
    EXPECT_LE(out_peak, 4.0 / 3.0 * carrier_peak * modulator_peak);
    // Not silence either.
    EXPECT_GT(out_peak, 1e-2 * carrier_peak * modulator_peak);
}

// --- symbol binding -------------------------------------------------------------------

// The host operations and the plug-in's main must be bound inside the
// external: none of them may be exported or left for Pd's process to
// resolve, where post, error, outlet_new, dsp_add, sys_getsr and main are
// Pd's own. The setup function must be the only export.
TEST(PdBinding, HostOperationsAreBoundInsideEachExternal) {
    SKIP_WITHOUT_PD();
    const std::set<std::string> operations = {
        "setup",     "addmess",    "addfloat",           "addint",      "newobject",  "outlet_new",
        "post",      "error",      "z_add_signalmethod", "z_dsp_setup", "z_dsp_free", "dsp_add",
        "sys_getsr", "t_getbytes", "t_freebytes",        "main"};
    for (const auto &name : pd_classes()) {
        std::string path = std::string(MSP_PD_DIR) + "/" + name + ".pd_linux";
        ASSERT_TRUE(is_file(path)) << path;
        std::vector<std::string> exported =
            lines_of(command_output("nm -D --defined-only --format=just-symbols '" + path + "'"));
        EXPECT_EQ(exported, std::vector<std::string>{setup_name(name)}) << name;
        for (const auto &symbol :
             lines_of(command_output("nm -D --undefined-only --format=just-symbols '" + path + "'"))) {
            std::string bare = symbol.substr(0, symbol.find('@'));
            EXPECT_EQ(operations.count(bare), 0u) << name << " leaves " << bare << " to Pd";
        }
        std::string local = command_output("nm --defined-only '" + path + "'");
        for (const auto &operation : operations) {
            EXPECT_NE(local.find(" t " + operation + "\n"), std::string::npos)
                << name << " lacks its own local " << operation;
        }
    }
}

}  // namespace
