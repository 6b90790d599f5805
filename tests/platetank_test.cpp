// SPDX-License-Identifier: GPL-3.0-or-later
// platetank~ through the stand-in host: registration, construction and
// destruction, the number handlers, assist, the dsp method and the signal
// path. Members are read through the instance record.
#include <math.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "reverb/default_decay.h"
#include "reverb/tank.h"
#include "runtime/driver.h"
#include "tests/support.h"

namespace {

using msp::Channel;
using msp::ConsoleLine;
using msp::Object;
using msp::PerformCall;
using msp::Runtime;
using msp::test::bits;
using msp::test::impulse;
using msp::test::run_object;

// NaN is neither above zero nor at or below it, so it tells a check written as "not greater than
// 0" apart from one written as "less than or equal to 0". The tests below expect it to be handled
// like a negative decay.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Instance goes through Runtime::get() while the tests read calls, console lines and allocations
// through the fixture's runtime, so the two must be the same host.
class PlatetankTest : public msp::test::RuntimeTest {};

// An instance that is destroyed however the test ends.
class Instance {
public:
    // Loads the class and creates through the host, so construction takes the same path as in a
    // patch. If create throws, this destructor does not run and there is nothing to destroy.
    explicit Instance(const std::vector<double> &arguments = {})
        : object_(&Runtime::get().create(msp::test::load("platetank~"), arguments)) {}
    ~Instance() { Runtime::get().destroy(*object_); }
    // The instance has one owner: a copy would hand the same object to destroy() a second time.
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    Object &object() { return *object_; }
    // The cast is unchecked. It holds because the constructor makes nothing but platetank~
    // objects. The reference is into the live record, so a test can both read and overwrite fields
    // such as decay_gain.
    PlatetankInstance &record() { return *static_cast<PlatetankInstance *>(object_->record()); }
    PlateTank &tank() { return record().tank; }

private:
    Object *object_;
};

// Calls the dsp method with vectors of its own and runs the routine it
// added, one vector per run(); for tests that need the vectors or the
// routine in hand.
class Driver {
public:
    // A length of 0 or less still gets vectors of one sample, while the dsp call below is given
    // the length as passed. That leaves a test one sample to mark, to see whether an empty vector
    // writes anything.
    Driver(Instance &instance, int32_t length, int16_t decay_count, float sample_rate = 44100.0f,
           float outlet_rate = 0.0f)
        : driver(instance.object(), msp::VectorStorage::Fixed, length > 0 ? (size_t)length : 1), in(driver.fixed(0)),
          decay(driver.fixed(1)), left(driver.fixed(2)), right(driver.fixed(3)) {
        msp::DspSetup setup;
        setup.length = length;
        setup.sample_rate = sample_rate;
        // In order: input, decay inlet, left outlet, right outlet. Just the decay count varies;
        // the other three are connected throughout. The third rate is the left outlet's. When it
        // is left at 0 the tank ends up at sample_rate.
        setup.counts = {1, decay_count, 1, 1};
        setup.rates = {0.0f, 0.0f, outlet_rate, 0.0f};
        routines = driver.dsp(setup);
    }
    void run() { driver.run(); }

    // Must stay declared before the references: members are initialised in declaration order, and
    // the four references are bound to vectors that this driver owns.
    msp::InstanceDriver driver;
    std::vector<float> &in, &decay, &left, &right;
    std::vector<PerformCall> routines;
};

// A busy input, the same every time.
std::vector<float> noise(size_t n) {
    // The generator wraps modulo 2^32, which unsigned arithmetic defines. Its upper 24 bits
    // divided by 2^24 give a value in [0, 1), shifted to [-0.5, 0.5). Such a value is a multiple
    // of 2^-24 no larger than 0.5 in size, so the cast to float loses nothing. No random device or
    // library is involved, so runs can be compared bit for bit.
    std::vector<float> x(n);
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        x[i] = (float)((double)(state >> 8) / 16777216.0 - 0.5);
    }
    return x;
}

// Follows the order of operations of the stored gain: reciprocal of the decay, times -16416, times
// milliseconds per sample. The tests compare with ==, so regrouping the factors could change the
// last bit and fail them. For 48000 Hz and 500 ms the exponent is -16416 / 500 / 48 = -0.684 and
// the gain about 0.207.
double expected_gain(double sample_rate, double decay_ms) {
    double ms_per_sample = 1.0 / (sample_rate * 0.001);
    return pow(10.0, ms_per_sample * ((1.0 / decay_ms) * -16416.0));
}

// The bytes of the tank record followed by the contents of every buffer.
std::vector<unsigned char> state_of(const PlateTank &tank) {
    // Copies the record as raw bytes, so buffer pointers, ring positions and padding are included,
    // and 0.0 differs from -0.0. Because of the pointers, two snapshots can be compared only when
    // they come from the same instance.
    std::vector<unsigned char> state((const unsigned char *)&tank, (const unsigned char *)&tank + sizeof tank);
    // The samples live outside the record, so copying the struct alone would miss a write into a
    // buffer. Counts are in floats, and whole capacities are taken rather than just the delay
    // lengths in use.
    auto add = [&](const float *buffer, int32_t count) {
        const unsigned char *bytes = (const unsigned char *)buffer;
        state.insert(state.end(), bytes, bytes + count * sizeof(float));
    };
    add(tank.sine.samples, tank.sine.size);
    for (const ShortAllpass &d : tank.diffusers) add(d.ring.buffer, d.ring.capacity);
    for (const LongAllpass *a : {&tank.tank_ap_a, &tank.tank_ap_b}) add(a->ring.buffer, a->ring.capacity);
    for (const ModulatedAllpass *m : {&tank.mod_ap_a, &tank.mod_ap_b}) add(m->ring.buffer, m->ring.capacity);
    for (const ShortDelay *d : {&tank.delay_a1, &tank.delay_b1, &tank.delay_a2, &tank.delay_b2}) {
        add(d->ring.buffer, d->ring.capacity);
    }
    return state;
}

// ------------------------------------------------ registration and lifecycle

TEST_F(PlatetankTest, MainRegistersTheClassInOrder) {
    // A class already loaded is not registered again, so a copy under a
    // name of its own is loaded to watch main run.
    namespace fs = std::filesystem;
    // The copy goes into a directory beside the plug-in directory, not inside it. Overwriting lets
    // the test run again over the copy left by an earlier run.
    fs::path directory = fs::path(MSP_PLUGIN_DIR).parent_path() / "platetank-test-copy";
    fs::create_directories(directory);
    fs::path copy = directory / "platetank_copy~.so";
    fs::copy_file(msp::test::plugin_path("platetank~"), copy, fs::copy_options::overwrite_existing);
    msp::PluginClass &plugin = runtime.load(copy.string());
    // Compares the whole list, so an extra, missing or reordered host call in main fails the test.
    EXPECT_EQ(runtime.calls(), (std::vector<std::string>{"setup", "addmess dsp", "addfloat", "addint", "addmess assist",
                                                         "addmess getinfo", "z_add_signalmethod"}));
    EXPECT_EQ(plugin.argument_types, std::vector<int>{TYPE_DEFAULT_FLOAT});
    EXPECT_EQ(plugin.record_size, (int16_t)sizeof(PlatetankInstance));
    EXPECT_TRUE(plugin.signal_class);
    EXPECT_EQ(plugin.messages.at("dsp").types, std::vector<int>{TYPE_DIRECT});
    EXPECT_EQ(plugin.messages.at("assist").types, std::vector<int>{TYPE_DIRECT});
    EXPECT_TRUE(plugin.messages.at("getinfo").types.empty());
    // The three are dsp, assist and getinfo. The float and int handlers are held in fields of
    // their own and do not count as messages.
    EXPECT_EQ(plugin.messages.size(), 3u);
    EXPECT_NE(plugin.float_handler, nullptr);
    EXPECT_NE(plugin.int_handler, nullptr);
}

// Sizes in bytes, in allocation order, at 4 bytes a float: 1024 floats for the sine table, then
// 500, 3000, 1000 and 5000 for the groups that follow. Each leaves room above the longest delay in
// its group, for example 379 of 500 and 4453 of 5000. The order matters, since both the
// construction and the destruction lists are built from this table.
const std::vector<std::string> BUFFER_SIZES = {
    "4096",                              // sine table
    "2000",  "2000",  "2000",  "2000",   // diffusers
    "12000", "12000",                    // tank allpasses
    "4000",  "4000",                     // modulated allpasses
    "20000", "20000", "20000", "20000",  // delay lines
};

TEST_F(PlatetankTest, ConstructionAndDestructionCallTheHostInOrder) {
    // Loading first and then clearing the log keeps the registration calls out of the list
    // compared below.
    msp::test::load("platetank~");
    runtime.calls().clear();
    std::vector<std::string> construction = {"newobject", "z_dsp_setup 2", "outlet_new signal", "outlet_new signal",
                                             "sys_getsr"};
    for (const std::string &bytes : BUFFER_SIZES) construction.push_back("t_getbytes " + bytes);
    // Buffers are freed in the order they were allocated, not in reverse, and the signal header
    // goes last.
    std::vector<std::string> destruction;
    for (const std::string &bytes : BUFFER_SIZES) destruction.push_back("t_freebytes " + bytes);
    destruction.push_back("z_dsp_free");
    {
        // The inner scope ends the instance's life before the final check, so the log then holds
        // just the calls made by destruction.
        Instance instance({1000.0});
        EXPECT_EQ(runtime.calls(), construction);
        EXPECT_EQ(instance.object().signal_inlets(), 2);
        EXPECT_EQ(instance.object().outlets(), 2);
        EXPECT_TRUE(instance.object().no_inplace());
        EXPECT_TRUE(console().empty());
        runtime.calls().clear();
    }
    EXPECT_EQ(runtime.calls(), destruction);
}

TEST_F(PlatetankTest, EveryFailedAllocationGivesNoInstanceAndLeaksNothing) {
    msp::PluginClass &plugin = msp::test::load("platetank~");
    // Counts what one successful construction requests, then uses that count to bound the loop.
    // The instance is gone again before the loop starts, so the check for zero live blocks is not
    // upset by it.
    uint64_t before = runtime.allocator().requests();
    { Instance instance; }
    uint64_t requests = runtime.allocator().requests() - before;
    ASSERT_EQ(requests, 1u + BUFFER_SIZES.size());  // the record, then the buffers

    // One pass for each request: n = 1 fails the record itself, n = 2 the sine table, and n = 14
    // the last delay buffer.
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        runtime.calls().clear();
        runtime.allocator().fail_request(n);
        try {
            runtime.create(plugin, {1000.0});
            ADD_FAILURE() << "an instance was made";
        } catch (const msp::Error &e) {
            EXPECT_EQ(std::string(e.what()), "platetank~: could not create");
        }
        // Whatever was obtained before the failure must have been given back by the time create
        // throws. For n = 14 that is the record and twelve buffers.
        EXPECT_EQ(runtime.allocator().live_blocks(), 0u);
        EXPECT_TRUE(runtime.problems().empty());
        // Nothing is requested after the failure, and without a record
        // there is no header to free.
        long gets = 0;
        for (const std::string &call : runtime.calls()) gets += call.rfind("t_getbytes", 0) == 0;
        // The record comes through newobject, so it is not among the t_getbytes calls. The failing
        // request is still logged: n = 2 gives one such call, n = 14 gives thirteen.
        EXPECT_EQ(gets, (long)n - 1);
        EXPECT_EQ(runtime.calls().back() == "z_dsp_free", n > 1);
    }
    EXPECT_TRUE(console().empty());
}

// ------------------------------------------------------ creation argument

TEST_F(PlatetankTest, NonPositiveCreationArgumentTakesTheDefaultSilently) {
    // The empty list stands for an object created with no argument at all. It must end in the same
    // state as zero, negative zero, a negative number and NaN.
    const std::vector<std::vector<double>> defaults = {{}, {0.0}, {-100.0}, {-0.0}, {NaN}};
    for (const auto &arguments : defaults) {
        Instance instance(arguments);
        // Exact equality is intended: the same single division is done on both sides, so there is
        // no rounding difference to allow for.
        EXPECT_EQ(instance.tank().decay_recip, 1.0 / PLATETANK_DEFAULT_DECAY_MS);
        EXPECT_EQ(instance.tank().decay_gain, expected_gain(44100.0, PLATETANK_DEFAULT_DECAY_MS));
    }
    EXPECT_TRUE(console().empty());
    Instance quarter({250.0});
    EXPECT_EQ(quarter.tank().decay_recip, 1.0 / 250.0);
}

TEST_F(PlatetankTest, ConstructionTakesTheHostSampleRate) {
    // Must come before the instance is made, because construction asks the host for its rate once
    // and derives the gain from it.
    runtime.set_sample_rate(48000.0f);
    Instance instance;
    EXPECT_EQ(instance.tank().sample_rate, 48000.0);
    EXPECT_EQ(instance.tank().ms_per_sample, 1.0 / (48000.0 * 0.001));
    EXPECT_EQ(instance.tank().decay_gain, expected_gain(48000.0, PLATETANK_DEFAULT_DECAY_MS));
    // Until the first dsp call the LFOs stand still.
    EXPECT_EQ(instance.tank().mod_ap_a.lfo_increment, 0.0f);
    EXPECT_EQ(instance.tank().mod_ap_b.lfo_increment, 0.0f);
}

TEST_F(PlatetankTest, DecayGainAt44100AndOneSecond) {
    Instance instance({1000.0});
    // 10 ^ (-16416 / 44100)
    EXPECT_DOUBLE_EQ(instance.tank().decay_gain, pow(10.0, -16416.0 / 44100.0));
    EXPECT_NEAR(instance.tank().decay_gain, 0.4244, 1e-4);
}

TEST_F(PlatetankTest, NetworkIsBuiltWithItsLengthsAndCoefficients) {
    Instance instance;
    const PlateTank &t = instance.tank();
    // Indices 0 to 3 are the diffusers, 4 and 5 the tank allpasses, 6 to 9 the delay lines in the
    // order a1, b1, a2, b2, and 10 and 11 the modulated allpasses. The checks below confirm that a
    // part's own length agrees with this table, for example lengths[5] = 2656 for tank_ap_b.
    const int32_t lengths[] = {142, 107, 379, 277, 1800, 2656, 4453, 4217, 3720, 3163, 672, 908};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(t.lengths[k], lengths[k]) << k;
    EXPECT_EQ(t.diffusers[0].length, 142);
    EXPECT_EQ(t.diffusers[3].length, 277);
    EXPECT_EQ(t.tank_ap_b.length, 2656);
    EXPECT_EQ(t.mod_ap_a.length, 672);
    EXPECT_EQ(t.mod_ap_b.length, 908);
    EXPECT_EQ(t.delay_a1.length, 4453);
    EXPECT_EQ(t.delay_b2.length, 3163);
    EXPECT_EQ(t.bandwidth.coef, 0.9995f);
    EXPECT_EQ(t.damping_b.coef, 0.0005f);
    EXPECT_EQ(t.diffusers[1].gain, 0.75f);
    EXPECT_EQ(t.diffusers[2].gain, 0.625f);
    EXPECT_EQ(t.mod_ap_b.gain, 0.7f);
    EXPECT_EQ(t.tank_ap_a.gain, 0.5f);
    EXPECT_EQ(t.mod_ap_a.excursion, 16.11f);
    EXPECT_EQ(t.mod_ap_b.excursion, 15.87f);
    // Both modulated allpasses read one table that lies inside the same record. The pointers
    // therefore hold only while the record stays at its address.
    EXPECT_EQ(t.mod_ap_a.sine, &t.sine);
    EXPECT_EQ(t.mod_ap_b.sine, &t.sine);
    EXPECT_EQ(t.feedback_a, 0.0f);
    EXPECT_EQ(t.feedback_b, 0.0f);
}

// ---------------------------------------------------------------- numbers

struct NumberCase {
    bool is_float;
    int32_t inlet;
    double value;
    Channel channel;
    const char *line;  // null: accepted
};

// The lines are stated here apart from reverb/console_lines.h, which the
// plug-in prints them from and the other tests read: the one check of the
// texts themselves.
TEST_F(PlatetankTest, NumbersAreTestedForInletThenValue) {
    // The inlet is judged before the value: -3.0 at the left inlet gets the inlet message, not the
    // decay one. At that inlet floats are reported as a plain post and integers as an error.
    const char *left_floats = "platetank~: left inlet does not accept floats";
    const char *integers = "platetank~: this inlet does not accept integers";
    const char *decay = "platetank~: decay time must be greater than zero";
    const NumberCase cases[] = {
        {true, 0, -3.0, Channel::Post, left_floats},
        {true, 0, 0.25, Channel::Post, left_floats},
        {true, 1, 0.0, Channel::Error, decay},
        {true, 1, -0.0, Channel::Error, decay},
        {true, 1, -3.0, Channel::Error, decay},
        {true, 1, NaN, Channel::Error, decay},
        {true, 1, -std::numeric_limits<double>::infinity(), Channel::Error, decay},
        {false, 0, 0, Channel::Error, integers},
        {false, 0, 500, Channel::Error, integers},
        {false, 1, 0, Channel::Error, decay},
        {false, 1, -1, Channel::Error, decay},
        {false, 1, INT32_MIN, Channel::Error, decay},
    };
    Instance instance({700.0});
    // Taken once, before the loop, so a change made by one rejected number would also show in the
    // cases after it. The decay of 700 is set explicitly so that a fall back to another value
    // would be seen.
    const std::vector<unsigned char> before = state_of(instance.tank());
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.is_float ? "float " : "int ") << c.value << " at inlet " << c.inlet);
        runtime.console().clear();
        if (c.is_float) {
            runtime.send_float(instance.object(), c.inlet, c.value);
        } else {
            runtime.send_int(instance.object(), c.inlet, (int32_t)c.value);
        }
        // The console is cleared for each case, so this demands exactly one line, on the right
        // channel.
        EXPECT_EQ(console(), (std::vector<ConsoleLine>{{c.channel, c.line}}));
        EXPECT_TRUE(state_of(instance.tank()) == before);
    }
}

TEST_F(PlatetankTest, AcceptedNumbersSetTheDecayWithTheCurrentRate) {
    runtime.set_sample_rate(48000.0f);
    Instance instance;
    // 1 / 0.25 is exactly 4. The exponent is then about -1368, far below what a double can hold,
    // so the gain underflows to 0 on both sides and the stored reciprocal carries the check.
    runtime.send_float(instance.object(), 1, 0.25);
    EXPECT_EQ(instance.tank().decay_recip, 4.0);
    EXPECT_EQ(instance.tank().decay_gain, expected_gain(48000.0, 0.25));
    // Integers take the same path to the decay as floats. The gain uses the 48000 Hz rate kept by
    // the instance, without a dsp call in between.
    runtime.send_int(instance.object(), 1, 500);
    EXPECT_EQ(instance.tank().decay_recip, 1.0 / 500.0);
    EXPECT_EQ(instance.tank().decay_gain, expected_gain(48000.0, 500.0));
    // There is no upper limit on the decay: a huge value is stored as its tiny reciprocal and
    // nothing is printed.
    runtime.send_float(instance.object(), 1, 1e300);
    EXPECT_EQ(instance.tank().decay_recip, 1e-300);
    EXPECT_TRUE(console().empty());
}

// ----------------------------------------------------------- assist, info

TEST_F(PlatetankTest, AssistCopiesTheTextWithItsZeroByteAndNothingMore) {
    struct Case {
        int32_t selector;
        int32_t index;
        const char *text;  // null: nothing written
    };
    const Case cases[] = {
        {1, 0, "(signal) input"},
        {1, 1, "(signal/float) reverb decay length in ms"},
        {2, 0, "(signal) left channel output"},
        {2, 1, "(signal) right channel output"},
        {1, 2, nullptr},
        {2, 2, nullptr},
        {1, -1, nullptr},
        {2, -1, nullptr},
        {0, 0, nullptr},
        {3, 0, nullptr},
        {-1, 1, nullptr},
        {1, INT32_MIN, nullptr},
    };
    Instance instance;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.selector << " " << c.index);
        char buffer[80];
        // A known fill shows which bytes assist wrote. 0x55 is positive whether char is signed or
        // not, so the comparison below works either way.
        std::memset(buffer, 0x55, sizeof buffer);
        runtime.assist(instance.object(), c.selector, c.index, buffer);
        // Counts the terminating zero. "(signal) input" has 14 characters, so 15 bytes are
        // compared and bytes 15 to 79 must still hold the fill. Where no text is expected, all 80
        // must.
        size_t written = c.text == nullptr ? 0 : std::strlen(c.text) + 1;
        if (c.text != nullptr) {
            EXPECT_EQ(std::memcmp(buffer, c.text, written), 0);
        }
        for (size_t k = written; k < sizeof buffer; ++k) ASSERT_EQ(buffer[k], 0x55) << "byte " << k;
    }
    // The longest text has 40 characters, so 41 bytes is the exact fit including its zero byte.
    char longest[41];
    runtime.assist(instance.object(), 1, 1, longest);
    EXPECT_EQ(longest[40], 0);
    EXPECT_EQ(std::strlen(longest), 40u);
    EXPECT_TRUE(console().empty());
}

TEST_F(PlatetankTest, GetinfoPrintsTheBanner) {
    Instance instance;
    runtime.getinfo(instance.object());
    ASSERT_EQ(console().size(), 2u);
    EXPECT_EQ(console()[0], (ConsoleLine{Channel::Post, "platetank~ object by Tavrin"}));
    EXPECT_EQ(console()[1].channel, Channel::Post);
    // rfind with position 0 is a prefix test; what follows the prefix is left open.
    EXPECT_EQ(console()[1].text.rfind("Last updated on ", 0), 0u);
}

// -------------------------------------------------------------------- dsp

TEST_F(PlatetankTest, DspTakesTheRateOfTheLeftOutletAndAddsTheRoutine) {
    Instance instance({500.0});
    runtime.calls().clear();
    // The two rates differ on purpose: 48000 at the left outlet must win over 22050 from the
    // setup.
    Driver dsp(instance, 64, 3, 22050.0f, 48000.0f);
    // Also shows that dsp neither allocates nor asks the host for its rate again. The six
    // arguments are the record, four vectors and the length; with the routine itself in front, the
    // list has seven entries.
    EXPECT_EQ(runtime.calls(), std::vector<std::string>{"dsp_add 6"});
    ASSERT_EQ(dsp.routines.size(), 1u);
    const std::vector<intptr_t> &list = dsp.routines[0].list;
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[1], (intptr_t)instance.object().record());
    EXPECT_EQ(list[2], (intptr_t)dsp.in.data());
    EXPECT_EQ(list[3], (intptr_t)dsp.decay.data());
    EXPECT_EQ(list[4], (intptr_t)dsp.left.data());
    EXPECT_EQ(list[5], (intptr_t)dsp.right.data());
    EXPECT_EQ(list[6], 64);

    const PlateTank &t = instance.tank();
    EXPECT_EQ(t.decay_connected, 3);  // the count as given, not 0 or 1
    EXPECT_EQ(t.sample_rate, 48000.0);
    EXPECT_EQ(t.ms_per_sample, 1.0 / (48000.0 * 0.001));
    EXPECT_EQ(t.decay_gain, expected_gain(48000.0, 500.0));
    EXPECT_EQ(t.mod_ap_a.lfo_rate, 1.13671f);
    EXPECT_EQ(t.mod_ap_b.lfo_rate, 1.11718f);
    // Steps through the 1024-entry sine table per sample: 1.13671 * 1024 / 48000 is about 0.02425.
    // The product is formed in double and narrowed to float once, which the bit comparison pins
    // down.
    EXPECT_EQ(bits(t.mod_ap_a.lfo_increment), bits((float)((double)1.13671f * 1024.0 / 48000.0)));
    EXPECT_EQ(bits(t.mod_ap_b.lfo_increment), bits((float)((double)1.11718f * 1024.0 / 48000.0)));

    // A second dsp call on the same instance replaces the rate and the connection count but keeps
    // the 500 ms decay. A length of 0 still adds the routine.
    Driver again(instance, 0, 0, 44100.0f);
    EXPECT_EQ(t.decay_connected, 0);
    EXPECT_EQ(t.decay_gain, expected_gain(44100.0, 500.0));
    EXPECT_EQ(again.routines.size(), 1u);
}

// ---------------------------------------------------------------- perform

TEST_F(PlatetankTest, SilenceGivesSilence) {
    Instance instance;
    auto out = run_object(instance.object(), {std::vector<float>(20000, 0.0f)});
    for (size_t i = 0; i < 20000; ++i) {
        // Comparing bits rather than values also rejects -0.0, which would equal 0.0 under ==.
        ASSERT_EQ(bits(out[0][i]), 0u) << i;
        ASSERT_EQ(bits(out[1][i]), 0u) << i;
    }
}

TEST_F(PlatetankTest, ImpulseReachesBothOutletsAfter4217Samples) {
    Instance instance({1000.0});
    const size_t n = 20000;
    auto out = run_object(instance.object(), {impulse(n)});
    for (size_t i = 0; i < 4217; ++i) {
        ASSERT_EQ(out[0][i], 0.0f) << i;
        ASSERT_EQ(out[1][i], 0.0f) << i;
    }

    // The impulse through the input chain and half B's modulated allpass at
    // the first sample (its delay line still empty), then 4217 samples of
    // delay_b1, the damping filter, the gain and tank_ap_b; nothing of half
    // A has arrived yet.
    auto f = [](double v) { return (float)v; };
    // Each step is computed in double and narrowed to float, as in the signal path, since the
    // result is compared bit for bit. An allpass with an empty ring passes its input scaled by its
    // gain: 0.75 twice, 0.625 twice, then -0.7 for the modulated one. That gives v = 0.2196 and db
    // = -0.1537.
    float v = 0.9995f;
    v = f((double)v * 0.75);
    v = f((double)v * 0.75);
    v = f((double)v * 0.625);
    v = f((double)v * 0.625);
    float db = f((double)-0.7f * (double)v);
    float pb = f((1.0 - (double)0.0005f) * (double)db);
    float g = f(expected_gain(44100.0, 1000.0));
    float lb = f((double)f((double)g * (double)pb) * 0.5);
    // Both outlets take db and lb with different weights. With db = -0.1537 and lb = -0.0326, left
    // is -0.1845 + 0.0196 = -0.1649 and right is 0.0922 + 0.0196 = 0.1118.
    float left = f(1.2 * (double)db - 0.6 * (double)lb);
    float right = f(-0.6 * (double)db - 0.6 * (double)lb);

    EXPECT_EQ(bits(out[0][4217]), bits(left));
    EXPECT_EQ(bits(out[1][4217]), bits(right));
    EXPECT_EQ(bits(out[0][4217]), 0xBE28DFA2u);  // -0.164915591
    EXPECT_EQ(bits(out[1][4217]), 0x3DE4F825u);  // 0.111801423
    EXPECT_NEAR(out[0][4217], -0.1649, 1e-4);
    EXPECT_NEAR(out[1][4217], 0.1118, 1e-4);

    // Later samples, with both halves, the LFOs and the feedback at work.
    // Half A's first arrival mirrors half B's: the two modulated
    // allpasses answered the first sample alike.
    EXPECT_EQ(bits(out[0][4453]), 0x3DE4F825u);
    EXPECT_EQ(bits(out[1][4453]), 0xBE28DFA2u);
    EXPECT_EQ(bits(out[0][10000]), 0x3C01F38Fu);
    EXPECT_EQ(bits(out[1][10000]), 0xBC50CB3Du);
    EXPECT_EQ(bits(out[0][19999]), 0x3AFCAF74u);
    EXPECT_EQ(bits(out[1][19999]), 0xB9F830ADu);
    EXPECT_EQ(instance.tank().decay_gain, expected_gain(44100.0, 1000.0));
}

TEST_F(PlatetankTest, OutputDoesNotDependOnTheVectorLength) {
    std::vector<float> in = noise(9000);
    std::vector<std::vector<float>> reference;
    // The first length fills the reference and the rest must match it exactly. This requires
    // everything that carries over between samples to be kept in the record between calls. The
    // 9000 samples reach well past 4453, so both halves are heard.
    for (int vector_length : {64, 1, 100, 4096}) {
        SCOPED_TRACE(vector_length);
        Instance instance;
        auto out = run_object(instance.object(), {in}, vector_length);
        if (reference.empty()) {
            reference = out;
        } else {
            EXPECT_TRUE(out == reference);
        }
    }
}

TEST_F(PlatetankTest, DisabledInstanceTouchesNothing) {
    Instance instance;
    Driver dsp(instance, 64, 1);
    // The vectors stay where the dsp call saw them: filled, never reassigned.
    dsp.in[0] = 1.0f;
    // 80 vectors of 64 are 5120 samples, enough for sound to come out of both halves, so the
    // instance being disabled holds real state.
    for (int k = 0; k < 80; ++k) {
        dsp.run();
        std::fill(dsp.in.begin(), dsp.in.end(), 0.25f);
    }
    std::fill(dsp.decay.begin(), dsp.decay.end(), 300.0f);
    // Marker values no silent output could be mistaken for: had the disabled routine written zeros
    // instead of returning early, the comparison would fail.
    std::fill(dsp.left.begin(), dsp.left.end(), 7.0f);
    std::fill(dsp.right.begin(), dsp.right.end(), -7.0f);
    const std::vector<float> in = dsp.in, decay = dsp.decay;
    const std::vector<unsigned char> before = state_of(instance.tank());
    instance.object().set_disabled(true);
    dsp.run();
    EXPECT_TRUE(state_of(instance.tank()) == before);
    EXPECT_EQ(dsp.left, std::vector<float>(64, 7.0f));
    EXPECT_EQ(dsp.right, std::vector<float>(64, -7.0f));
    EXPECT_EQ(dsp.in, in);
    EXPECT_EQ(dsp.decay, decay);
    instance.object().set_disabled(false);
    dsp.run();
    // After enabling, the same routine writes again without a new dsp call. This also shows that
    // the markers above survived because of the disabled flag.
    EXPECT_NE(dsp.left, std::vector<float>(64, 7.0f));
}

TEST_F(PlatetankTest, EmptyVectorKeepsTheFeedback) {
    Instance instance;
    {
        Driver dsp(instance, 64, 0);
        std::vector<float> x = noise(64);
        std::copy(x.begin(), x.end(), dsp.in.begin());
        // 12800 samples carry the noise round the tank, so both feedback values are nonzero.
        // Otherwise a routine that cleared them on an empty vector would go unnoticed.
        for (int k = 0; k < 200; ++k) dsp.run();
    }
    ASSERT_NE(instance.tank().feedback_a, 0.0f);
    ASSERT_NE(instance.tank().feedback_b, 0.0f);
    // Taken before the second dsp call, so that call is covered too. It must leave the record's
    // bytes as they were, which works because the rate and the decay count are the same as in the
    // first.
    const std::vector<unsigned char> before = state_of(instance.tank());
    Driver empty(instance, 0, 0);
    empty.left[0] = 3.0f;
    empty.run();  // fails when the list is not advanced by 7
    EXPECT_EQ(empty.left[0], 3.0f);
    EXPECT_TRUE(state_of(instance.tank()) == before);
}

// A signal at the decay inlet sets the gain of each sample, as the stored
// gain would for a vector of one sample.
TEST_F(PlatetankTest, DecaySignalSetsTheGainOfEachSample) {
    const size_t n = 12000;
    std::vector<float> in = noise(n);
    std::vector<float> decay(n);
    // The decay switches every 37 samples: 250 ms for 0 to 36, 3000 ms for 37 to 73, and so on. As
    // 37 does not divide 64, switches fall inside vectors, where a gain read once per vector would
    // give a wrong result.
    for (size_t i = 0; i < n; ++i) decay[i] = (i / 37) % 2 == 0 ? 250.0f : 3000.0f;

    Instance driven;
    auto out = run_object(driven.object(), {in, decay});
    // The signal acts on the samples alone; the stored gain is still that of the default decay
    // afterwards.
    EXPECT_EQ(driven.tank().decay_gain, expected_gain(44100.0, PLATETANK_DEFAULT_DECAY_MS));

    Instance stepped;
    // One sample per vector with the decay inlet unconnected, so the stored gain written before
    // each run applies to exactly that sample.
    Driver dsp(stepped, 1, 0);
    const double ms_per_sample = 1.0 / (44100.0 * 0.001);
    for (size_t i = 0; i < n; ++i) {
        // Grouped as (ms_per_sample * -16416) / decay, unlike expected_gain, which goes through
        // the reciprocal. The two can differ in the last bit, and the outputs below are compared
        // by bits.
        stepped.tank().decay_gain = pow(10.0, (ms_per_sample * -16416.0) / (double)decay[i]);
        dsp.in[0] = in[i];
        dsp.run();
        ASSERT_EQ(bits(out[0][i]), bits(dsp.left[0])) << i;
        ASSERT_EQ(bits(out[1][i]), bits(dsp.right[0])) << i;
    }
}

// A decay sample that is not greater than 0 keeps the gain of the sample
// before it, or the stored gain at the start of a vector.
TEST_F(PlatetankTest, DecaySignalNotAboveZeroKeepsTheGain) {
    const float bad[] = {
        0.0f, -0.0f, -1.0f, -1e30f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
    const size_t n = 12000;
    std::vector<float> in = noise(n);
    std::vector<float> steady(n, 500.0f);
    Instance reference;
    auto expected = run_object(reference.object(), {in, steady});

    for (float value : bad) {
        SCOPED_TRACE(value);
        std::vector<float> holey = steady;
        // Never the first sample of a 64-sample vector.
        for (size_t i = 1; i < n; i += 3) {
            // The first sample of a vector has no earlier one to hold from and would get the
            // stored default gain instead of that for 500 ms. Index 64 is such a case: the step of
            // 3 lands on it, and it is left at 500.
            if (i % 64 != 0) holey[i] = value;
        }
        Instance instance;
        auto out = run_object(instance.object(), {in, holey});
        EXPECT_TRUE(out == expected);

        // All samples bad: every vector runs on the stored gain.
        Instance all_bad, unconnected;
        // With no usable decay sample the result must equal that of an instance whose decay inlet
        // carries no signal. Both were created alike, so their stored gains agree.
        auto held = run_object(all_bad.object(), {in, std::vector<float>(n, value)});
        auto plain = run_object(unconnected.object(), {in});
        EXPECT_TRUE(held == plain);
    }
    // The gain does matter: a different decay gives a different tail.
    Instance other;
    // Guards against the comparisons above passing merely because the decay signal has no effect
    // on these 12000 samples.
    auto different = run_object(other.object(), {in, std::vector<float>(n, 2000.0f)});
    EXPECT_FALSE(different == expected);
}

}  // namespace
