// SPDX-License-Identifier: GPL-3.0-or-later
// platetank~'s block-by-block perform routine against the plain
// sample-by-sample reference: every output sample and every piece of state
// the same to the bit, at every vector length, with the decay from numbers
// and from a signal; subnormals flushed in the tank's silence and the
// caller's floating-point mode given back. Each test runs on the plug-in as
// shipped (its wide copy on an AVX2 machine) and on its test-only build
// that always takes the baseline copy.
#include <math.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference/reference.h"
#include "reverb/tank.h"
#include "simd/dispatch.h"
#include "tests/support.h"

namespace {

using msp::Object;
using msp::Runtime;
using msp::test::bits;

// The shipped plug-in and its baseline-only twin (simd/dispatch.h).
const std::vector<std::string> BUILDS = {"platetank~", "platetank-baseline~"};

msp::PluginClass &load_build(const std::string &build) {
    if (build == "platetank~") return msp::test::load(build);
    return msp::test::load_fixture(build);
}

class PlatetankFastTest : public msp::test::RuntimeTest, public ::testing::WithParamInterface<std::string> {};

const float NaNf = std::numeric_limits<float>::quiet_NaN();

// An instance of one build whose dsp method has run, driven by calling a
// perform routine directly with an argument list of any vector length.
class Tank {
public:
    Tank(const std::string &build, bool decay_signal, double decay_ms, size_t capacity, float sample_rate = 44100.0f)
        : object_(&Runtime::get().create(load_build(build), {decay_ms})), in_(capacity), decay_(capacity),
          left_(capacity), right_(capacity) {
        const int32_t n = (int32_t)capacity;
        std::vector<SignalDescriptor> descriptors = {{n, in_.data(), sample_rate},
                                                     {n, decay_.data(), sample_rate},
                                                     {n, left_.data(), sample_rate},
                                                     {n, right_.data(), sample_rate}};
        std::vector<int16_t> counts = {1, (int16_t)(decay_signal ? 1 : 0), 1, 1};
        plugin_routine_ = Runtime::get().dsp(*object_, descriptors, counts).at(0).list.at(0);
    }
    ~Tank() { Runtime::get().destroy(*object_); }
    Tank(const Tank &) = delete;
    Tank &operator=(const Tank &) = delete;

    // One vector of `x.size()` samples through `routine`; the outputs stay in
    // left() and right().
    void run(PerformRoutine routine, const std::vector<float> &x, const std::vector<float> &decay) {
        std::copy(x.begin(), x.end(), in_.begin());
        std::copy(decay.begin(), decay.end(), decay_.begin());
        std::vector<intptr_t> list = {(intptr_t)routine,       (intptr_t)object_->record(), (intptr_t)in_.data(),
                                      (intptr_t)decay_.data(), (intptr_t)left_.data(),      (intptr_t)right_.data(),
                                      (intptr_t)x.size()};
        ASSERT_EQ(routine(list.data()), list.data() + 7);
    }
    std::vector<float> left(size_t n) const { return {left_.begin(), left_.begin() + (long)n}; }
    std::vector<float> right(size_t n) const { return {right_.begin(), right_.begin() + (long)n}; }
    PerformRoutine plugin_routine() const { return (PerformRoutine)plugin_routine_; }
    Object &object() { return *object_; }
    PlateTank &tank() { return static_cast<PlatetankInstance *>(object_->record())->tank; }

private:
    Object *object_;
    std::vector<float> in_, decay_, left_, right_;
    intptr_t plugin_routine_;
};

// Each ring pointer as its distance from its element's buffer, the table
// pointer as its distance from the tank: what two tanks share when they
// are in the same state.
void place_of(Ring &ring) {
    auto offset = [&](float *p) { return reinterpret_cast<float *>((intptr_t)(p - ring.buffer)); };
    ring.write_pos = offset(ring.write_pos);
    ring.ring_start = offset(ring.ring_start);
    ring.ring_end = offset(ring.ring_end);
    ring.buffer = nullptr;
}

PlateTank members_of(const PlateTank &tank) {
    PlateTank copy;
    std::memcpy(&copy, &tank, sizeof copy);
    for (ShortAllpass &d : copy.diffusers) place_of(d.ring);
    place_of(copy.tank_ap_a.ring);
    place_of(copy.tank_ap_b.ring);
    place_of(copy.mod_ap_a.ring);
    place_of(copy.mod_ap_b.ring);
    place_of(copy.delay_a1.ring);
    place_of(copy.delay_b1.ring);
    place_of(copy.delay_a2.ring);
    place_of(copy.delay_b2.ring);
    for (ModulatedAllpass *m : {&copy.mod_ap_a, &copy.mod_ap_b}) {
        m->sine = reinterpret_cast<SineTable *>((const char *)m->sine - (const char *)&tank);
    }
    copy.sine.samples = nullptr;
    return copy;
}

bool same_buffer(const float *a, const float *b, int32_t count) {
    return std::memcmp(a, b, (size_t)count * sizeof(float)) == 0;
}

// The members with the buffers' places, then the contents of every buffer.
::testing::AssertionResult same_state(const PlateTank &a, const PlateTank &b) {
    PlateTank ma = members_of(a), mb = members_of(b);
    if (std::memcmp(&ma, &mb, sizeof ma) != 0) return ::testing::AssertionFailure() << "members differ";
    bool same = same_buffer(a.sine.samples, b.sine.samples, a.sine.size);
    for (int k = 0; k < 4; ++k) {
        same =
            same && same_buffer(a.diffusers[k].ring.buffer, b.diffusers[k].ring.buffer, a.diffusers[k].ring.capacity);
    }
    same = same && same_buffer(a.tank_ap_a.ring.buffer, b.tank_ap_a.ring.buffer, a.tank_ap_a.ring.capacity);
    same = same && same_buffer(a.tank_ap_b.ring.buffer, b.tank_ap_b.ring.buffer, a.tank_ap_b.ring.capacity);
    same = same && same_buffer(a.mod_ap_a.ring.buffer, b.mod_ap_a.ring.buffer, a.mod_ap_a.ring.capacity);
    same = same && same_buffer(a.mod_ap_b.ring.buffer, b.mod_ap_b.ring.buffer, a.mod_ap_b.ring.capacity);
    for (auto delay : {&PlateTank::delay_a1, &PlateTank::delay_b1, &PlateTank::delay_a2, &PlateTank::delay_b2}) {
        same = same && same_buffer((a.*delay).ring.buffer, (b.*delay).ring.buffer, (a.*delay).ring.capacity);
    }
    if (!same) return ::testing::AssertionFailure() << "buffer contents differ";
    return ::testing::AssertionSuccess();
}

std::vector<float> noise(size_t n, std::mt19937 &random) {
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float &v : x) v = level(random);
    return x;
}

// Decay times in ms that hold for runs of samples, then change, with
// values that are not greater than 0 among them.
std::vector<float> decay_signal(size_t n, std::mt19937 &random) {
    const float values[] = {250.0f, 250.0f, 3000.0f, 0.0f, -0.0f, -20.0f, NaNf, 1200.5f, 40.0f};
    std::uniform_int_distribution<size_t> pick(0, sizeof values / sizeof values[0] - 1);
    std::uniform_int_distribution<size_t> run(1, 90);
    std::vector<float> u(n);
    for (size_t i = 0; i < n;) {
        float value = values[pick(random)];
        for (size_t end = std::min(n, i + run(random)); i < end; ++i) u[i] = value;
    }
    return u;
}

const PerformRoutine reference = msp::reference::perform_routine("platetank~");

// Samples at the top of the float range, alternating in sign: finite input
// that overflows inside the tank.
const float OVERFLOWING = 3.4e38f;
float overflowing_sample(size_t index) {
    return index % 2 == 0 ? OVERFLOWING : -OVERFLOWING;
}

// The same to the bit, any NaN agreeing with any NaN.
::testing::AssertionResult same_samples(const std::vector<float> &got, const std::vector<float> &expected) {
    for (size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(expected[i]) && !(std::isnan(got[i]) && std::isnan(expected[i]))) {
            return ::testing::AssertionFailure() << "sample " << i << ": " << got[i] << " against " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

const size_t OVERFLOW_FROM = 20000;

// Runs `frames` samples through a tank of `build` with its own routine and
// a reference tank in vectors of the lengths `length` gives, comparing
// every output and the state.
template <typename Length>
void expect_same_as_reference(const std::string &build, bool decay_connected, size_t frames, size_t capacity,
                              Length length) {
    std::mt19937 random(7);
    Tank a(build, decay_connected, 900.0, capacity), b(build, decay_connected, 900.0, capacity);
    const PerformRoutine fast = a.plugin_routine();
    size_t vectors = 0;
    for (size_t done = 0; done < frames; ++vectors) {
        size_t n = std::min(length(random), frames - done);
        std::vector<float> x = noise(n, random);
        // The input falls silent for a while and comes back; once it
        // overflows the tank, which is then cleared.
        if ((done / 15000) % 3 == 2) x.assign(n, 0.0f);
        for (size_t i = 0; i < n; ++i) {
            if (done + i >= OVERFLOW_FROM && done + i < OVERFLOW_FROM + 2000) x[i] = overflowing_sample(done + i);
        }
        std::vector<float> u = decay_signal(n, random);
        a.run(fast, x, u);
        b.run(reference, x, u);
        ASSERT_TRUE(same_samples(a.left(n), b.left(n))) << "vector " << vectors << " from sample " << done;
        ASSERT_TRUE(same_samples(a.right(n), b.right(n))) << "vector " << vectors << " from sample " << done;
        done += n;
        // A new decay time from a number now and then.
        if (vectors % 50 == 49) {
            double ms = 100.0 + 30.0 * (double)(vectors % 97);
            Runtime::get().send_float(a.object(), 1, ms);
            Runtime::get().send_float(b.object(), 1, ms);
        }
    }
    EXPECT_TRUE(same_state(a.tank(), b.tank()));
    EXPECT_NE(a.tank().feedback_a, 0.0f);
}

const size_t LONG_RUN = 60000;  // every ring wraps several times

// Among them the lengths about a block (104 samples, 13 groups of 8) and
// a group: a last group short by one, a block and one more sample.
TEST_P(PlatetankFastTest, SameAsReferenceAtEveryVectorLength) {
    for (size_t length : {1, 7, 9, 64, 100, 103, 104, 105, 107, 108, 512, 4096}) {
        for (bool connected : {false, true}) {
            SCOPED_TRACE(testing::Message() << "vector " << length << (connected ? ", decay signal" : ""));
            expect_same_as_reference(GetParam(), connected, LONG_RUN, length, [=](std::mt19937 &) { return length; });
        }
    }
}

// Lengths from 0 up to beyond six blocks, and from 1 up to a few blocks.
TEST_P(PlatetankFastTest, SameAsReferenceAtRandomVectorLengths) {
    const size_t ranges[][2] = {{0, 700}, {1, 300}};
    for (const auto &range : ranges) {
        for (bool connected : {false, true}) {
            SCOPED_TRACE(testing::Message() << "lengths " << range[0] << " to " << range[1]
                                            << (connected ? ", decay signal" : ", stored decay"));
            std::uniform_int_distribution<size_t> lengths(range[0], range[1]);
            expect_same_as_reference(GetParam(), connected, LONG_RUN, range[1],
                                     [&](std::mt19937 &random) { return lengths(random); });
        }
    }
}

// A decay time with a new value every sample, from 5 ms (where the gain
// underflows the fast form's range) to 5 s, and now and then one that is
// not greater than 0, subnormal or infinite: the gains of the block are
// those of the reference's power function, sample by sample.
TEST_P(PlatetankFastTest, DecayChangingEverySampleIsTheReference) {
    const float odd_values[] = {0.0f, -1.0f, NaNf, 1e-40f, std::numeric_limits<float>::infinity()};
    for (size_t length : {1, 64, 107, 500, 4096}) {
        SCOPED_TRACE(testing::Message() << "vector " << length);
        std::mt19937 random(17);
        std::uniform_real_distribution<float> ms(5.0f, 5000.0f);
        Tank a(GetParam(), true, 900.0, length), b(GetParam(), true, 900.0, length);
        for (size_t done = 0; done < 20000; done += length) {
            std::vector<float> x = noise(length, random), u(length);
            for (size_t i = 0; i < length; ++i) {
                u[i] = (done + i) % 50 == 49 ? odd_values[(done + i) / 50 % 5] : ms(random);
            }
            a.run(a.plugin_routine(), x, u);
            b.run(reference, x, u);
            ASSERT_TRUE(same_samples(a.left(length), b.left(length))) << "from sample " << done;
            ASSERT_TRUE(same_samples(a.right(length), b.right(length))) << "from sample " << done;
        }
        EXPECT_TRUE(same_state(a.tank(), b.tank()));
    }
}

// At a sample rate of a few hertz the LFO leaps through its table and its
// interpolation, fed back, swings far beyond the sine's range; the taps
// then wrap the position as the step does, however far it lies.
TEST_P(PlatetankFastTest, WildLfoIsTheReference) {
    for (float sample_rate : {1.5f, 2.5f, 4.0f}) {
        SCOPED_TRACE(sample_rate);
        std::mt19937 random(11);
        Tank a(GetParam(), false, 1e6, 64, sample_rate), b(GetParam(), false, 1e6, 64, sample_rate);
        float widest = 0.0f;
        for (int k = 0; k < 400; ++k) {
            std::vector<float> x = noise(64, random), u(64, 0.0f);
            a.run(a.plugin_routine(), x, u);
            b.run(reference, x, u);
            ASSERT_EQ(a.left(64), b.left(64)) << "vector " << k;
            ASSERT_EQ(a.right(64), b.right(64)) << "vector " << k;
            widest = std::max({widest, fabsf(a.tank().mod_ap_a.last_lfo), fabsf(a.tank().mod_ap_b.last_lfo)});
        }
        EXPECT_GT(widest, 2.0f);
        EXPECT_TRUE(same_state(a.tank(), b.tank()));
    }
}

// Overflowing input: the vector that leaves a non-finite value in the tank
// ends with the tank cleared to a fresh instance's state, in both routines;
// from then on the output is a fresh instance's, to the bit.
TEST_P(PlatetankFastTest, OverflowClearsTheTankToAFreshOne) {
    for (PerformRoutine routine : {(PerformRoutine) nullptr, reference}) {
        SCOPED_TRACE(routine == nullptr ? "its own routine" : "the reference");
        Tank a(GetParam(), false, 1000.0, 64);
        const PerformRoutine run = routine == nullptr ? a.plugin_routine() : routine;
        const std::vector<float> decay(64, 0.0f);
        size_t vector = 0, cleared_after = 0;
        for (; vector < 2000 / 64 && cleared_after == 0; ++vector) {
            std::vector<float> x(64);
            for (size_t i = 0; i < 64; ++i) x[i] = overflowing_sample(vector * 64 + i);
            a.run(run, x, decay);
            Tank fresh(GetParam(), false, 1000.0, 64);
            if (same_state(a.tank(), fresh.tank())) cleared_after = vector + 1;
        }
        ASSERT_NE(cleared_after, 0u) << "2000 overflowing samples never cleared the tank";
        EXPECT_GT(cleared_after, 1u) << "the first vector cannot overflow: the rings start at zero";
        // The rest of the burst, then noise, against a fresh instance.
        Tank fresh(GetParam(), false, 1000.0, 64);
        std::mt19937 random(9);
        for (size_t k = 0; k < 400; ++k, ++vector) {
            std::vector<float> x = noise(64, random);
            for (size_t i = 0; i < 64; ++i) {
                if (vector * 64 + i < 2000) x[i] = overflowing_sample(vector * 64 + i);
            }
            a.run(run, x, decay);
            fresh.run(run, x, decay);
            ASSERT_TRUE(same_samples(a.left(64), fresh.left(64))) << "vector " << vector;
            ASSERT_TRUE(same_samples(a.right(64), fresh.right(64))) << "vector " << vector;
        }
        EXPECT_TRUE(same_state(a.tank(), fresh.tank()));
    }
}

bool ring_finite(const Ring &ring) {
    for (int32_t k = 0; k < ring.capacity; ++k) {
        if (!std::isfinite(ring.buffer[k])) return false;
    }
    return true;
}

// Every value of the tank, every slot of every ring included.
bool whole_tank_finite(const PlateTank &t) {
    bool finite = std::isfinite(t.bandwidth.last_out) && std::isfinite(t.damping_a.last_out) &&
                  std::isfinite(t.damping_b.last_out) && std::isfinite(t.feedback_a) && std::isfinite(t.feedback_b);
    for (const ModulatedAllpass *m : {&t.mod_ap_a, &t.mod_ap_b}) {
        finite = finite && std::isfinite(m->last_tap) && std::isfinite(m->last_lfo) && std::isfinite(m->lfo_phase) &&
                 ring_finite(m->ring);
    }
    for (const ShortAllpass &d : t.diffusers) finite = finite && ring_finite(d.ring);
    for (const Ring *ring : {&t.tank_ap_a.ring, &t.tank_ap_b.ring, &t.delay_a1.ring, &t.delay_b1.ring, &t.delay_a2.ring,
                             &t.delay_b2.ring}) {
        finite = finite && ring_finite(*ring);
    }
    return finite;
}

// The check after each vector reads only part of what the vector wrote;
// whatever the vector length (shorter and longer than each ring), no
// non-finite value is left anywhere in the tank after a perform call.
TEST_P(PlatetankFastTest, NoNonFiniteValueOutlivesAVector) {
    // At a few hertz the LFO leaps through its table, and the taps with it.
    for (float sample_rate : {44100.0f, 2.5f})
        for (size_t length : {64, 107, 999, 1000, 1001, 2999, 3001, 4096, 5001, 9000}) {
            SCOPED_TRACE(testing::Message() << "vector " << length << ", " << sample_rate << " Hz");
            std::mt19937 random(13);
            Tank a(GetParam(), false, 5000.0, length, sample_rate);
            const std::vector<float> decay(length, 0.0f);
            size_t clears = 0;
            for (size_t done = 0; done < 30000; done += length) {
                std::vector<float> x = noise(length, random);
                // Bursts that overflow, at places that move against the vectors.
                for (size_t i = 0; i < length; ++i) {
                    if ((done + i) % 7000 < 1500) x[i] = overflowing_sample(done + i);
                }
                a.run(a.plugin_routine(), x, decay);
                ASSERT_TRUE(whole_tank_finite(a.tank())) << "after the vector from sample " << done;
                // Only a clear puts the LFO back at its start.
                clears += a.tank().mod_ap_a.lfo_phase == 0.0f && a.tank().mod_ap_a.write_index == 0 ? 1 : 0;
            }
            EXPECT_GT(clears, 0u) << "the bursts never overflowed the tank";
        }
}

// Without flushing, the tank's silence would keep subnormal values
// circulating for ever; flushed, both outlets reach exact zeros, the same
// in both copies and in the reference.
TEST_P(PlatetankFastTest, SilenceReachesExactZeros) {
    std::mt19937 random(3);
    Tank a(GetParam(), false, 200.0, 4096), b(GetParam(), false, 200.0, 4096);
    const std::vector<float> silence(4096, 0.0f), decay(4096, 0.0f);
    for (int k = 0; k < 20; ++k) {
        std::vector<float> x = noise(4096, random);
        a.run(a.plugin_routine(), x, decay);
        b.run(reference, x, decay);
    }
    size_t last_nonzero = 0;
    for (size_t k = 0; k < 120; ++k) {  // 11 seconds
        a.run(a.plugin_routine(), silence, decay);
        b.run(reference, silence, decay);
        ASSERT_EQ(a.left(4096), b.left(4096));
        ASSERT_EQ(a.right(4096), b.right(4096));
        if (a.left(4096) != silence || a.right(4096) != silence) last_nonzero = k;
    }
    EXPECT_GT(last_nonzero, 0u);
    EXPECT_LT(last_nonzero, 100u);
    EXPECT_EQ(a.left(4096), silence);
    EXPECT_EQ(a.right(4096), silence);
    EXPECT_EQ(a.tank().feedback_a, 0.0f);
    EXPECT_EQ(a.tank().feedback_b, 0.0f);
    EXPECT_TRUE(same_state(a.tank(), b.tank()));
}

#if defined(__x86_64__)
// The routine runs with flush-to-zero and denormals-are-zero and gives the
// caller's MXCSR back as it was, flags included.
TEST_P(PlatetankFastTest, MxcsrIsGivenBack) {
    const unsigned int saved = _mm_getcsr();
    Tank a(GetParam(), true, 500.0, 64);
    std::mt19937 random(5);
    const unsigned int modes[] = {
        0x1F80u,            // the default: every exception masked, nothing flushed
        0x1F80u | 0x0040u,  // denormals-are-zero alone
        0x1F80u | 0x8000u,  // flush-to-zero alone
        0x1F80u | 0x0003u,  // invalid and denormal flags already raised
    };
    for (unsigned int mode : modes) {
        SCOPED_TRACE(mode);
        for (PerformRoutine routine : {a.plugin_routine(), reference}) {
            std::vector<float> x = noise(64, random), u = decay_signal(64, random);
            _mm_setcsr(mode);
            a.run(routine, x, u);
            unsigned int after = _mm_getcsr();
            _mm_setcsr(saved);
            EXPECT_EQ(after, mode);
        }
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Builds, PlatetankFastTest, ::testing::ValuesIn(BUILDS),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return std::string(info.param == "platetank~" ? "shipped" : "baseline");
                         });

#if defined(__x86_64__)
// wide_available() chooses the wide copy exactly where the processor has
// AVX2 and FMA, by the flags the kernel reports for the first processor.
TEST(Dispatch, WideCopyOnlyWhereTheMachineHasIt) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    ASSERT_EQ(line.rfind("flags", 0), 0u) << "no flags line in /proc/cpuinfo";
    line += " ";
    const bool listed = line.find(" avx2 ") != std::string::npos && line.find(" fma ") != std::string::npos;
    EXPECT_EQ(wide_available(), listed);
}
#endif

}  // namespace
