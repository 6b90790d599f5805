// The rig of `msphost validate`: one instance, its vectors with guard zones,
// and the inputs a patch could send it.
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tools/validate/validate.h"

namespace msphost::validate {

const std::vector<int> fixed_lengths = {0, 1, 2, 3, 7, 64, 100, 107, 108, 511, 512, 4096};
const std::vector<float> sample_rates = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};

namespace {

// A signalling NaN with a payload no arithmetic produces: what the guard
// zones and untouched vectors hold.
constexpr uint32_t guard_bits = 0x7fa5a5a5u;
constexpr size_t guard_samples = 16;

float pick(Random &random, std::initializer_list<float> values) {
    return *(values.begin() + random.below(values.size()));
}

}  // namespace

float Random::sample(Feed feed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    switch (feed) {
        case Feed::Unconnected: return 0.0f;
        case Feed::Noise: return static_cast<float>(uniform(-1.0, 1.0));
        case Feed::Loud: return static_cast<float>(uniform(-1.0, 1.0) * (chance(0.9) ? 1.0 : chance(0.5) ? 1e3 : 1e6));
        case Feed::Mixed:
            if (chance(0.75)) return static_cast<float>(uniform(-10.0, 10.0));
            return pick(*this, {0.0f, -0.0f, 1.0f, -1.0f, 1e-20f, -1e-30f, 1e20f, 1e30f, FLT_MAX, -FLT_MAX,
                                FLT_TRUE_MIN, FLT_MIN, inf, -inf, nan});
        case Feed::FrameIndex:
            if (chance(0.8)) return static_cast<float>(1 + below(15));
            return pick(*this, {0.0f, 0.0f, -0.0f, nan});
        case Feed::Level:
            if (chance(0.8)) return static_cast<float>(uniform(-120.0, 60.0));
            return pick(*this, {-76.0f, -75.99999f, -80.0f, 0.0f, 20.0f, 800.0f, -1e30f, nan, inf, -inf});
        case Feed::Phase:
            if (chance(0.9)) return static_cast<float>(uniform(-10.0, 10.0));
            return pick(*this, {0.0f, -1.5707964f, 1e30f, nan, inf, -inf});
        case Feed::DecayMs: return static_cast<float>(std::exp(uniform(std::log(20.0), std::log(10000.0))));
    }
    return 0.0f;
}

void Rig::dsp(int length, float rate, const std::vector<Feed> &inlets, bool outlets_connected,
              const std::vector<int> &alias, PerformRoutine substitute) {
    int signals = object_.signal_inlets() + object_.outlets();
    length_ = length;
    alias_ = alias;
    alias_.resize(static_cast<size_t>(object_.outlets()), -1);
    vectors_.assign(static_cast<size_t>(signals), {});
    std::vector<SignalDescriptor> descriptors;
    std::vector<int16_t> counts;
    for (int k = 0; k < signals; ++k) {
        Vector &v = vectors_[static_cast<size_t>(k)];
        v.storage.assign(static_cast<size_t>(length) + 2 * guard_samples, 0.0f);
        for (float &sample : v.storage) std::memcpy(&sample, &guard_bits, sizeof sample);
        v.samples = v.storage.data() + guard_samples;
        std::fill(v.samples, v.samples + length, 0.0f);
        bool inlet = k < object_.signal_inlets();
        size_t index = static_cast<size_t>(inlet ? k : k - object_.signal_inlets());
        bool connected = inlet ? index < inlets.size() && inlets[index] != Feed::Unconnected : outlets_connected;
        float *samples = !inlet && alias_[index] >= 0 ? in(alias_[index]) : v.samples;
        descriptors.push_back({length, samples, rate});
        counts.push_back(connected ? 1 : 0);
    }
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.set_sample_rate(rate);
    runtime.calls().clear();
    calls_ = runtime.dsp(object_, descriptors, counts);
    if (substitute != nullptr) {
        for (msp::PerformCall &call : calls_) call.list[0] = reinterpret_cast<intptr_t>(substitute);
    }
    runtime.calls().clear();
}

float *Rig::out(int k) {
    int shared = alias_[static_cast<size_t>(k)];
    return shared >= 0 ? in(shared) : vectors_[static_cast<size_t>(object_.signal_inlets() + k)].samples;
}

std::string Rig::damaged_guard() const {
    for (size_t k = 0; k < vectors_.size(); ++k) {
        const Vector &v = vectors_[k];
        for (size_t i = 0; i < v.storage.size(); ++i) {
            if (i >= guard_samples && i < guard_samples + static_cast<size_t>(length_)) continue;
            uint32_t bits;
            std::memcpy(&bits, &v.storage[i], sizeof bits);
            if (bits == guard_bits) continue;
            bool inlet = k < static_cast<size_t>(object_.signal_inlets());
            size_t index = inlet ? k : k - static_cast<size_t>(object_.signal_inlets());
            long offset = static_cast<long>(i) - static_cast<long>(guard_samples);
            if (offset >= 0) offset -= length_;
            return "wrote " + std::string(offset < 0 ? "before the start" : "past the end") + " of " +
                   (inlet ? "inlet " : "outlet ") + std::to_string(index) + "'s vector of " +
                   std::to_string(length_) + " samples (at " + (offset < 0 ? "" : "+") + std::to_string(offset) + ")";
        }
    }
    return "";
}

void Rig::run() {
    msp::Runtime &runtime = msp::Runtime::get();
    // What messages did before this vector is not the routine's doing.
    runtime.calls().clear();
    for (const msp::PerformCall &call : calls_) call.run();
    if (!runtime.calls().empty()) {
        std::string first = runtime.calls().front();
        runtime.calls().clear();
        throw msp::Error("the perform routine called the host (" + first + ")");
    }
    std::string damage = damaged_guard();
    if (!damage.empty()) throw msp::Error("the perform routine " + damage);
}

void feed(Rig &rig, const std::vector<Feed> &inlets, Random &random) {
    for (int k = 0; k < rig.object().signal_inlets(); ++k) {
        Feed kind = static_cast<size_t>(k) < inlets.size() ? inlets[static_cast<size_t>(k)] : Feed::Unconnected;
        float *in = rig.in(k);
        for (int i = 0; i < rig.length(); ++i) in[i] = random.sample(kind);
    }
}

void copy_inputs(Rig &from, Rig &to) {
    for (int k = 0; k < from.object().signal_inlets(); ++k) {
        std::memcpy(to.in(k), from.in(k), sizeof(float) * static_cast<size_t>(from.length()));
    }
}

std::string describe(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08" PRIx32 ")", static_cast<double>(value), bits);
    return text;
}

std::string first_difference(const float *got, const float *expected, size_t count, const std::string &where) {
    for (size_t i = 0; i < count; ++i) {
        if (std::isnan(got[i]) && std::isnan(expected[i])) continue;
        if (std::memcmp(&got[i], &expected[i], sizeof(float)) == 0) continue;
        return where + " sample " + std::to_string(i) + ": " + describe(got[i]) + " instead of " + describe(expected[i]);
    }
    return "";
}

}  // namespace msphost::validate
