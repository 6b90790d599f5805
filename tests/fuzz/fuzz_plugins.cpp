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
        static const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-20f, 1e20f, 1e38f, -1e38f, 1e-45f, 1.2e-38f,
                                      -76.0f, 20.0f, 1e6f, -1e6f, std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
        uint8_t pick = byte();
        if (pick < 128) return static_cast<float>(pick) / 32.0f - 2.0f;
        if (pick < 128 + sizeof edges / sizeof edges[0]) return edges[pick - 128];
        return raw<float>();
    }
    double number() {
        static const double edges[] = {0.0, -0.0, -1.0, 0.25, 1.0, 500.0, 1e300, -1e300, 5e-324,
                                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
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

// One dsp call's vectors and routines. Vectors have exactly their length,
// so that AddressSanitizer sees a write past the end.
struct Chain {
    std::vector<std::unique_ptr<float[]>> vectors;
    std::vector<msp::PerformCall> calls;
    int length = 0;
    int inlets = 0;
};

void dsp(msp::Object &object, Bytes &in, Chain &chain) {
    static const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 1.0f, 8000.0f, 1e9f};
    uint8_t pick = in.byte();
    chain.length = pick < 200 ? pick % 9 : in.raw<uint16_t>() % 4200;
    float rate = rates[in.byte() % (sizeof rates / sizeof rates[0])];
    chain.inlets = object.signal_inlets();
    int signals = object.signal_inlets() + object.outlets();
    chain.vectors.clear();
    std::vector<SignalDescriptor> descriptors;
    std::vector<int16_t> counts;
    for (int k = 0; k < signals; ++k) {
        chain.vectors.emplace_back(new float[static_cast<size_t>(chain.length)]());
        uint8_t wiring = in.byte();
        float *samples = chain.vectors.back().get();
        // An outlet may be handed an inlet's vector, as for in-place work.
        if (k >= object.signal_inlets() && object.signal_inlets() > 0 && (wiring & 0x80) != 0) samples = chain.vectors[wiring % object.signal_inlets()].get();
        descriptors.push_back({chain.length, samples, rate});
        counts.push_back(static_cast<int16_t>(wiring & 3));
    }
    msp::Runtime::get().set_sample_rate(rate);
    chain.calls = msp::Runtime::get().dsp(object, descriptors, counts);
}

void perform(Bytes &in, Chain &chain) {
    for (int k = 0; k < chain.inlets; ++k) {
        for (int i = 0; i < chain.length; ++i) chain.vectors[static_cast<size_t>(k)][static_cast<size_t>(i)] = in.sample();
    }
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.calls().clear();
    for (const msp::PerformCall &call : chain.calls) {
        try {
            call.run();
        } catch (const msp::Error &failure) {
            stop(failure.what());
        }
    }
    if (!runtime.calls().empty()) stop("the perform routine called the host: " + runtime.calls().front());
}

void one_input(Bytes &in) {
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.set_sample_rate(44100.0f);
    std::vector<double> arguments;
    if (!plugin->argument_types.empty() && (in.byte() & 1) != 0) arguments.push_back(in.number());
    msp::Object &object = runtime.create(*plugin, arguments);
    Chain chain;
    dsp(object, in, chain);
    // Bounded work per input, so that the fuzzer moves on.
    for (int op = 0; op < 256 && in.left(); ++op) {
        switch (in.byte() % 8) {
            case 0: dsp(object, in, chain); break;
            case 1:
            case 2: perform(in, chain); break;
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
            case 6: object.set_disabled(in.byte() & 1); break;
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
        for (const msp::class_list::ClassFacts &facts : msp::class_list::CLASSES) names += std::string(" ") + facts.name;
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
