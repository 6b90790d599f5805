// SPDX-License-Identifier: GPL-3.0-or-later
// The LV2 adapter of platetank~: linked here with the same objects as the
// bundle's binary, in place of the stand-in runtime, and driven as an LV2
// host drives it; and the built bundle in lv2apply against msphost render.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cmath>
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

// Every allocation of the process, counted: the C library's allocator
// wrapped (AddressSanitizer brings its own, so not under it).
#if !defined(__SANITIZE_ADDRESS__)
#define MSP_COUNT_MALLOC 1
static std::atomic<uint64_t> malloc_calls{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
extern "C" void *malloc(size_t n) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) {
    if (p != nullptr) malloc_calls.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
#endif

namespace {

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

// One instance with its ports: the inputs, two outputs and the three
// controls at their defaults.
struct Instance {
    const LV2_Descriptor *descriptor;
    LV2_Handle handle;
    int inputs;
    std::vector<std::vector<float>> in;
    std::vector<float> left, right;
    float decay = static_cast<float>(PLATETANK_DEFAULT_DECAY_MS), mix = 100.0f, gain = 0.0f;

    Instance(Host &host, const char *uri, double sample_rate = 44100.0, size_t frames = 1 << 16)
        : descriptor(descriptor_of(uri)), inputs(uri == stereo_uri ? 2 : 1) {
        handle = descriptor->instantiate(descriptor, sample_rate, "/nowhere/", host.features);
        in.assign(static_cast<size_t>(inputs), std::vector<float>(frames));
        left.assign(frames, -1.0f);
        right.assign(frames, -1.0f);
        if (handle == nullptr) return;
        connect_at(0);
        descriptor->connect_port(handle, inputs + 2, &decay);
        descriptor->connect_port(handle, inputs + 3, &mix);
        descriptor->connect_port(handle, inputs + 4, &gain);
    }
    ~Instance() {
        if (handle != nullptr) descriptor->cleanup(handle);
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
};

std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> samples(n);
    for (float &s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<int32_t>(seed)) * (0.5f / 2147483648.0f);
    }
    return samples;
}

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
#if MSP_COUNT_MALLOC
        const uint64_t mallocs_before = malloc_calls.load();
#endif
        Instance plate(host, stereo_uri);
        ASSERT_NE(plate.handle, nullptr);
        // The counters see the binary's allocations: its buffers come at
        // instantiate.
        EXPECT_GT(stats.allocations.load(), allocations_before);
#if MSP_COUNT_MALLOC
        EXPECT_GT(malloc_calls.load(), mallocs_before);
#endif
        plate.in[0] = noise(plate.in[0].size(), 1);
        plate.in[1] = noise(plate.in[1].size(), 2);
        plate.descriptor->activate(plate.handle);
        const uint64_t calls = stats.calls.load(), allocations = stats.allocations.load();
#if MSP_COUNT_MALLOC
        const uint64_t mallocs = malloc_calls.load();
#endif
        const size_t lengths[] = {0, 1, 2, 63, 64, 107, 255, 256, 100, 0, 17};
        const float decays[] = {2500.0f, 0.0f, NAN, 250.0f, -3.0f, 60000.0f};
        const float mixes[] = {100.0f, 50.0f, 0.0f, NAN, 250.0f};
        size_t at = 0;
        for (int round = 0; round < 40; ++round) {
            plate.decay = decays[round % 6];
            plate.mix = mixes[round % 5];
            plate.gain = round % 3 == 0 ? 0.0f : -6.0f * static_cast<float>(round % 4);
            const size_t n = lengths[round % 11];
            plate.connect_at(at);
            plate.descriptor->run(plate.handle, static_cast<uint32_t>(n));
            at += n;
        }
        EXPECT_EQ(stats.calls.load(), calls) << "host operations called in run";
        EXPECT_EQ(stats.allocations.load(), allocations);
#if MSP_COUNT_MALLOC
        EXPECT_EQ(malloc_calls.load(), mallocs) << "malloc, calloc, realloc or free called in run";
#endif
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
    const std::vector<float> input = noise(frames, 7);
    ASSERT_TRUE(msp::test::write_sound(folder.file("in.wav"), Sound{44100, {input}}));
    // At frame 6400 = 100 vectors of 64; the time a little before it, whose
    // first vector boundary is 6400.
    const double at = (6400.0 - 0.5) / 44100.0;
    const std::string command = std::string(MSP_BIN_DIR) + "/msphost render platetank~ " + folder.file("in.wav") +
                                " -o " + folder.file("ref.wav") + " --vector 64 --tail 0 --send 'float 1 250@" +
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
    plate.decay = 250.0f;
    plate.run(6400, frames, 64);
    EXPECT_TRUE(same_bits(plate.left, reference.channels[0], frames));
    EXPECT_TRUE(same_bits(plate.right, reference.channels[1], frames));
    // Changed a vector late, the output differs from the vector the change
    // missed on.
    Instance late(host, mono_uri, 44100.0, frames);
    late.in[0] = input;
    late.descriptor->activate(late.handle);
    late.run(0, 6464, 64);
    late.decay = 250.0f;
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
    stereo.in = {noise(frames, 3), noise(frames, 4)};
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

// What a host may get wrong: a decay of 0, below 0 or NaN is the class's
// refusal (the decay time stays, reported at deactivate); a run of 0 frames
// changes nothing; a run before activate or after deactivate gives
// silence; a sample rate the
// plug-in does not take is refused at instantiate with a log line.
TEST(Lv2Adapter, BadHostValues) {
    const size_t frames = 8192;
    const std::vector<float> input = noise(frames, 9);
    Host plain_host(128);
    Instance plain(plain_host, mono_uri, 44100.0, frames);
    plain.in[0] = input;
    plain.descriptor->activate(plain.handle);
    plain.run(0, frames, 128);
    char default_ms[32];
    snprintf(default_ms, sizeof default_ms, "%g", PLATETANK_DEFAULT_DECAY_MS);
    for (float bad : {0.0f, -1.0f, NAN}) {
        Host host(128);
        Instance plate(host, mono_uri, 44100.0, frames);
        plate.in[0] = input;
        plate.descriptor->run(plate.handle, 128);
        EXPECT_TRUE(std::all_of(plate.left.begin(), plate.left.begin() + 128, [](float s) { return s == 0.0f; }));
        plate.descriptor->activate(plate.handle);
        plate.run(0, 2048, 128);
        plate.decay = bad;
        plate.run(2048, 4096, 128);
        plate.descriptor->run(plate.handle, 0);
        plate.run(4096, frames, 128);
        EXPECT_TRUE(same_bits(plate.left, plain.left, frames)) << bad;
        EXPECT_TRUE(same_bits(plate.right, plain.right, frames)) << bad;
        EXPECT_TRUE(host.lines.empty());
        plate.descriptor->deactivate(plate.handle);
        plate.connect_at(0);
        plate.descriptor->run(plate.handle, 64);
        EXPECT_TRUE(std::all_of(plate.left.begin(), plate.left.begin() + 64, [](float s) { return s == 0.0f; }));
        ASSERT_EQ(host.lines.size(), 1u);
        EXPECT_EQ(host.lines[0], "Warning: platetank~: decay control " +
                                     std::string(bad == 0.0f ? "0"
                                                 : bad < 0   ? "-1"
                                                             : "nan") +
                                     " refused: decay time must be greater than zero; it stayed " + default_ms +
                                     " ms\n");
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
    fresh.in[0] = noise(frames, 5);
    used.in[0] = noise(frames, 6);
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

// lv2apply, Debian's LV2 host for files, gives the plug-in one frame per
// run: its output is msphost render's at vector length 1, to the bit.
TEST(Lv2Hosts, Lv2applyRendersAsMsphostRender) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "lv2apply cannot load a binary built with the sanitizers";
#endif
    if (std::system("command -v lv2apply >/dev/null") != 0) GTEST_SKIP() << "lv2apply is not installed";
    ScratchFolder folder;
    const size_t frames = 30000;
    Sound dry{44100, {noise(frames, 11), noise(frames, 12)}};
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
        const std::string lv2apply = env + "lv2apply -i " + folder.file(c.input) + " -o " + folder.file("lv2.wav") +
                                     " -c decay " + c.decay + " " + c.uri;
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

}  // namespace
