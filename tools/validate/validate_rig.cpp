// SPDX-License-Identifier: GPL-3.0-or-later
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

// Length 0 is in the list, so code that steps through a stream by length has to leave it out.
// check_same_output sizes its stream by the longest entry, 4096, and must grow with it.
const std::vector<int> fixed_lengths = {0, 1, 2, 3, 7, 64, 100, 107, 108, 511, 512, 4096};
const std::vector<float> sample_rates = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};

namespace {

// Each entry is equally likely, so listing a value twice doubles its odds. The list must not be
// empty.
float pick(Random &random, std::initializer_list<float> values) {
    return *(values.begin() + random.below(values.size()));
}

}  // namespace

// Draws one input sample of the given kind. Most kinds mix a common range with a short list of
// special values, so long runs meet edge cases without consisting of them.
float Random::sample(Feed feed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    switch (feed) {
        case Feed::Unconnected:
            return 0.0f;
        case Feed::Noise:
            return static_cast<float>(uniform(-1.0, 1.0));
        case Feed::Loud:
            // 90% of samples stay within +-1, 5% reach +-1e3 and 5% reach +-1e6. All are finite,
            // which the check for finite output depends on.
            return static_cast<float>(uniform(-1.0, 1.0) * (chance(0.9) ? 1.0 : chance(0.5) ? 1e3 : 1e6));
        case Feed::Mixed:
            if (chance(0.75)) return static_cast<float>(uniform(-10.0, 10.0));
            return pick(*this, {0.0f, -0.0f, 1.0f, -1.0f, 1e-20f, -1e-30f, 1e20f, 1e30f, FLT_MAX, -FLT_MAX,
                                FLT_TRUE_MIN, FLT_MIN, inf, -inf, nan});
        case Feed::FrameIndex:
            // Four times in five a whole number from 1 to 15; otherwise some zero three times in
            // four, else NaN.
            if (chance(0.8)) return static_cast<float>(1 + below(15));
            return pick(*this, {0.0f, 0.0f, -0.0f, nan});
        case Feed::Level:
            if (chance(0.8)) return static_cast<float>(uniform(-120.0, 60.0));
            return pick(*this, {-76.0f, -75.99999f, -80.0f, 0.0f, 20.0f, 800.0f, -1e30f, nan, inf, -inf});
        case Feed::Phase:
            if (chance(0.9)) return static_cast<float>(uniform(-10.0, 10.0));
            return pick(*this, {0.0f, -1.5707964f, 1e30f, nan, inf, -inf});
        case Feed::DecayMs:
            // Uniform in the logarithm: 20 to 200 is as likely as 200 to 2000. The result is
            // finite and positive.
            return static_cast<float>(std::exp(uniform(std::log(20.0), std::log(10000.0))));
    }
    return 0.0f;
}

// Fills in the connection counts, inlets first and then outlets, and hands them to the driver.
// With 2 signal inlets, 2 outlets and inlets {Noise} the counts are 1, 0, 1, 1: an inlet past the
// end of the list counts as unconnected.
void Rig::dsp(int length, float rate, const std::vector<Feed> &inlets, bool outlets_connected,
              const std::vector<int> &alias, PerformRoutine substitute) {
    msp::DspSetup setup;
    setup.length = length;
    setup.sample_rate = rate;
    for (int k = 0; k < object().signal_inlets(); ++k) {
        size_t index = static_cast<size_t>(k);
        setup.counts.push_back(index < inlets.size() && inlets[index] != Feed::Unconnected ? 1 : 0);
    }
    setup.counts.resize(setup.counts.size() + static_cast<size_t>(object().outlets()), outlets_connected ? 1 : 0);
    setup.alias = alias;
    setup.substitute = substitute;
    driver_.dsp(setup);
}

// Runs one vector and throws if the perform routine allocated or made a system call meanwhile. The
// error texts are built after the watch has ended, so their own allocations are not counted.
void Rig::run() {
    // Off again however the vector ends.
    struct Watch {
        Watch() {
            watch_allocations(true);
            watch_system_calls(true);
        }
        ~Watch() {
            watch_system_calls(false);
            watch_allocations(false);
        }
    };
    msp::Runtime &runtime = msp::Runtime::get();
    // What the driver clears of the calls before the vector is freed here.
    runtime.calls().clear();
    // Only the number of problems is kept, which is enough to see whether this vector added one.
    size_t allocations, system_calls, problems = runtime.problems().size();
    long first_system_call = -1;
    {
        Watch watch;
        driver_.run();
        system_calls = watched_system_calls(first_system_call);
        allocations = watched_allocations();
    }
    // A problem the host noted (with its own allocation) is reported as such.
    if (runtime.problems().size() != problems) return;
    // Judged before the system calls, because an allocation may itself cause one and is the more
    // telling report.
    if (allocations > 0) {
        throw msp::Error("the perform routine called the C library's allocator (malloc, calloc, realloc or free) " +
                         std::to_string(allocations) + " time(s) in one vector");
    }
    if (system_calls > 0) {
        throw msp::Error("the perform routine made " + std::to_string(system_calls) +
                         " system call(s) in one vector (the first: number " + std::to_string(first_system_call) + ")");
    }
}

// Fills every signal inlet, with zeros where the list has no entry. An unconnected inlet takes
// nothing from the generator, so changing the kinds shifts all later random values.
void feed(Rig &rig, const std::vector<Feed> &inlets, Random &random) {
    for (int k = 0; k < rig.object().signal_inlets(); ++k) {
        Feed kind = static_cast<size_t>(k) < inlets.size() ? inlets[static_cast<size_t>(k)] : Feed::Unconnected;
        float *in = rig.in(k);
        for (int i = 0; i < rig.length(); ++i) in[i] = random.sample(kind);
    }
}

// Both rigs need the same signal inlets, and the target a length at least as long; neither is
// tested here. Copying bytes keeps NaN patterns and the sign of zero.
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

// Compares bit for bit, with one exception: any NaN matches any other. 0.0 and -0.0 therefore
// differ. An empty result means equal, also for a count of 0.
std::string first_difference(const float *got, const float *expected, size_t count, const std::string &where) {
    for (size_t i = 0; i < count; ++i) {
        if (std::isnan(got[i]) && std::isnan(expected[i])) continue;
        if (std::memcmp(&got[i], &expected[i], sizeof(float)) == 0) continue;
        return where + " sample " + std::to_string(i) + ": " + describe(got[i]) + " instead of " +
               describe(expected[i]);
    }
    return "";
}

}  // namespace msphost::validate
