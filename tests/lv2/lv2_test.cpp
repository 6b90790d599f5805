// SPDX-License-Identifier: GPL-3.0-or-later
// The LV2 adapter of platetank~: linked here with the same objects as the
// bundle's binary, in place of the stand-in runtime, and driven as an LV2
// host drives it; and the built bundle in lv2apply against msphost render.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/host.h"
#include "lv2/log/log.h"
#include "lv2/options/options.h"
#include "lv2/urid/urid.h"
#include "reverb/default_decay.h"
#include "tests/audio_files.h"
#include "tests/noise.h"
#include "tools/validate/allocations.h"

namespace {

using msp::test::half_scale_noise;
using msp::test::ScratchFolder;
using msp::test::Sound;

// The test build of the bundle's binary, which also exports its host's
// counters.
struct TestBinary {
    void *library = dlopen(MSP_LV2_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    template <typename F>
    F find(const char *name) const {
        return library != nullptr ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    }
};

const TestBinary &binary() {
    static TestBinary loaded;
    return loaded;
}

const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    auto entry = binary().find<const LV2_Descriptor *(*)(uint32_t)>("lv2_descriptor");
    return entry != nullptr ? entry(index) : nullptr;
}

msp_lv2::HostStats &host_stats() {
    auto entry = binary().find<msp_lv2::HostStats *(*)()>("msp_lv2_host_stats");
    return *entry();
}

const char *const mono_uri = MSP_LV2_URI_MONO;
const char *const stereo_uri = MSP_LV2_URI_STEREO;

// A host's features: a URID map, a log that keeps its lines, and the
// maximum block length among its options.
struct Host {
    std::vector<std::string> uris;
    std::vector<std::string> lines;
    LV2_URID_Map map{this, map_uri};
    LV2_Log_Log log{this, log_printf, log_vprintf};
    int32_t max_block = 0;
    LV2_Options_Option options[2]{};
    LV2_Feature map_feature{LV2_URID__map, &map};
    LV2_Feature log_feature{LV2_LOG__log, &log};
    LV2_Feature options_feature{LV2_OPTIONS__options, options};
    const LV2_Feature *features[4]{&map_feature, &log_feature, &options_feature, nullptr};

    explicit Host(int32_t max_block_length) : max_block(max_block_length) {
        options[0] = LV2_Options_Option{LV2_OPTIONS_INSTANCE,
                                        0,
                                        map_uri(this, LV2_BUF_SIZE__maxBlockLength),
                                        sizeof(int32_t),
                                        map_uri(this, "http://lv2plug.in/ns/ext/atom#Int"),
                                        &max_block};
    }
    static LV2_URID map_uri(LV2_URID_Map_Handle handle, const char *uri) {
        Host *host = static_cast<Host *>(handle);
        for (size_t k = 0; k < host->uris.size(); ++k) {
            if (host->uris[k] == uri) return static_cast<LV2_URID>(k + 1);
        }
        host->uris.push_back(uri);
        return static_cast<LV2_URID>(host->uris.size());
    }
    static int log_vprintf(LV2_Log_Handle handle, LV2_URID type, const char *format, va_list values) {
        Host *host = static_cast<Host *>(handle);
        char text[1024];
        int n = vsnprintf(text, sizeof text, format, values);
        host->lines.push_back(host->uris[type - 1].substr(host->uris[type - 1].find('#') + 1) + ": " + text);
        return n;
    }
    static int log_printf(LV2_Log_Handle handle, LV2_URID type, const char *format, ...) {
        va_list values;
        va_start(values, format);
        int n = log_vprintf(handle, type, format, values);
        va_end(values);
        return n;
    }
};

const LV2_Descriptor *descriptor_of(const char *uri) {
    for (uint32_t k = 0; const LV2_Descriptor *d = lv2_descriptor(k); ++k) {
        if (strcmp(d->URI, uri) == 0) return d;
    }
    return nullptr;
}

// One instance with its ports: the inputs, two outputs, the controls at
// the "As designed" preset's values (the class's own samples) and the
// latency output.
struct Instance {
    const LV2_Descriptor *descriptor;
    LV2_Handle handle;
    int inputs;
    std::vector<std::vector<float>> in;
    std::vector<float> left, right;
    float decay = static_cast<float>(PLATETANK_DEFAULT_DECAY_MS), mix = 100.0f, gain = 0.0f;
    float predelay = 0.0f, before_arrival = 0.0f, width = 100.0f, mono_safe = 0.0f, low_cut = 20.0f,
          high_cut = 20000.0f, auto_level = 0.0f, true_stereo = 0.0f;
    float latency = -1.0f;

    Instance(Host &host, const char *uri, double sample_rate = 44100.0, size_t frames = 1 << 16)
        : descriptor(descriptor_of(uri)), inputs(uri == stereo_uri ? 2 : 1) {
        handle = descriptor->instantiate(descriptor, sample_rate, "/nowhere/", host.features);
        in.assign(static_cast<size_t>(inputs), std::vector<float>(frames));
        left.assign(frames, -1.0f);
        right.assign(frames, -1.0f);
        if (handle == nullptr) return;
        connect_at(0);
        float *controls[] = {&decay,     &mix,     &gain,     &predelay,   &before_arrival, &width,
                             &mono_safe, &low_cut, &high_cut, &auto_level, &true_stereo};
        const uint32_t count = inputs == 2 ? 11 : 10;
        for (uint32_t k = 0; k < count; ++k) descriptor->connect_port(handle, inputs + 2 + k, controls[k]);
        descriptor->connect_port(handle, inputs + 2 + count, &latency);
    }
    ~Instance() {
        if (handle != nullptr) descriptor->cleanup(handle);
    }
    // The LV2 defaults of the wet stage's controls, as a host sets them
    // from the Turtle.
    void defaults() {
        predelay = 0.0f;
        before_arrival = 0.0f;
        width = 180.0f;
        mono_safe = 1.0f;
        low_cut = 20.0f;
        high_cut = 20000.0f;
        auto_level = 1.0f;
        true_stereo = 1.0f;
    }
    // The audio ports at frame `offset` of the buffers.
    void connect_at(size_t offset) {
        for (int k = 0; k < inputs; ++k) descriptor->connect_port(handle, k, in[k].data() + offset);
        descriptor->connect_port(handle, inputs, left.data() + offset);
        descriptor->connect_port(handle, inputs + 1, right.data() + offset);
    }
    // Runs frames [from, to) in blocks of `block` frames.
    void run(size_t from, size_t to, size_t block) {
        for (size_t at = from; at < to; at += block) {
            connect_at(at);
            descriptor->run(handle, static_cast<uint32_t>(std::min(block, to - at)));
        }
    }
    void start_and_run(size_t block) {
        descriptor->activate(handle);
        run(0, left.size(), block);
    }
};

bool same_bits(const std::vector<float> &a, const std::vector<float> &b, size_t n) {
    return a.size() >= n && b.size() >= n && memcmp(a.data(), b.data(), n * sizeof(float)) == 0;
}

// Runs of every length up to the host's maximum (0 and 1 among them), with
// the controls changed between them: no allocation and no host operation
// in any run, every block returned at cleanup.
TEST(Lv2Adapter, RunAllocatesNothingAndCallsNoHostOperation) {
    Host host(256);
    ASSERT_NE(descriptor_of(mono_uri), nullptr) << dlerror();
    msp_lv2::HostStats &stats = host_stats();
    const int64_t blocks_before = stats.live_blocks.load(), bytes_before = stats.live_bytes.load();
    {
        const uint64_t allocations_before = stats.allocations.load();
        msphost::validate::watch_allocations(true);
        Instance plate(host, stereo_uri);
        ASSERT_NE(plate.handle, nullptr);
        // The counters see the binary's allocations: its buffers come at
        // instantiate.
        EXPECT_GT(stats.allocations.load(), allocations_before);
        EXPECT_GT(msphost::validate::watched_allocations(), 0u);
        msphost::validate::watch_allocations(false);
        plate.in[0] = half_scale_noise(plate.in[0].size(), 1);
        plate.in[1] = half_scale_noise(plate.in[1].size(), 2);
        plate.descriptor->activate(plate.handle);
        const uint64_t calls = stats.calls.load(), allocations = stats.allocations.load();
        msphost::validate::watch_allocations(true);
        const size_t lengths[] = {0, 1, 2, 63, 64, 107, 255, 256, 100, 0, 17};
        const float decays[] = {2500.0f, 0.0f, NAN, 250.0f, -3.0f, 60000.0f};
        const float mixes[] = {100.0f, 50.0f, 0.0f, NAN, 250.0f};
        size_t at = 0;
        for (int round = 0; round < 40; ++round) {
            plate.decay = decays[round % 6];
            plate.mix = mixes[round % 5];
            plate.gain = round % 3 == 0 ? 0.0f : -6.0f * static_cast<float>(round % 4);
            // The wet stage's controls too, true stereo on and off among
            // them.
            plate.true_stereo = round % 7 < 3 ? 1.0f : 0.0f;
            plate.width = 50.0f * static_cast<float>(round % 7);
            plate.mono_safe = static_cast<float>(round % 2);
            plate.low_cut = round % 4 == 0 ? 20.0f : 150.0f;
            plate.high_cut = round % 5 == 0 ? 20000.0f : 5000.0f;
            plate.predelay = 40.0f * static_cast<float>(round % 5);
            plate.before_arrival = round % 3 == 1 ? 1.0f : 0.0f;
            plate.auto_level = static_cast<float>(round % 2);
            const size_t n = lengths[round % 11];
            plate.connect_at(at);
            plate.descriptor->run(plate.handle, static_cast<uint32_t>(n));
            at += n;
        }
        EXPECT_EQ(stats.calls.load(), calls) << "host operations called in run";
        EXPECT_EQ(stats.allocations.load(), allocations);
        const size_t mallocs = msphost::validate::watched_allocations();
        msphost::validate::watch_allocations(false);
        EXPECT_EQ(mallocs, 0u) << "malloc, calloc, realloc or free called in run";
        for (size_t i = 0; i < at; ++i) ASSERT_TRUE(std::isfinite(plate.left[i]) && std::isfinite(plate.right[i])) << i;
        plate.descriptor->deactivate(plate.handle);
    }
    EXPECT_EQ(stats.live_blocks.load(), blocks_before) << "blocks left after cleanup";
    EXPECT_EQ(stats.live_bytes.load(), bytes_before) << "bytes left after cleanup";
}

// A decay time takes effect from the vector after the run in which the
// control changed, as a number sent between two vectors in msphost render.
TEST(Lv2Adapter, DecayChangeAtTheNextVectorAsMsphostRender) {
    ScratchFolder folder;
    const size_t frames = 44100;
    const std::vector<float> input = half_scale_noise(frames, 7);
    ASSERT_TRUE(msp::test::write_sound(folder.file("in.wav"), Sound{44100, {input}}));
    // At frame 6400 = 100 vectors of 64; the time a little before it, whose
    // first vector boundary is 6400.
    const double at = (6400.0 - 0.5) / 44100.0;
    const std::string command = std::string(MSP_BIN_DIR) + "/msphost render platetank~ " + folder.file("in.wav") +
                                " -o " + folder.file("ref.wav") + " --vector 64 --tail 0 --send 'float 1 500@" +
                                std::to_string(at) + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Sound reference = msp::test::read_sound(folder.file("ref.wav"));
    ASSERT_EQ(reference.channels.size(), 2u);

    Host host(64);
    Instance plate(host, mono_uri, 44100.0, frames);
    ASSERT_NE(plate.handle, nullptr);
    plate.in[0] = input;
    plate.descriptor->activate(plate.handle);
    plate.run(0, 6400, 64);
    plate.decay = 500.0f;
    plate.run(6400, frames, 64);
    EXPECT_TRUE(same_bits(plate.left, reference.channels[0], frames));
    EXPECT_TRUE(same_bits(plate.right, reference.channels[1], frames));
    // Changed a vector late, the output differs from the vector the change
    // missed on.
    Instance late(host, mono_uri, 44100.0, frames);
    late.in[0] = input;
    late.descriptor->activate(late.handle);
    late.run(0, 6464, 64);
    late.decay = 500.0f;
    late.run(6464, frames, 64);
    EXPECT_TRUE(same_bits(late.left, reference.channels[0], 6400));
    EXPECT_FALSE(same_bits(late.left, reference.channels[0], 6464));
    EXPECT_FALSE(same_bits(late.left, reference.channels[0], frames));
}

// The stereo plug-in runs the class on the mean of its inputs; mix and gain
// mix each side's own input with the class's output.
TEST(Lv2Adapter, StereoMeanMixAndGain) {
    Host host(512);
    const size_t frames = 20000;
    Instance stereo(host, stereo_uri, 48000.0, frames);
    Instance mono(host, mono_uri, 48000.0, frames);
    Instance mixed(host, stereo_uri, 48000.0, frames);
    stereo.in = {half_scale_noise(frames, 3), half_scale_noise(frames, 4)};
    mixed.in = stereo.in;
    for (size_t i = 0; i < frames; ++i) {
        mono.in[0][i] = static_cast<float>(0.5 * (double(stereo.in[0][i]) + double(stereo.in[1][i])));
    }
    mixed.mix = 30.0f;
    mixed.gain = -6.0f;
    for (Instance *p : {&stereo, &mono, &mixed}) {
        p->descriptor->activate(p->handle);
        p->run(0, frames, 512);
    }
    EXPECT_TRUE(same_bits(stereo.left, mono.left, frames));
    EXPECT_TRUE(same_bits(stereo.right, mono.right, frames));
    const double g = std::pow(10.0, -6.0 / 20.0);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(mixed.left[i], static_cast<float>(g * (0.3 * stereo.left[i] + 0.7 * double(stereo.in[0][i])))) << i;
        ASSERT_EQ(mixed.right[i], static_cast<float>(g * (0.3 * stereo.right[i] + 0.7 * double(stereo.in[1][i])))) << i;
    }
}

// What a host may get wrong: a decay outside the control's range (0, below
// 0, below the range, +-inf, huge) is held to the range and a NaN takes the default, so
// that the samples are those of the class sent the held value (reported at
// deactivate); a run of 0 frames changes nothing; a run before activate or
// after deactivate gives silence; a sample rate the plug-in does not take
// is refused at instantiate with a log line.
TEST(Lv2Adapter, BadHostValues) {
    const size_t frames = 8192;
    const std::vector<float> input = half_scale_noise(frames, 9);
    const struct {
        float given, held;
        const char *shown;
    } cases[] = {
        {0.0f, 350.0f, "0"},
        {-1.0f, 350.0f, "-1"},
        {200.0f, 350.0f, "200"},
        {-INFINITY, 350.0f, "-inf"},
        {INFINITY, 60000.0f, "inf"},
        {1e30f, 60000.0f, "1e+30"},
        {NAN, static_cast<float>(PLATETANK_DEFAULT_DECAY_MS), "nan"},
    };
    for (const auto &c : cases) {
        Host plain_host(128);
        Instance plain(plain_host, mono_uri, 44100.0, frames);
        plain.in[0] = input;
        plain.descriptor->activate(plain.handle);
        plain.run(0, 2048, 128);
        plain.decay = c.held;
        plain.run(2048, frames, 128);
        Host host(128);
        Instance plate(host, mono_uri, 44100.0, frames);
        plate.in[0] = input;
        plate.descriptor->run(plate.handle, 128);
        EXPECT_TRUE(std::all_of(plate.left.begin(), plate.left.begin() + 128, [](float s) { return s == 0.0f; }));
        plate.descriptor->activate(plate.handle);
        plate.run(0, 2048, 128);
        plate.decay = c.given;
        plate.run(2048, 4096, 128);
        plate.descriptor->run(plate.handle, 0);
        plate.run(4096, frames, 128);
        EXPECT_TRUE(same_bits(plate.left, plain.left, frames)) << c.shown;
        EXPECT_TRUE(same_bits(plate.right, plain.right, frames)) << c.shown;
        EXPECT_TRUE(host.lines.empty());
        plate.descriptor->deactivate(plate.handle);
        plate.connect_at(0);
        plate.descriptor->run(plate.handle, 64);
        EXPECT_TRUE(std::all_of(plate.left.begin(), plate.left.begin() + 64, [](float s) { return s == 0.0f; }));
        ASSERT_EQ(host.lines.size(), 1u);
        char held[32];
        snprintf(held, sizeof held, "%g", static_cast<double>(c.held));
        EXPECT_EQ(host.lines[0], std::string("Warning: platetank~: decay control ") + c.shown +
                                     " outside 350 to 60000 ms; held at " + held + " ms\n");
    }
    for (double rate : {999.0, 768001.0, 0.0, -44100.0, double(NAN), 1e300}) {
        Host host(128);
        const LV2_Descriptor *d = descriptor_of(mono_uri);
        EXPECT_EQ(d->instantiate(d, rate, "/nowhere/", host.features), nullptr) << rate;
        ASSERT_EQ(host.lines.size(), 1u);
        EXPECT_NE(host.lines[0].find("Error: platetank~: sample rate "), std::string::npos) << host.lines[0];
        EXPECT_NE(host.lines[0].find("refused; it runs at 1000 to 768000 Hz"), std::string::npos) << host.lines[0];
    }
    for (double rate : {1000.0, 768000.0}) {
        Host host(128);
        Instance plate(host, mono_uri, rate, 256);
        EXPECT_NE(plate.handle, nullptr) << rate;
    }
}

// LV2 asks activate to forget what the instance heard: after a deactivate,
// the output is that of a fresh instance, with the decay control as it is.
TEST(Lv2Adapter, ActivateAfterDeactivateStartsAfresh) {
    Host host(256);
    const size_t frames = 12000;
    Instance fresh(host, mono_uri, 44100.0, frames);
    Instance used(host, mono_uri, 44100.0, frames);
    fresh.in[0] = half_scale_noise(frames, 5);
    used.in[0] = half_scale_noise(frames, 6);
    fresh.decay = used.decay = 700.0f;
    used.descriptor->activate(used.handle);
    used.run(0, frames, 256);
    used.descriptor->deactivate(used.handle);
    used.in[0] = fresh.in[0];
    used.descriptor->activate(used.handle);
    used.run(0, frames, 256);
    fresh.descriptor->activate(fresh.handle);
    fresh.run(0, frames, 256);
    EXPECT_TRUE(same_bits(used.left, fresh.left, frames));
    EXPECT_TRUE(same_bits(used.right, fresh.right, frames));
    EXPECT_TRUE(host.lines.empty());
}

// The control values of a preset of the bundle's presets.ttl, as
// lv2apply's "-c SYMBOL VALUE" options.
std::string preset_options(const std::string &plugin_uri, const std::string &preset) {
    std::ifstream file(std::string(MSP_LV2_DIR) + "/msp-plugins.lv2/presets.ttl");
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const size_t start = all.find("<" + plugin_uri + ":preset:" + preset + ">");
    if (start == std::string::npos) return "";
    const std::string block = all.substr(start, all.find(" .\n", start) - start);
    std::string options;
    const std::regex value("lv2:symbol \"(\\w+)\" ; pset:value ([-0-9.]+)");
    for (auto match = std::sregex_iterator(block.begin(), block.end(), value); match != std::sregex_iterator();
         ++match) {
        options += " -c " + (*match)[1].str() + " " + (*match)[2].str();
    }
    return options;
}

// "As designed" sets the decay the class takes without a creation argument,
// so that it is the plug-in as it comes whatever that default becomes.
TEST(Lv2Bundle, AsDesignedSetsTheClassDefaultDecay) {
    char decay[64];
    std::snprintf(decay, sizeof decay, " -c decay %.1f -c ", PLATETANK_DEFAULT_DECAY_MS);
    for (const char *uri : {mono_uri, stereo_uri}) {
        EXPECT_NE(preset_options(uri, "as-designed").find(decay), std::string::npos)
            << uri << ": " << preset_options(uri, "as-designed");
    }
}

// lv2apply, Debian's LV2 host for files, beside msphost render on the
// files of a scratch folder; skipped where lv2apply is not installed, or
// cannot load the plug-ins (built with the sanitizers).
class Lv2Hosts : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "lv2apply cannot load a binary built with the sanitizers";
#endif
        if (std::system("command -v lv2apply >/dev/null") != 0) GTEST_SKIP() << "lv2apply is not installed";
    }
    ScratchFolder folder;
};

// lv2apply gives the plug-in one frame per run: with the preset "As
// designed" its output is msphost render's at vector length 1, to the bit.
TEST_F(Lv2Hosts, AsDesignedInLv2applyRendersAsMsphostRender) {
    const size_t frames = 30000;
    Sound dry{44100, {half_scale_noise(frames, 11), half_scale_noise(frames, 12)}};
    Sound mean{44100, {std::vector<float>(frames)}};
    for (size_t i = 0; i < frames; ++i) {
        mean.channels[0][i] = static_cast<float>(0.5 * (double(dry.channels[0][i]) + double(dry.channels[1][i])));
    }
    ASSERT_TRUE(msp::test::write_sound(folder.file("dry.wav"), dry));
    ASSERT_TRUE(msp::test::write_sound(folder.file("mean.wav"), mean));
    const std::string env = std::string("LV2_PATH=") + MSP_LV2_DIR + " ";
    struct Case {
        const char *uri;
        const char *input;
        const char *decay;
    };
    for (const Case &c : {Case{mono_uri, "mean.wav", "1000"}, Case{stereo_uri, "dry.wav", "2500"}}) {
        const std::string preset = preset_options(c.uri, "as-designed");
        ASSERT_NE(preset.find("-c width 100.0"), std::string::npos) << preset;
        const std::string lv2apply = env + "lv2apply -i " + folder.file(c.input) + " -o " + folder.file("lv2.wav") +
                                     preset + " -c decay " + c.decay + " " + c.uri;
        ASSERT_EQ(std::system(lv2apply.c_str()), 0) << lv2apply;
        const std::string render = std::string(MSP_BIN_DIR) + "/msphost render platetank~ " + c.decay + " " +
                                   folder.file("mean.wav") + " -o " + folder.file("msp.wav") +
                                   " --vector 1 --tail 0 --force 2>/dev/null";
        ASSERT_EQ(std::system(render.c_str()), 0) << render;
        Sound lv2 = msp::test::read_sound(folder.file("lv2.wav"));
        Sound msp = msp::test::read_sound(folder.file("msp.wav"));
        ASSERT_EQ(lv2.channels.size(), 2u);
        ASSERT_EQ(msp.channels.size(), 2u);
        EXPECT_EQ(lv2.channels[0].size(), frames);
        EXPECT_TRUE(same_bits(lv2.channels[0], msp.channels[0], frames)) << c.uri;
        EXPECT_TRUE(same_bits(lv2.channels[1], msp.channels[1], frames)) << c.uri;
    }
}

// The faults a host can bring: an input sharing the left output's buffer
// (which LV2 allows) gives the samples of separate buffers; non-finite
// input reaches no output (the class takes it as 0, and so does the dry
// path); a null input of the stereo-in plug-in is silence on its side only.
TEST(Lv2Adapter, HostFaults) {
    const size_t frames = 9000;
    const std::vector<float> a = half_scale_noise(frames, 21), b = half_scale_noise(frames, 22);
    std::vector<float> spoilt = a;
    for (size_t i = 100; i < frames; i += 997) spoilt[i] = i % 2 ? NAN : INFINITY;
    std::vector<float> cleaned = spoilt;
    for (float &x : cleaned) x = std::isfinite(x) ? x : 0.0f;
    for (const char *uri : {mono_uri, stereo_uri}) {
        for (float mix : {40.0f, 100.0f}) {
            for (bool defaults : {false, true}) {
                const bool stereo = uri == stereo_uri;
                Host host(256);
                Instance separate(host, uri, 48000.0, frames), shared(host, uri, 48000.0, frames);
                for (Instance *p : {&separate, &shared}) {
                    if (defaults) p->defaults();
                    p->mix = mix;
                    p->in[0] = a;
                    if (stereo) p->in[1] = b;
                }
                separate.start_and_run(256);
                // The left output written into the (last) input's buffer.
                shared.descriptor->activate(shared.handle);
                std::vector<float> &buffer = shared.in[static_cast<size_t>(shared.inputs - 1)];
                for (size_t at = 0; at < frames; at += 256) {
                    shared.connect_at(at);
                    shared.descriptor->connect_port(shared.handle, shared.inputs, buffer.data() + at);
                    shared.descriptor->run(shared.handle, static_cast<uint32_t>(std::min<size_t>(256, frames - at)));
                }
                EXPECT_TRUE(same_bits(buffer, separate.left, frames)) << uri << " " << mix << " " << defaults;
                EXPECT_TRUE(same_bits(shared.right, separate.right, frames)) << uri << " " << mix << " " << defaults;

                // Non-finite input: the samples of the input with zeros there.
                Instance dirty(host, uri, 48000.0, frames), clean(host, uri, 48000.0, frames);
                for (Instance *p : {&dirty, &clean}) {
                    if (defaults) p->defaults();
                    p->mix = mix;
                }
                dirty.in[0] = spoilt;
                clean.in[0] = cleaned;
                if (stereo) dirty.in[1] = clean.in[1] = b;
                dirty.start_and_run(256);
                clean.start_and_run(256);
                EXPECT_TRUE(same_bits(dirty.left, clean.left, frames)) << uri << " " << mix << " " << defaults;
                EXPECT_TRUE(same_bits(dirty.right, clean.right, frames)) << uri << " " << mix << " " << defaults;
            }
        }
    }
    // A null input of the stereo-in plug-in reads as silence on its side.
    for (int missing : {0, 1}) {
        for (bool true_stereo : {false, true}) {
            Host host(256);
            Instance unconnected(host, stereo_uri, 48000.0, frames), silent(host, stereo_uri, 48000.0, frames);
            for (Instance *p : {&unconnected, &silent}) {
                p->defaults();
                p->true_stereo = true_stereo ? 1.0f : 0.0f;
                p->mix = 40.0f;
                p->in[0] = a;
                p->in[1] = b;
            }
            silent.in[static_cast<size_t>(missing)].assign(frames, 0.0f);
            silent.start_and_run(256);
            unconnected.descriptor->activate(unconnected.handle);
            for (size_t at = 0; at < frames; at += 256) {
                unconnected.connect_at(at);
                unconnected.descriptor->connect_port(unconnected.handle, static_cast<uint32_t>(missing), nullptr);
                unconnected.descriptor->run(unconnected.handle,
                                            static_cast<uint32_t>(std::min<size_t>(256, frames - at)));
            }
            EXPECT_TRUE(same_bits(unconnected.left, silent.left, frames)) << missing << " " << true_stereo;
            EXPECT_TRUE(same_bits(unconnected.right, silent.right, frames)) << missing << " " << true_stereo;
        }
    }
}

double power(const std::vector<float> &x, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
    return sum / static_cast<double>(x.size() - from);
}

// True stereo: a source on one side alone comes out on that side, at
// least 3 dB above the other (and at the defaults more); a source in the
// middle as from the mean's one tank, but for the rounding.
TEST(Lv2Adapter, TrueStereoKeepsEachSideOnItsSide) {
    const size_t frames = 48000;
    const std::vector<float> source = half_scale_noise(frames, 31), silence(frames, 0.0f);
    for (bool defaults : {false, true}) {
        for (int side : {0, 1}) {
            Host host(512);
            Instance plate(host, stereo_uri, 48000.0, frames);
            if (defaults) plate.defaults();
            plate.true_stereo = 1.0f;
            plate.in[static_cast<size_t>(side)] = source;
            plate.in[static_cast<size_t>(1 - side)] = silence;
            plate.start_and_run(512);
            const double near = power(side == 0 ? plate.left : plate.right, 8000);
            const double far = power(side == 0 ? plate.right : plate.left, 8000);
            EXPECT_GT(10.0 * std::log10(near / far), 3.0) << defaults << " " << side;
        }
    }
    Host host(512);
    Instance both(host, stereo_uri, 48000.0, frames), mean(host, stereo_uri, 48000.0, frames);
    both.true_stereo = 1.0f;
    both.in = mean.in = {source, source};
    both.start_and_run(512);
    mean.start_and_run(512);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_NEAR(both.left[i], mean.left[i], 1e-6f) << i;
        ASSERT_NEAR(both.right[i], mean.right[i], 1e-6f) << i;
    }
}

// Pre-delay from the dry: an impulse's wet arrives the pre-delay after its
// dry. Below the plate's own arrival the dry is delayed and the latency
// port says by how much; otherwise the wet is, and the latency is 0.
TEST(Lv2Adapter, PredelayAndLatency) {
    const double rate = 48000.0;
    const struct {
        float predelay, before_arrival;
        size_t dry_at, wet_at;
    } cases[] = {
        {0.0f, 0.0f, 0, 4217},                                 // held at the plate's own arrival
        {0.0f, 1.0f, 4217, 4217},                              // from 0 ms: the dry delayed by all of it
        {20.0f, 1.0f, 3257, 4217},                             // 960 samples
        {150.0f, 1.0f, 0, 7200},                               // later than the plate's: the wet delayed
        {150.0f, 0.0f, 0, 7200},   {1000.0f, 0.0f, 0, 24000},  // held to 500 ms
    };
    for (const auto &c : cases) {
        Host host(256);
        const size_t frames = 30000;
        Instance plate(host, mono_uri, rate, frames);
        plate.predelay = c.predelay;
        plate.before_arrival = c.before_arrival;
        plate.mix = 50.0f;
        plate.in[0][0] = 1.0f;
        plate.start_and_run(256);
        EXPECT_EQ(plate.latency, static_cast<float>(c.dry_at)) << c.predelay;
        size_t first = frames;
        for (size_t i = 0; i < frames && first == frames; ++i) {
            if (plate.left[i] != 0.0f) first = i;
        }
        EXPECT_EQ(first, std::min(c.dry_at, c.wet_at)) << c.predelay;
        if (c.dry_at != c.wet_at) {
            EXPECT_EQ(plate.left[c.dry_at], 0.5f) << c.predelay;
        }
        for (size_t i = c.wet_at > c.dry_at ? c.dry_at + 1 : 0; i < c.wet_at; ++i) {
            ASSERT_EQ(plate.left[i], 0.0f) << c.predelay << " " << i;
        }
        EXPECT_NE(plate.left[c.wet_at], 0.0f) << c.predelay;
    }
}

// Pink noise (Paul Kellet's filter of white noise, -3 dB per octave within
// 0.5 dB from 10 Hz to 20 kHz at 48 kHz).
std::vector<float> pink(size_t n, uint32_t seed) {
    std::vector<float> white = half_scale_noise(n, seed), out(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = white[i];
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        out[i] = static_cast<float>(0.11 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362));
        b6 = w * 0.115926;
    }
    return out;
}

// At the LV2 defaults, on pink noise at 48 kHz: the outputs' correlation
// within -0.1 to 0.5 and their mono sum within 3 dB of their level; fully
// wet, the wet within 3 dB of the dry at decays 0.5, 2 and 10 s, and
// within 2 dB of each other.
TEST(Lv2Adapter, DefaultsSitInAMix) {
    const size_t frames = 6 * 48000, settled = 3 * 48000;
    const std::vector<float> input = pink(frames, 41);
    double lowest = 1e9, highest = -1e9;
    for (float decay : {500.0f, 2000.0f, 10000.0f}) {
        Host host(1024);
        Instance plate(host, mono_uri, 48000.0, frames);
        plate.defaults();
        plate.decay = decay;
        plate.in[0] = input;
        plate.start_and_run(1024);
        const double l = power(plate.left, settled), r = power(plate.right, settled);
        double lr = 0.0, mono = 0.0;
        for (size_t i = settled; i < frames; ++i) {
            lr += double(plate.left[i]) * plate.right[i];
            mono += std::pow(0.5 * (double(plate.left[i]) + plate.right[i]), 2);
        }
        lr /= static_cast<double>(frames - settled);
        mono /= static_cast<double>(frames - settled);
        const double correlation = lr / std::sqrt(l * r);
        EXPECT_GT(correlation, -0.1) << decay;
        EXPECT_LT(correlation, 0.5) << decay;
        EXPECT_GT(10.0 * std::log10(mono / (0.5 * (l + r))), -3.0) << decay;
        const double wet_db = 10.0 * std::log10(0.5 * (l + r) / power(input, settled));
        EXPECT_LT(std::fabs(wet_db), 3.0) << decay;
        lowest = std::min(lowest, wet_db);
        highest = std::max(highest, wet_db);
    }
    EXPECT_LT(highest - lowest, 2.0);
}

// The wet stage is one in both hosts: lv2apply with the stage's controls
// gives msphost render's samples with the same options, to the bit; a
// pre-delay below the plate's own arrival the same samples as late as the
// reported latency, where render moves the wet earlier instead.
TEST_F(Lv2Hosts, TheWetStageRendersAsMsphostRender) {
    const size_t frames = 30000;
    ASSERT_TRUE(msp::test::write_sound(folder.file("in.wav"), Sound{44100, {half_scale_noise(frames, 51)}}));
    const struct {
        const char *controls, *options;
        size_t latency;
    } cases[] = {
        {"-c predelay 150 -c width 170 -c mono_safe 1 -c low_cut 120 -c high_cut 6000 -c auto_level 1 -c mix 60 "
         "-c gain -3",
         "--predelay 150 --width 170 --mono-safe --low-cut 120 --high-cut 6000 --auto-level --mix 0.6 --gain -3", 0},
        {"-c predelay 20 -c before_arrival 1 -c width 0 -c mix 50", "--predelay 20 --width 0 --mix 0.5", 4217 - 882},
    };
    const std::string base = preset_options(mono_uri, "as-designed");
    for (const auto &c : cases) {
        const std::string lv2apply = std::string("LV2_PATH=") + MSP_LV2_DIR + " lv2apply -i " + folder.file("in.wav") +
                                     " -o " + folder.file("lv2.wav") + base + " -c decay 2500 " + c.controls + " " +
                                     mono_uri;
        ASSERT_EQ(std::system(lv2apply.c_str()), 0) << lv2apply;
        const std::string render = std::string(MSP_BIN_DIR) + "/msphost render platetank~ 2500 " +
                                   folder.file("in.wav") + " -o " + folder.file("msp.wav") +
                                   " --vector 1 --tail 0 --force " + c.options + " 2>/dev/null";
        ASSERT_EQ(std::system(render.c_str()), 0) << render;
        Sound lv2 = msp::test::read_sound(folder.file("lv2.wav"));
        Sound msp = msp::test::read_sound(folder.file("msp.wav"));
        ASSERT_EQ(lv2.channels.size(), 2u);
        ASSERT_EQ(msp.channels.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(lv2.channels[k].size(), frames);
            ASSERT_EQ(msp.channels[k].size(), frames);
            const std::vector<float> late(lv2.channels[k].begin() + static_cast<long>(c.latency),
                                          lv2.channels[k].end());
            EXPECT_TRUE(same_bits(late, msp.channels[k], frames - c.latency)) << c.options << " " << k;
            EXPECT_TRUE(std::all_of(lv2.channels[k].begin(), lv2.channels[k].begin() + static_cast<long>(c.latency),
                                    [](float x) { return x == 0.0f; }))
                << c.options;
        }
    }
}

}  // namespace
