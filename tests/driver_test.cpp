// SPDX-License-Identifier: GPL-3.0-or-later
// The driver of one instance on vectors it owns, shown with test-only
// plug-ins: what each storage hands over, and what run() catches.
#include <cstring>

#include "runtime/driver.h"
#include "tests/support.h"

namespace msp::test {
namespace {

using DriverTest = RuntimeTest;

// Gives the text of the Error that run() throws, so a test can compare the whole message, or a
// fixed text when it throws none. Only run() is inside the try, so an Error from dsp() still fails
// the test by itself.
std::string error_of(InstanceDriver &driver) {
    try {
        driver.run();
    } catch (const Error &failure) {
        return failure.what();
    }
    return "(no error)";
}

// In place of the doubler's routine (in, out, n): asks the host for the
// sample rate, which a perform routine must not do.
intptr_t *asks_the_host(intptr_t *args) {
    sys_getsr();
    // Entry 0 of the list is the routine itself, then in, out and n, so args + 4 is the correct
    // return. The host call is then the one thing run() can object to.
    return args + 4;
}

TEST_F(DriverTest, GuardedVectorsCatchAWritePastTheEnd) {
    Object &pastend = runtime.create(load_fixture("pastend~"));
    {
        // The inner block ends the driver before destroy() frees the object it refers to.
        InstanceDriver driver(pastend);
        DspSetup setup;
        setup.length = 4;
        driver.dsp(setup);
        // The offset counts from the end of the vector: +0 is index 4, the first sample after
        // indices 0 to 3.
        EXPECT_EQ(error_of(driver), "the perform routine wrote past the end of outlet 0's vector of 4 samples (at +0)");
    }
    runtime.destroy(pastend);
}

TEST_F(DriverTest, GuardedVectorsOfAWellBehavedClassStayIntact) {
    Object &doubler = runtime.create(load_fixture("doubler~"));
    {
        InstanceDriver driver(doubler);
        DspSetup setup;
        setup.length = 3;
        setup.sample_rate = 48000.0f;
        const std::vector<PerformCall> &calls = driver.dsp(setup);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].list[1], reinterpret_cast<intptr_t>(driver.in(0)));
        EXPECT_EQ(calls[0].list[2], reinterpret_cast<intptr_t>(driver.out(0)));
        EXPECT_EQ(runtime.sample_rate(), 48000.0f);
        // Compared as bits because -0.0f == 0.0f would pass as a float comparison, while its bits
        // are 0x80000000.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(driver.out(0)[i]), 0u) << "a new vector holds zeros";
        const float in[] = {1.5f, -2.0f, 0.25f};
        std::memcpy(driver.in(0), in, sizeof in);
        EXPECT_EQ(error_of(driver), "(no error)");
        EXPECT_EQ(driver.damaged_guard(), "");
        EXPECT_EQ(driver.out(0)[0], 3.0f);
        EXPECT_EQ(driver.out(0)[1], -4.0f);
        EXPECT_EQ(driver.out(0)[2], 0.5f);
        // The guard just before the inlet's vector, damaged by hand.
        driver.in(0)[-1] = 0.0f;
        // No run is needed to find the damage: damaged_guard() looks when asked. Before the start,
        // the offset counts from the first sample, so index -1 reads as -1.
        EXPECT_EQ(driver.damaged_guard(), "wrote before the start of inlet 0's vector of 3 samples (at -1)");
    }
    runtime.destroy(doubler);
}

TEST_F(DriverTest, WatchedRunsCatchAHostCallFromTheSubstitute) {
    Object &doubler = runtime.create(load_fixture("doubler~"));
    {
        InstanceDriver driver(doubler, VectorStorage::Exact);
        DspSetup setup;
        setup.length = 2;
        setup.substitute = asks_the_host;
        const std::vector<PerformCall> &calls = driver.dsp(setup);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].list[0], reinterpret_cast<intptr_t>(asks_the_host));
        EXPECT_EQ(error_of(driver), "(no error)") << "host calls are not watched by default";
        // Watching takes effect on the next run, with no new dsp() call.
        driver.watch_host_calls(true);
        EXPECT_EQ(error_of(driver), "the perform routine called the host (sys_getsr)");
        // Neither the unwatched nor the caught sys_getsr leaves an entry in the runtime's call
        // record.
        EXPECT_TRUE(runtime.calls().empty());
    }
    runtime.destroy(doubler);
}

TEST_F(DriverTest, AWrongPerformPointerIsAnError) {
    Object &bad = runtime.create(load_fixture("badpointer~"));
    {
        InstanceDriver driver(bad, VectorStorage::Exact);
        DspSetup setup;
        setup.length = 4;
        driver.dsp(setup);
        EXPECT_EQ(error_of(driver),
                  "badpointer~: perform routine returned its argument list advanced by 3 entries instead of 4");
    }
    runtime.destroy(bad);
}

TEST_F(DriverTest, AnAliasedOutletIsHandedTheInletsVector) {
    Object &doubler = runtime.create(load_fixture("doubler~"));
    {
        InstanceDriver driver(doubler, VectorStorage::Exact);
        DspSetup setup;
        setup.length = 5;
        // One entry per signal, inlets before outlets: here the inlet has count 0 and the outlet
        // 1. rates follows the same order.
        setup.counts = {0, 1};
        // One entry per outlet, holding the index of the inlet whose vector it is handed; -1 would
        // leave it its own.
        setup.alias = {0};
        setup.rates = {0.0f, 96000.0f};
        const std::vector<PerformCall> &calls = driver.dsp(setup);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].list[1], reinterpret_cast<intptr_t>(driver.in(0)));
        EXPECT_EQ(calls[0].list[2], reinterpret_cast<intptr_t>(driver.in(0))) << "the outlet on the inlet's vector";
        EXPECT_EQ(driver.out(0), driver.in(0));
        // signal() counts inlets first, so 1 is outlet 0. It gives the outlet's own vector, where
        // out(0) gives the one handed to the routine.
        EXPECT_NE(driver.signal(1), driver.in(0)) << "the outlet keeps a vector of its own";
        EXPECT_EQ(runtime.sample_rate(), 44100.0f) << "the runtime's rate is the setup's, not a signal's";
    }
    runtime.destroy(doubler);
}

TEST_F(DriverTest, FixedVectorsStayPutAcrossDspCalls) {
    Object &doubler = runtime.create(load_fixture("doubler~"));
    {
        InstanceDriver driver(doubler, VectorStorage::Fixed, 6, 7.0f);
        // Taken before the first dsp() call: fixed vectors exist from construction, here 6 samples
        // each filled with 7.
        const float *in = driver.in(0);
        DspSetup setup;
        setup.length = 6;
        driver.dsp(setup);
        setup.length = 2;
        driver.dsp(setup);
        EXPECT_EQ(driver.in(0), in);
        EXPECT_EQ(driver.fixed(1), std::vector<float>(6, 7.0f)) << "a dsp call leaves fixed vectors as they are";
        driver.run();
        // The last dsp() call set a length of 2, so only the first two samples are doubled, 7 to
        // 14; the other four keep the fill value.
        EXPECT_EQ(driver.fixed(1), (std::vector<float>{14.0f, 14.0f, 7.0f, 7.0f, 7.0f, 7.0f}));
        // One more than the 6 samples the fixed vectors hold; since they cannot move or grow,
        // dsp() must refuse it.
        setup.length = 7;
        EXPECT_THROW(driver.dsp(setup), Error);
    }
    runtime.destroy(doubler);
}

}  // namespace
}  // namespace msp::test
