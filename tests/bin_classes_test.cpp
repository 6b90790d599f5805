// SPDX-License-Identifier: GPL-3.0-or-later
// What the classes that take and give spectral bins, one bin a sample,
// share with each other: the converters binlevel~, framelevel~ and
// levelrect~ and the complex operators ztimes~, zratio~ and zrecip~. Each
// test runs once per class over the table below; the exact outputs of each
// class are in spectral_test.cpp and complex_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "class_list.h"
#include "tests/signal_checks.h"
#include "tests/support.h"

namespace msp::test {
namespace {

// What the tests expect of one class, written apart from its source and
// from classes.txt: an outside check of each. The counts of inlets and
// outlets, and whether the routine needs an outlet, are the list's.
struct BinClass {
    const char *name;
    size_t record_size;
    // The perform list carries the instance record before the vectors.
    bool list_holds_record;
    std::vector<std::string> inlet_texts, outlet_texts;
    // One vector per inlet, run with outlets on inlets and apart.
    std::vector<std::vector<float>> aliasing_inputs;
};

void PrintTo(const BinClass &c, std::ostream *out) {
    *out << c.name;
}

const std::vector<BinClass> &bin_classes() {
    const float two_60 = std::ldexp(1.0f, 60);
    static const std::vector<BinClass> classes = {
        {"binlevel~",
         sizeof(SignalHeader) + sizeof(double),
         true,
         {"(signal) real input", "(signal) imaginary input"},
         {"(signal) bin amplitude in dB"},
         {{1.0f, 0.0f, 6.0f, -3.5f, NaN, 1e-20f, 2e19f}, {0.0f, 0.0f, 8.0f, 0.25f, 1.0f, 1e-21f, 1.0f}}},
        {"framelevel~",
         sizeof(SignalHeader) + 2 * sizeof(double),
         true,
         {"(signal) real input", "(signal) imaginary input", "(signal) frame index"},
         {"(signal) normalized bin amplitude in dB"},
         {{2, 20, 1, 0, 7, 3, NaN, 5}, {0, 0, 2, 0, 1, 4, 1, -2}, {0, 1, 1, 0, 1, 0, 2, -0.0f}}},
        {"levelrect~",
         sizeof(SignalHeader),
         false,
         {"(signal) bin amplitude in dB input", "(signal) phase input"},
         {"(signal) real output", "(signal) imaginary output"},
         {{0, 20, -76, -75.5f, 6.0206f, NaN, 100, -30}, {0, -1.5707964f, 1, 2, -3, 0.5f, NaN, 1000}}},
        {"ztimes~",
         sizeof(SignalHeader),
         false,
         {"(signal) real input 1", "(signal) imaginary input 1", "(signal) real input 2", "(signal) imaginary input 2"},
         {"(signal) real output", "(signal) imaginary output"},
         {{1, two_60, 3e38f, 0.5f, -2, NaN},
          {2, 1, 3e38f, -0.25f, 7, 1},
          {3, 1, 2, 8, -3, 1},
          {4, 0, 2, 0.125f, 0, 1}}},
        {"zratio~",
         sizeof(SignalHeader),
         false,
         {"(signal) real input 1", "(signal) imaginary input 1", "(signal) real input 2", "(signal) imaginary input 2"},
         {"(signal) real output", "(signal) imaginary output"},
         {{1, -5, 1, 1e30f, 7, NaN, 3},
          {2, 10, 2, 1e30f, -1, 1, 4},
          {3, 3, 0, 1e-30f, 0.5f, 2, -0.0f},
          {4, 4, 2, 1e-30f, 0.25f, 1, 5}}},
        {"zrecip~",
         sizeof(SignalHeader),
         false,
         {"(signal) real input", "(signal) imaginary input"},
         {"(signal) real output", "(signal) imaginary output"},
         {{1, 3, -3, 2, 1e-30f, 1e20f, inf, NaN}, {1, 4, -4, 0, 1e-30f, 1e20f, 1, 2}}},
    };
    return classes;
}

// Every class of classes.txt but platetank~ (tests/platetank_test.cpp) has
// a row above: a new class fails here until it has one.
TEST(BinClasses, EveryListedClassButTheReverbHasARow) {
    std::vector<std::string> rows, names;
    for (const BinClass &c : bin_classes()) rows.push_back(c.name);
    for (const class_list::ClassFacts &facts : class_list::CLASSES) {
        if (std::string(facts.name) != "platetank~") names.push_back(facts.name);
    }
    EXPECT_EQ(rows, names);
}

// What a class's row in classes.txt says of its signals (nothing for a
// class it does not list).
struct Listed {
    size_t inlets, outlets;
    bool needs_outlet;
};

Listed listed(const BinClass &c) {
    const class_list::ClassFacts *facts = class_list::find(c.name);
    if (facts == nullptr) return {0, 0, false};
    return {static_cast<size_t>(facts->inlets), static_cast<size_t>(facts->outlets), facts->rules.needs_outlet};
}

class BinClassTest : public RuntimeTest, public ::testing::WithParamInterface<BinClass> {};

TEST_P(BinClassTest, RegistersAndConstructs) {
    const BinClass &c = GetParam();
    const Listed n = listed(c);
    expect_registration(c.name, c.record_size);
    expect_construction(c.name, static_cast<int>(n.inlets), static_cast<int>(n.outlets));
}

TEST_P(BinClassTest, AddsItsRoutineAsItsOutletsAsk) {
    const BinClass &c = GetParam();
    const Listed n = listed(c);
    Instance instance(c.name);
    DirectSignals signals(*instance, 4);
    struct Connections {
        int16_t each_inlet, each_outlet;
    };
    for (Connections connected :
         {Connections{0, 0}, Connections{1, 0}, Connections{0, 1}, Connections{1, 1}, Connections{1, 3}}) {
        SCOPED_TRACE("inlet count " + std::to_string(connected.each_inlet) + ", outlet count " +
                     std::to_string(connected.each_outlet));
        std::vector<int16_t> counts(n.inlets, connected.each_inlet);
        counts.insert(counts.end(), n.outlets, connected.each_outlet);
        std::vector<PerformCall> calls = signals.dsp(4, counts);
        if (n.needs_outlet && connected.each_outlet == 0) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        const std::vector<intptr_t> &list = calls[0].list;
        // The routine, the record if any, the vectors, then the length.
        const size_t first_vector = c.list_holds_record ? 2 : 1;
        ASSERT_EQ(list.size(), first_vector + n.inlets + n.outlets + 1);
        if (c.list_holds_record) {
            EXPECT_EQ(list[1], reinterpret_cast<intptr_t>(instance->record()));
        }
        for (size_t k = 0; k < n.inlets + n.outlets; ++k) {
            EXPECT_EQ(list[first_vector + k], reinterpret_cast<intptr_t>(signals[k])) << "signal " << k;
        }
        EXPECT_EQ(list.back(), 4);
    }
}

TEST_P(BinClassTest, IsSafeWithSharedVectors) {
    Instance instance(GetParam().name);
    expect_alias_safe(*instance, GetParam().aliasing_inputs);
}

TEST_P(BinClassTest, ZeroLengthVector) {
    Instance instance(GetParam().name);
    expect_zero_length_untouched(*instance);
}

TEST_P(BinClassTest, AssistAndBanner) {
    const BinClass &c = GetParam();
    Instance instance(c.name);
    ASSERT_EQ(c.inlet_texts.size(), listed(c).inlets);
    ASSERT_EQ(c.outlet_texts.size(), listed(c).outlets);
    expect_assist(*instance, c.inlet_texts, c.outlet_texts);
    expect_banner(*instance, c.name);
}

// Each test is named for its class without the "~": ZeroLengthVector/zratio.
INSTANTIATE_TEST_SUITE_P(Each, BinClassTest, ::testing::ValuesIn(bin_classes()),
                         [](const ::testing::TestParamInfo<BinClass> &info) {
                             const std::string name = info.param.name;
                             return name.substr(0, name.size() - 1);
                         });

}  // namespace
}  // namespace msp::test
