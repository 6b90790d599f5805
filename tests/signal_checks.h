// SPDX-License-Identifier: GPL-3.0-or-later
// Checks that the spectral and complex test suites share: an instance that
// goes away with its test, direct dsp calls on vectors the test owns,
// tables of exact expected bit patterns, and the frame's common behaviour
// (assist texts, banner, zero-length vectors, shared vectors).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/driver.h"
#include "tests/support.h"

namespace msp::test {

inline const float inf = std::numeric_limits<float>::infinity();
inline const float NaN = std::numeric_limits<float>::quiet_NaN();

// An expected output: a float bit pattern, or any_nan for "some NaN" where
// the sign and payload of a NaN are the processor's business.
constexpr uint64_t any_nan = uint64_t{1} << 32;

inline ::testing::AssertionResult has_bits(float actual, uint64_t expected) {
    bool ok = expected == any_nan ? std::isnan(actual) : bits(actual) == expected;
    if (ok) return ::testing::AssertionSuccess();
    char text[160];
    if (expected == any_nan) {
        std::snprintf(text, sizeof text, "got %.9g (0x%08x), expected a NaN", actual, bits(actual));
    } else {
        std::snprintf(text, sizeof text, "got %.9g (0x%08x), expected %.9g (0x%08x)", actual, bits(actual),
                      from_bits(static_cast<uint32_t>(expected)), static_cast<uint32_t>(expected));
    }
    return ::testing::AssertionFailure() << text;
}

// An instance that is destroyed when the test ends, however it ends, so
// that the fixture's accounting holds even after a failed assertion.
class Instance {
public:
    explicit Instance(const std::string &class_name) : Instance(load(class_name)) {}
    explicit Instance(PluginClass &plugin) : object_(&Runtime::get().create(plugin)) {}
    ~Instance() { Runtime::get().destroy(*object_); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    Object &operator*() const { return *object_; }
    Object *operator->() const { return object_; }

private:
    Object *object_;
};

// One vector per signal of an instance (inlets, then outlets), owned by the
// test, and the dsp method called on them as the host would call it.
class DirectSignals {
public:
    DirectSignals(Object &object, size_t capacity, float fill = 0.0f)
        : driver_(object, VectorStorage::Fixed, capacity, fill) {}
    size_t signals() const { return driver_.signals(); }
    float *operator[](size_t k) { return driver_.signal(k); }
    const std::vector<float> &vector(size_t k) const { return driver_.fixed(k); }
    // Fills the front of signal k's own vector; its storage stays put.
    void set(size_t k, const std::vector<float> &values) {
        std::vector<float> &v = driver_.fixed(k);
        ASSERT_LE(values.size(), v.size());
        std::copy(values.begin(), values.end(), v.begin());
    }
    // Outlet signal k is handed the vector of inlet signal `with`.
    void share(size_t k, size_t with) {
        const size_t inlets = static_cast<size_t>(driver_.object().signal_inlets());
        ASSERT_GE(k, inlets);
        ASSERT_LT(with, inlets);
        alias_.resize(driver_.signals() - inlets, -1);
        alias_[k - inlets] = static_cast<int>(with);
    }
    // What descriptor k carries.
    float *samples(size_t k) const {
        const int inlets = driver_.object().signal_inlets();
        const int signal = static_cast<int>(k);
        return signal < inlets ? driver_.in(signal) : driver_.out(signal - inlets);
    }

    // Every count 1 (all connected) unless given.
    std::vector<PerformCall> dsp(int32_t length, std::vector<int16_t> counts = {}) {
        DspSetup setup;
        setup.length = length;
        setup.counts = std::move(counts);
        setup.alias = alias_;
        return driver_.dsp(setup);
    }

private:
    InstanceDriver driver_;
    std::vector<int> alias_;
};

// One sample of a stateless class: its inputs, one per inlet, and the
// expected bit pattern of each outlet.
struct SampleCase {
    const char *what;
    std::vector<float> in;
    std::vector<uint64_t> out;
};

// Runs every case as one sample of one signal run through the host's chain
// (several vectors when there are more cases than vector_length).
inline void expect_cases(Object &object, const std::vector<SampleCase> &cases, int vector_length = 8) {
    const size_t inlets = static_cast<size_t>(object.signal_inlets());
    std::vector<std::vector<float>> inputs(inlets);
    for (const SampleCase &c : cases) {
        ASSERT_EQ(c.in.size(), inlets) << c.what;
        ASSERT_EQ(c.out.size(), static_cast<size_t>(object.outlets())) << c.what;
        for (size_t k = 0; k < inlets; ++k) inputs[k].push_back(c.in[k]);
    }
    std::vector<std::vector<float>> outputs = run_object(object, inputs, vector_length);
    ASSERT_EQ(outputs.size(), static_cast<size_t>(object.outlets()));
    for (size_t i = 0; i < cases.size(); ++i) {
        for (size_t k = 0; k < outputs.size(); ++k) {
            ASSERT_EQ(outputs[k].size(), cases.size());
            EXPECT_TRUE(has_bits(outputs[k][i], cases[i].out[k])) << cases[i].what << ", outlet " << k;
        }
    }
}

// The texts of every inlet and outlet, each followed by its zero byte and
// nothing else written; nothing at all written for a selector other than
// 1 and 2 or an index out of range.
constexpr int32_t inlet_selector = 1;
constexpr int32_t outlet_selector = 2;

inline void expect_assist(Object &object, const std::vector<std::string> &inlets,
                          const std::vector<std::string> &outlets) {
    Runtime &runtime = Runtime::get();
    const char sentinel = '\x7f';
    constexpr size_t size = 96;
    auto ask = [&](int32_t selector, int32_t index) {
        std::vector<char> buffer(size, sentinel);
        runtime.assist(object, selector, index, buffer.data());
        return buffer;
    };
    auto expect_text = [&](int32_t selector, const std::vector<std::string> &texts) {
        for (size_t k = 0; k < texts.size(); ++k) {
            SCOPED_TRACE("selector " + std::to_string(selector) + ", index " + std::to_string(k));
            std::vector<char> buffer = ask(selector, static_cast<int32_t>(k));
            const std::string &text = texts[k];
            ASSERT_LT(text.size() + 1, size);
            EXPECT_EQ(std::string(buffer.data(), text.size()), text);
            EXPECT_EQ(buffer[text.size()], '\0');
            for (size_t b = text.size() + 1; b < size; ++b) ASSERT_EQ(buffer[b], sentinel) << "byte " << b;
        }
    };
    expect_text(inlet_selector, inlets);
    expect_text(outlet_selector, outlets);

    const std::vector<char> untouched(size, sentinel);
    const int32_t inlet_count = static_cast<int32_t>(inlets.size());
    const int32_t outlet_count = static_cast<int32_t>(outlets.size());
    const std::pair<int32_t, int32_t> unanswered[] = {
        {0, 0},
        {3, 0},
        {0, -1},
        {-1, 0},
        {inlet_selector, -1},
        {inlet_selector, inlet_count},
        {inlet_selector, inlet_count + 1},
        {outlet_selector, -1},
        {outlet_selector, outlet_count},
        {outlet_selector, outlet_count + 1},
    };
    for (auto [selector, index] : unanswered) {
        EXPECT_EQ(ask(selector, index), untouched) << "selector " << selector << ", index " << index;
    }
}

// "getinfo" prints the two banner lines, both through post.
inline void expect_banner(Object &object, const std::string &class_name) {
    Runtime &runtime = Runtime::get();
    runtime.console().clear();
    runtime.getinfo(object);
    const std::vector<ConsoleLine> &lines = runtime.console().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (ConsoleLine{Channel::Post, class_name + " object by Tavrin"}));
    EXPECT_EQ(lines[1].channel, Channel::Post);
    EXPECT_TRUE(std::regex_search(lines[1].text, std::regex("^Last updated on [A-Z][a-z]{2} [1-9][0-9]? [0-9]{4} - ")))
        << lines[1].text;
}

// A perform call for a vector of length 0 reads and writes no sample of any
// vector and still returns the list advanced past its arguments.
inline void expect_zero_length_untouched(Object &object) {
    const float sentinel = from_bits(0x7fa00005);  // a signalling NaN nobody would write
    DirectSignals signals(object, 8, sentinel);
    std::vector<PerformCall> calls = signals.dsp(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].list.back(), 0);
    EXPECT_NO_THROW(calls[0].run());
    for (size_t k = 0; k < signals.signals(); ++k) {
        for (float sample : signals.vector(k)) ASSERT_EQ(bits(sample), bits(sentinel)) << "signal " << k;
    }
}

// The outputs are the same when an output vector is one of the input
// vectors as when all vectors are separate: for every pairing of one outlet
// with one inlet, and with every outlet k on inlet k at once.
inline void expect_alias_safe(Object &object, const std::vector<std::vector<float>> &inputs) {
    const size_t inlets = static_cast<size_t>(object.signal_inlets());
    const size_t outlets = static_cast<size_t>(object.outlets());
    ASSERT_EQ(inputs.size(), inlets);
    const size_t n = inputs[0].size();

    auto run = [&](const std::vector<std::pair<size_t, size_t>> &shared) {
        DirectSignals signals(object, n);
        for (size_t k = 0; k < inlets; ++k) signals.set(k, inputs[k]);
        for (auto [outlet, inlet] : shared) signals.share(inlets + outlet, inlet);
        std::vector<PerformCall> calls = signals.dsp(static_cast<int32_t>(n));
        EXPECT_EQ(calls.size(), 1u);
        for (const PerformCall &call : calls) EXPECT_NO_THROW(call.run());
        std::vector<std::vector<uint32_t>> out(outlets);
        for (size_t o = 0; o < outlets; ++o) {
            const float *s = signals.samples(inlets + o);
            for (size_t i = 0; i < n; ++i) out[o].push_back(bits(s[i]));
        }
        return out;
    };

    const auto separate = run({});
    for (size_t o = 0; o < outlets; ++o) {
        for (size_t k = 0; k < inlets; ++k) {
            EXPECT_EQ(run({{o, k}}), separate) << "outlet " << o << " on inlet " << k;
        }
    }
    std::vector<std::pair<size_t, size_t>> in_place;
    for (size_t o = 0; o < outlets && o < inlets; ++o) in_place.push_back({o, o});
    EXPECT_EQ(run(in_place), separate) << "every outlet on the inlet of its index";
}

// The host calls a constructor makes, in order.
inline void expect_construction(const std::string &class_name, int inlets, int outlets) {
    Runtime &runtime = Runtime::get();
    PluginClass &plugin = load(class_name);
    runtime.calls().clear();
    Instance instance(class_name);
    std::vector<std::string> expected = {"newobject", "z_dsp_setup " + std::to_string(inlets)};
    for (int k = 0; k < outlets; ++k) expected.push_back("outlet_new signal");
    EXPECT_EQ(runtime.calls(), expected);
    EXPECT_EQ(instance->signal_inlets(), inlets);
    EXPECT_EQ(instance->outlets(), outlets);
    EXPECT_TRUE(instance->no_inplace());
    EXPECT_TRUE(plugin.argument_types.empty());
    EXPECT_EQ(plugin.destructor, host_method(z_dsp_free));
    EXPECT_EQ(plugin.float_handler, nullptr);
    EXPECT_EQ(plugin.int_handler, nullptr);
    ASSERT_EQ(plugin.messages.size(), 3u);
    EXPECT_EQ(plugin.messages.at("dsp").types, std::vector<int>{TYPE_DIRECT});
    EXPECT_EQ(plugin.messages.at("assist").types, std::vector<int>{TYPE_DIRECT});
    EXPECT_TRUE(plugin.messages.at("getinfo").types.empty());
    EXPECT_TRUE(plugin.signal_class);
}

// What `main` registers, in order. The class is loaded once per process,
// so a copy of the plug-in under a name of its own is loaded afresh.
inline void expect_registration(const std::string &class_name, size_t record_size) {
    Runtime &runtime = Runtime::get();
    const std::string copy_name =
        class_name.substr(0, class_name.size() - 1) + "-copy-" + std::to_string(getpid()) + "~";
    const std::string copy_path = "/tmp/" + copy_name + ".so";
    {
        std::ifstream from(plugin_path(class_name), std::ios::binary);
        std::ofstream to(copy_path, std::ios::binary);
        ASSERT_TRUE(from && to);
        to << from.rdbuf();
    }
    runtime.calls().clear();
    PluginClass *plugin = runtime.find(copy_name);
    const bool fresh = plugin == nullptr;  // false only when the test is repeated
    if (fresh) plugin = &runtime.load(copy_path);
    std::remove(copy_path.c_str());
    if (fresh) {
        EXPECT_EQ(runtime.calls(), (std::vector<std::string>{"setup", "addmess dsp", "addmess assist",
                                                             "addmess getinfo", "z_add_signalmethod"}));
    }
    EXPECT_EQ(static_cast<size_t>(plugin->record_size), record_size);
}

}  // namespace msp::test
