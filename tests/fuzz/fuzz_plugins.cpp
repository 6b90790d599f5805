// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: drives one class through the stand-in host from the
// fuzzer's bytes (dsp calls with any vector length, sample rate, connection
// counts and shared vectors; perform calls on any sample values; numbers,
// assist, getinfo, disabling, refused allocations) and stops at anything a
// strict host would not let pass. MSP_FUZZ_CLASS names the class; the
// plug-in is looked up in MSP_FUZZ_PLUGIN_DIR or the build's plug-in folder.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "class_list.h"
#include "runtime/driver.h"
#include "runtime/runtime.h"

namespace {

msp::PluginClass *plugin = nullptr;

// Reads the input front to back; past its end every read gives 0.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool left() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <typename T>
    T raw() {
        T value{};
        uint8_t bytes[sizeof(T)] = {};
        for (uint8_t &b : bytes) b = byte();
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    // Mostly values a patch sends or that sit on an edge, sometimes any bits.
    float sample() {
        static const float edges[] = {0.0f,
                                      -0.0f,
                                      1.0f,
                                      -1.0f,
                                      0.5f,
                                      1e-20f,
                                      1e20f,
                                      1e38f,
                                      -1e38f,
                                      1e-45f,
                                      1.2e-38f,
                                      -76.0f,
                                      20.0f,
                                      1e6f,
                                      -1e6f,
                                      std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN()};
        uint8_t pick = byte();
        if (pick < 128) return static_cast<float>(pick) / 32.0f - 2.0f;
        if (pick < 128 + sizeof edges / sizeof edges[0]) return edges[pick - 128];
        return raw<float>();
    }
    double number() {
        static const double edges[] = {0.0,
                                       -0.0,
                                       -1.0,
                                       0.25,
                                       1.0,
                                       500.0,
                                       1e300,
                                       -1e300,
                                       5e-324,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
        uint8_t pick = byte();
        if (pick < sizeof edges / sizeof edges[0]) return edges[pick];
        return raw<double>();
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

[[noreturn]] void stop(const std::string &why) {
    std::fprintf(stderr, "fuzz_plugins: %s: %s\n", plugin->name.c_str(), why.c_str());
    std::abort();
}

void dsp(Bytes &in, msp::InstanceDriver &driver) {
    static const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 1.0f, 8000.0f, 1e9f};
    const msp::Object &object = driver.object();
    msp::DspSetup setup;
    uint8_t pick = in.byte();
    setup.length = pick < 200 ? pick % 9 : in.raw<uint16_t>() % 4200;
    setup.sample_rate = rates[in.byte() % (sizeof rates / sizeof rates[0])];
    int signals = object.signal_inlets() + object.outlets();
    for (int k = 0; k < signals; ++k) {
        uint8_t wiring = in.byte();
        // An outlet may be handed an inlet's vector, as for in-place work.
        if (k >= object.signal_inlets()) {
            bool shared = object.signal_inlets() > 0 && (wiring & 0x80) != 0;
            setup.alias.push_back(shared ? wiring % object.signal_inlets() : -1);
        }
        setup.counts.push_back(static_cast<int16_t>(wiring & 3));
    }
    driver.dsp(setup);
}

void perform(Bytes &in, msp::InstanceDriver &driver) {
    for (int k = 0; k < driver.object().signal_inlets(); ++k) {
        float *samples = driver.in(k);
        for (int i = 0; i < driver.length(); ++i) samples[i] = in.sample();
    }
    try {
        driver.run();
    } catch (const msp::Error &failure) {
        stop(failure.what());
    }
}

void one_input(Bytes &in) {
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.set_sample_rate(44100.0f);
    std::vector<double> arguments;
    if (!plugin->argument_types.empty() && (in.byte() & 1) != 0) arguments.push_back(in.number());
    msp::Object &object = runtime.create(*plugin, arguments);
    // Vectors of exactly their length, so that AddressSanitizer sees a
    // write past the end.
    msp::InstanceDriver driver(object, msp::VectorStorage::Exact);
    driver.watch_host_calls(true);
    dsp(in, driver);
    // Bounded work per input, so that the fuzzer moves on.
    for (int op = 0; op < 256 && in.left(); ++op) {
        switch (in.byte() % 8) {
            case 0:
                dsp(in, driver);
                break;
            case 1:
            case 2:
                perform(in, driver);
                break;
            case 3:
            case 4: {
                bool is_int = in.byte() & 1;
                int32_t inlet = static_cast<int32_t>(in.byte() % std::max(object.signal_inlets(), 1));
                // A class without the handler is refused by the host, as it should be.
                try {
                    if (is_int) {
                        runtime.send_int(object, inlet, in.raw<int32_t>());
                    } else {
                        runtime.send_float(object, inlet, in.number());
                    }
                } catch (const msp::Error &) {
                }
                break;
            }
            case 5: {
                // The longest text a class writes is 41 bytes with its end mark.
                std::unique_ptr<char[]> buffer(new char[41]());
                runtime.assist(object, static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()), buffer.get());
                break;
            }
            case 6:
                object.set_disabled(in.byte() & 1);
                break;
            case 7: {
                runtime.allocator().fail_request(1 + in.byte() % 32);
                try {
                    runtime.destroy(runtime.create(*plugin));
                } catch (const msp::Error &) {
                }
                runtime.allocator().fail_request(0);
                break;
            }
        }
        runtime.console().clear();
    }
    runtime.destroy(object);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *name = std::getenv("MSP_FUZZ_CLASS");
    const char *folder = std::getenv("MSP_FUZZ_PLUGIN_DIR");
    if (name == nullptr) {
        std::string names;
        for (const msp::class_list::ClassFacts &facts : msp::class_list::CLASSES)
            names += std::string(" ") + facts.name;
        std::fprintf(stderr, "fuzz_plugins: set MSP_FUZZ_CLASS to a class name:%s\n", names.c_str());
        std::exit(2);
    }
    std::string path = std::string(folder != nullptr ? folder : MSP_PLUGIN_DIR) + "/" + name + ".so";
    plugin = &msp::Runtime::get().load(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    msp::Runtime &runtime = msp::Runtime::get();
    Bytes in(data, size);
    try {
        one_input(in);
    } catch (const msp::Error &failure) {
        stop(failure.what());
    }
    if (runtime.allocator().live_blocks() != 0) {
        stop(std::to_string(runtime.allocator().live_blocks()) + " block(s) left after every instance was freed");
    }
    if (!runtime.problems().empty()) stop("the host caught: " + runtime.problems().front());
    runtime.calls().clear();
    return 0;
}
