// SPDX-License-Identifier: GPL-3.0-or-later
// The block-wise perform routines of the classes of classes.txt against
// their plain sample-by-sample reference: over vector lengths around the
// block size, random and special inputs, shared vectors, and state carried
// from vector to vector. Each class is run as shipped (the wide path on an
// AVX2 machine) and as its test-only build that always takes the baseline
// path.
//
// A class whose row says "bits" must match bit for bit; one whose row says
// "one_ulp" (its routine goes through log10, pow, sin or cos) may differ
// from the reference by at most one unit in the last place of the float,
// and how many outputs differ at all is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "class_list.h"
#include "reference/reference.h"
#include "spectral/framelevel.h"
#include "tests/signal_checks.h"
#include "tests/support.h"

namespace msp::test {
namespace {

using Vectors = std::vector<std::vector<float>>;

// The shipped plug-in and its baseline-only twin (simd/dispatch.h).
const char *const BUILDS[] = {"", "-baseline"};

PluginClass &load_build(const std::string &class_name, const std::string &build) {
    if (build.empty()) return load(class_name);
    return load_fixture(class_name.substr(0, class_name.size() - 1) + build + "~");
}

// An instance of one build of a class, destroyed with the test.
class Subject {
public:
    Subject(const std::string &class_name, const std::string &build)
        : class_name_(class_name), object_(&Runtime::get().create(load_build(class_name, build))) {}
    ~Subject() { Runtime::get().destroy(*object_); }
    Subject(const Subject &) = delete;
    Subject &operator=(const Subject &) = delete;
    Object &object() const { return *object_; }

    // Runs `inputs` (one vector per inlet) through the fast routine or the
    // reference, `vector_length` samples per perform call; returns one
    // vector per outlet. Every call of the vector length writes exactly its
    // own samples: what lies past them stays as it was.
    Vectors run(const Vectors &inputs, int32_t vector_length, bool reference) {
        const size_t inlets = static_cast<size_t>(object_->signal_inlets());
        const size_t outlets = static_cast<size_t>(object_->outlets());
        const size_t total = inputs.at(0).size();
        const size_t step = static_cast<size_t>(vector_length);
        const float sentinel = from_bits(0x7fa00005);
        Vectors vectors(inlets + outlets, std::vector<float>(step + 8, sentinel));
        std::vector<SignalDescriptor> descriptors;
        for (auto &v : vectors) descriptors.push_back({vector_length, v.data(), 44100.0f});
        std::vector<int16_t> counts(vectors.size(), 1);
        std::vector<PerformCall> calls = Runtime::get().dsp(*object_, descriptors, counts);
        EXPECT_EQ(calls.size(), 1u);
        if (calls.size() != 1) return {};
        std::vector<intptr_t> list = calls[0].list;
        if (reference) list[0] = reinterpret_cast<intptr_t>(reference::perform_routine(class_name_));
        const auto routine = reinterpret_cast<PerformRoutine>(list[0]);

        Vectors outputs(outlets);
        for (size_t start = 0; start < total || (total == 0 && start == 0); start += step) {
            for (size_t k = 0; k < inlets; ++k) {
                for (size_t i = 0; i < step; ++i) vectors[k][i] = start + i < total ? inputs[k][start + i] : 0.0f;
            }
            EXPECT_EQ(routine(list.data()), list.data() + list.size());
            for (size_t o = 0; o < outlets; ++o) {
                const std::vector<float> &v = vectors[inlets + o];
                for (size_t i = 0; i < step && start + i < total; ++i) outputs[o].push_back(v[i]);
                for (size_t i = step; i < v.size(); ++i) EXPECT_EQ(bits(v[i]), bits(sentinel)) << "past the vector";
            }
            if (step == 0) break;
        }
        return outputs;
    }

private:
    std::string class_name_;
    Object *object_;
};

// How far apart two floats lie, in units in the last place: 0 for equal
// bits or two NaNs, the maximum for a NaN against a number.
uint64_t ulps_apart(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : UINT64_MAX;
    auto ordered = [](float x) {
        const uint32_t u = bits(x);
        return (u & 0x80000000u) ? -static_cast<int64_t>(u & 0x7fffffffu) : static_cast<int64_t>(u);
    };
    const int64_t d = ordered(a) - ordered(b);
    return static_cast<uint64_t>(d < 0 ? -d : d);
}

// Expects the fast outputs to equal the reference's: bit for bit when
// `exact`, else within one ulp. Returns how many samples differ at all.
size_t compare(const Vectors &fast, const Vectors &reference, bool exact, const std::string &what) {
    size_t differing = 0;
    EXPECT_EQ(fast.size(), reference.size()) << what;
    for (size_t o = 0; o < fast.size() && o < reference.size(); ++o) {
        EXPECT_EQ(fast[o].size(), reference[o].size()) << what;
        size_t reported = 0;
        for (size_t i = 0; i < fast[o].size() && i < reference[o].size(); ++i) {
            const uint64_t apart = ulps_apart(fast[o][i], reference[o][i]);
            if (apart == 0) continue;
            ++differing;
            if ((exact || apart > 1) && reported++ < 5) {
                ADD_FAILURE() << what << ", outlet " << o << ", sample " << i << ": " << fast[o][i] << " (0x"
                              << std::hex << bits(fast[o][i]) << ") against the reference's " << reference[o][i]
                              << " (0x" << bits(reference[o][i]) << std::dec << "), " << apart << " ulps";
            }
        }
    }
    return differing;
}

// Special values every class must take as the reference does.
const std::vector<float> SPECIALS = {
    0.0f,
    -0.0f,
    1.0f,
    -1.0f,
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    inf,
    -inf,
    from_bits(0x00000001),
    from_bits(0x80000001),
    from_bits(0x007fffff),
    from_bits(0x00800000),
    3.4e38f,
    -3.4e38f,
    1e30f,
    1e-30f,
    1e20f,
    1.8e19f,
    6.0f,
    8.0f,
    -76.0f,
    -75.99999f,
    770.0f,
    1.5707964f,
};

// A float drawn from every binade alike, subnormals and both signs
// included; now and then one of SPECIALS.
float any_float(std::mt19937 &random) {
    if (random() % 8 == 0) return SPECIALS[random() % SPECIALS.size()];
    return from_bits(static_cast<uint32_t>(random() % 0x7f800000u) | (random() % 2 ? 0x80000000u : 0u));
}

// Inputs for a class, one vector per inlet: every binade, with ordinary
// values mixed in where the class has a range that matters (levels
// around the floor, phases of a few turns, a frame index that now and then
// starts a frame, divisors with a zero part).
Vectors inputs_for(const std::string &class_name, size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(-90.0f, 120.0f), phase(-20.0f, 20.0f), busy(-2.0f, 2.0f);
    auto draw = [&](int inlet) {
        const bool ordinary = random() % 2 == 0;
        if (class_name == "levelrect~") {
            if (ordinary) return inlet == 0 ? level(random) : phase(random);
        } else if (class_name == "framelevel~" && inlet == 2) {
            return random() % 16 == 0 ? (random() % 2 ? -0.0f : 0.0f) : ordinary ? 3.0f : any_float(random);
        } else if (ordinary) {
            const float x = busy(random);
            const bool divisor = (class_name == "zratio~" && inlet >= 2) || class_name == "zrecip~";
            return divisor && random() % 5 == 0 ? 0.0f : x;
        }
        return any_float(random);
    };
    const int inlets = class_list::find(class_name.c_str())->inlets;
    Vectors inputs(static_cast<size_t>(inlets), std::vector<float>(n));
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < inlets; ++k) inputs[static_cast<size_t>(k)][i] = draw(k);
    }
    return inputs;
}

bool bit_exact(const std::string &class_name) {
    return class_list::find(class_name.c_str())->bit_exact;
}

struct Case {
    std::string class_name;
    std::string build;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.class_name << (c.build.empty() ? "" : " ") << c.build;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    std::string name = info.param.class_name.substr(0, info.param.class_name.size() - 1);
    return name + (info.param.build.empty() ? "_shipped" : "_baseline");
}

// platetank~'s block schedule has a test of its own, on a reverb's inputs
// and decay signals: tests/platetank_fast_test.cpp.
const char *const TESTED_APART[] = {"platetank~"};

// Every class of the list but those, in both builds; only those whose
// routine goes through log10, pow, sin or cos when `within_one_ulp`.
std::vector<Case> cases_of(bool within_one_ulp) {
    std::vector<Case> cases;
    for (const class_list::ClassFacts &facts : class_list::CLASSES) {
        if (std::find(std::begin(TESTED_APART), std::end(TESTED_APART), std::string(facts.name)) !=
                std::end(TESTED_APART) ||
            (within_one_ulp && facts.bit_exact)) {
            continue;
        }
        for (const char *build : BUILDS) cases.push_back({facts.name, build});
    }
    return cases;
}

class FastPathTest : public RuntimeTest, public ::testing::WithParamInterface<Case> {};

// One vector of each length, so that every length meets the block
// boundaries its own way: whole blocks, a partial block alone, both.
TEST_P(FastPathTest, MatchesTheReferenceAtEveryVectorLength) {
    const Case &c = GetParam();
    std::vector<int32_t> lengths = {0, 1, 2, 3, 7, 15, 16, 17, 63, 64, 100, 512, 4096};
    std::mt19937 random(7);
    for (int k = 0; k < 4; ++k) lengths.push_back(static_cast<int32_t>(1 + random() % 700));
    size_t differing = 0;
    for (int32_t n : lengths) {
        Vectors inputs = inputs_for(c.class_name, static_cast<size_t>(n), static_cast<uint32_t>(n) + 1);
        Subject fast(c.class_name, c.build);
        Subject reference(c.class_name, c.build);
        differing += compare(fast.run(inputs, n, false), reference.run(inputs, n, true), bit_exact(c.class_name),
                             c.class_name + c.build + " at length " + std::to_string(n));
    }
    RecordProperty("differing_samples", static_cast<int>(differing));
}

// Many vectors in a row: framelevel~'s reference crosses vector
// boundaries, and every class sees both full and partial blocks.
TEST_P(FastPathTest, MatchesTheReferenceVectorAfterVector) {
    const Case &c = GetParam();
    Vectors inputs = inputs_for(c.class_name, 20000, 99);
    for (int32_t n : {64, 100}) {
        Subject fast(c.class_name, c.build);
        Subject reference(c.class_name, c.build);
        compare(fast.run(inputs, n, false), reference.run(inputs, n, true), bit_exact(c.class_name),
                c.class_name + c.build + " in vectors of " + std::to_string(n));
        if (c.class_name == "framelevel~") {
            const double fast_recip = static_cast<Framelevel *>(fast.object().record())->ref_recip;
            const double reference_recip = static_cast<Framelevel *>(reference.object().record())->ref_recip;
            EXPECT_EQ(std::memcmp(&fast_recip, &reference_recip, sizeof fast_recip), 0)
                << fast_recip << " against " << reference_recip;
        }
    }
}

TEST_P(FastPathTest, IsSafeWithSharedVectors) {
    const Case &c = GetParam();
    Subject subject(c.class_name, c.build);
    for (size_t n : {17u, 64u, 100u}) expect_alias_safe(subject.object(), inputs_for(c.class_name, n, 5));
}

TEST_P(FastPathTest, ZeroLengthTouchesNothing) {
    const Case &c = GetParam();
    Subject subject(c.class_name, c.build);
    expect_zero_length_untouched(subject.object());
}

INSTANTIATE_TEST_SUITE_P(Converters, FastPathTest, ::testing::ValuesIn(cases_of(false)), case_name);

// Ten million inputs per class and build through log10, pow, sin and
// cos: every output within one ulp of the reference's. The count of
// outputs that differ at all is printed.
class TranscendentalTest : public RuntimeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TranscendentalTest, TenMillionInputsWithinOneUlp) {
    const Case &c = GetParam();
    constexpr size_t total = 10'000'000;
    Vectors inputs = inputs_for(c.class_name, total, 2024);
    if (c.class_name == "framelevel~") {
        // Frame starts only now and then, so that most bins are measured
        // against a reference other than themselves.
        for (size_t i = 0; i < total; ++i) inputs[2][i] = i % 61 == 0 ? 0.0f : 5.0f;
    }
    Subject fast(c.class_name, c.build);
    Subject reference(c.class_name, c.build);
    const size_t differing =
        compare(fast.run(inputs, 4096, false), reference.run(inputs, 4096, true), false, c.class_name + c.build);
    std::printf("%s%s: %zu of %zu outputs differ from the reference (by one ulp)\n", c.class_name.c_str(),
                c.build.c_str(), differing,
                total * static_cast<size_t>(class_list::find(c.class_name.c_str())->outlets));
    RecordProperty("differing_samples", static_cast<int>(differing));
}

INSTANTIATE_TEST_SUITE_P(Converters, TranscendentalTest, ::testing::ValuesIn(cases_of(true)), case_name);

// The classes leave the floating-point mode alone and give subnormal
// results as they come: the reciprocal of a huge input, the level of the
// smallest power.
TEST_F(RuntimeTest, SubnormalResultsAreKept) {
    for (const char *build : BUILDS) {
        Subject zrecip("zrecip~", build);
        const Vectors huge = {{1e38f}, {1e38f}};
        Vectors recip = zrecip.run(huge, 1, false);
        EXPECT_EQ(std::fpclassify(recip[0][0]), FP_SUBNORMAL) << build;
        EXPECT_EQ(std::fpclassify(recip[1][0]), FP_SUBNORMAL) << build;
        compare(recip, zrecip.run(huge, 1, true), true, std::string("zrecip~") + build);

        Subject binlevel("binlevel~", build);
        const Vectors smallest = {{from_bits(0x1a000001)}, {0.0f}};
        Vectors level = binlevel.run(smallest, 1, false);
        EXPECT_LT(level[0][0], -440.0f) << build;
        compare(level, binlevel.run(smallest, 1, true), false, std::string("binlevel~") + build);
    }
}

}  // namespace
}  // namespace msp::test
