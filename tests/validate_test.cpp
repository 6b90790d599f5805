// SPDX-License-Identifier: GPL-3.0-or-later
// msphost validate on the classes of classes.txt and on fixtures that each break
// one rule; and the reverb's handling of non-finite input.
#include <sys/prctl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "class_list.h"
#include "reverb/tank.h"
#include "tests/support.h"

namespace msp::test {
namespace {

bool starts_with(const std::string &text, const std::string &start) {
    return text.rfind(start, 0) == 0;
}

// Whether the kernel has syscall user dispatch (Linux 5.11 on x86-64),
// through which validate sees a perform routine's system calls.
bool kernel_dispatches_system_calls() {
#if defined(__x86_64__) && defined(PR_SET_SYSCALL_USER_DISPATCH)
    return prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_OFF, 0, 0, 0) == 0;
#else
    return false;
#endif
}

// The check lines of a validate run: everything between the heading and
// the closing count.
std::vector<std::string> check_lines(const std::vector<std::string> &lines) {
    if (lines.size() < 2) return {};
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
}

// The silence tail's cost is wall-clock time: under a loaded machine or a
// sanitizer it may miss its limit, which is no fault of the plug-in that
// a unit test could judge.
bool timing_only(const std::string &line) {
    return starts_with(line, "FAIL  silence tail: the tail costs ");
}

TEST(Validate, EveryListedClassPasses) {
    for (const class_list::ClassFacts &facts : class_list::CLASSES) {
        const std::string name = facts.name;
        CommandResult result = msphost(std::string("validate ") + name + " --seed 5");
        std::vector<std::string> lines = lines_of(result.out);
        ASSERT_GE(lines.size(), 3u) << name;
        EXPECT_EQ(lines.front(), std::string("validate ") + name + ": seed 5, repeat 1");
        std::vector<std::string> checks = check_lines(lines);
        size_t timed_out = 0;
        for (const std::string &line : checks) {
            if (timing_only(line)) {
                ++timed_out;
                continue;
            }
            EXPECT_TRUE(starts_with(line, "pass  ")) << name << ": " << line;
        }
        EXPECT_EQ(result.exit_code, timed_out == 0 ? 0 : 1) << name << ":\n" << result.out << result.err;
        EXPECT_EQ(lines.back(),
                  std::to_string(checks.size() - timed_out) + " passed, " + std::to_string(timed_out) + " failed")
            << name;
    }
}

TEST(Validate, ReverbRunsItsOwnChecksAndReportsTheTailCost) {
    CommandResult result = msphost("validate platetank~ --repeat 2");
    std::vector<std::string> lines = lines_of(result.out);
    bool tail = false, bad_input = false;
    for (const std::string &line : lines) {
        // Timing is reported, never judged here.
        if (line.find("silence tail: ") != std::string::npos) {
            tail = line.find("times the noise per sample (limit 1.2)") != std::string::npos;
        }
        if (starts_with(line, "pass  non-finite input: ")) bad_input = true;
    }
    EXPECT_TRUE(tail) << result.out;
    EXPECT_TRUE(bad_input) << result.out;
    EXPECT_NE(result.out.find("repeat 2"), std::string::npos);
}

TEST(Validate, CatchesEachBrokenFixtureWithWhatItDidWrong) {
    struct Case {
        const char *fixture;
        const char *line;  // the start of the failing check's line, then what it names
        const char *names;
    } cases[] = {
        {"badpointer~", "FAIL  vector lengths and sample rates: ",
         "badpointer~: perform routine returned its argument list advanced by 3 entries instead of 4"},
        {"pastend~", "FAIL  vector lengths and sample rates: ", "wrote past the end of outlet 0's vector"},
        {"wrongfree~", "FAIL  create/free cycles: ", "t_freebytes: block of 256 bytes freed with a size of 128"},
        {"overrun~", "FAIL  assist: ", "selector 1, index 0: wrote 8 bytes past the end mark of \"(signal) input\""},
        {"leaky~", "FAIL  create/free cycles: ", "the destructor left 1 block(s) unreturned (64 bytes)"},
        {"nocreate~", "FAIL  create: ", "nocreate~: could not create"},
        {"fpcreate~",
         "FAIL  create: ", "the host caught: fpcreate~: the constructor left the floating-point control changed: "},
        {"fpperform~", "FAIL  vector lengths and sample rates: ",
         "the host caught: fpperform~: the perform routine left the floating-point control changed: "},
        {"allocperform~", "FAIL  vector lengths and sample rates: ",
         "the perform routine called the C library's allocator (malloc, calloc, realloc or free) 2 time(s) in one "
         "vector"},
        {"sleepperform~", "FAIL  vector lengths and sample rates: ",
         "the perform routine made 1 system call(s) in one vector (the first: number "},
        // Stopped at its first write where system calls are seen, else
        // killed once past 64 KiB.
        {"chatty~", "FAIL  vector lengths and sample rates: ", "65536 bytes to"},
        {"detach~", "FAIL  main: ", "detach~.so: the child process left 1 process running when it ended (killed)"},
    };
    for (const Case &c : cases) {
        // System calls are seen where the kernel can stop them for msphost.
        if (std::string(c.fixture) == "sleepperform~" && !kernel_dispatches_system_calls()) continue;
        CommandResult result = msphost("validate " + fixture_path(c.fixture));
        EXPECT_EQ(result.exit_code, 1) << c.fixture << ":\n" << result.out;
        bool caught = false;
        for (const std::string &line : lines_of(result.out)) {
            if (starts_with(line, c.line) && line.find(c.names) != std::string::npos) caught = true;
        }
        EXPECT_TRUE(caught) << c.fixture << ": no line '" << c.line << "..." << c.names << "' in\n" << result.out;
        std::vector<std::string> lines = lines_of(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(" passed, "), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().find(" passed, 0 failed"), std::string::npos) << lines.back();
    }
}

// What the hostile fixtures above leave or write: the floating-point
// control named as it changed, the plug-in's own output kept apart from
// the verdict (cut short, escaped, below the check it broke), and no
// process of the plug-in's left running.
TEST(Validate, NamesTheControlChangedKeepsTheOutputApartAndEndsWhatWasLeftRunning) {
#if defined(__x86_64__)
    CommandResult fp = msphost("validate " + fixture_path("fpperform~"));
    EXPECT_NE(fp.out.find("the perform routine left the floating-point control changed: MXCSR 0x1f80 became 0x7f80 "
                          "(rounding), the x87 control word 0x037f became 0x0f7f (rounding)\n"),
              std::string::npos)
        << fp.out;
    CommandResult flush = msphost("validate " + fixture_path("fpcreate~"));
    EXPECT_NE(flush.out.find("the constructor left the floating-point control changed: MXCSR 0x1f80 became 0x9fc0 "
                             "(flush-to-zero, denormals-are-zero)\n"),
              std::string::npos)
        << flush.out;
#endif
    CommandResult chatty = msphost("validate " + fixture_path("chatty~"));
    EXPECT_EQ(chatty.exit_code, 1);
    std::vector<std::string> lines = lines_of(chatty.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "4 passed, 5 failed");
    // Each check that ran the routine shows what it wrote, 2048 bytes of it.
    EXPECT_LT(chatty.out.size(), 6u * 3000u);
    EXPECT_NE(chatty.out.find("      | " + std::string(2048, 'y') + "\n      | ... ("), std::string::npos);

    // The command's own words find the process it leaves: the table test
    // above validates the same fixture, perhaps at the same time, with no
    // --seed, and what its run leaves lives until that run ends it.
    const std::string path = fixture_path("detach~");
    const std::string command = "validate " + path + " --seed 7";
    CommandResult detached = msphost(command);
    EXPECT_EQ(detached.exit_code, 1);
    EXPECT_EQ(detached.out.substr(detached.out.find('\n') + 1),
              "FAIL  main: " + path +
                  ": the child process left 1 process running when it ended (killed)\n"
                  "0 passed, 1 failed\n");
    // The detached process is gone.
    EXPECT_EQ(detached_processes_naming(command), 0u);
}

// Fixtures that end or hold the process running them: each step that runs
// their code fails by how its child ended, the rest still run, and the
// validator itself ends with exit code 1 and its closing count, with
// --strict as without.
TEST(Validate, CatchesFixturesThatEndOrHangTheProcessByName) {
    const struct Case {
        const char *fixture;
        const char *line;   // a failing line as printed
        const char *count;  // the closing count
    } cases[] = {
        {"exitperform~",
         "FAIL  vector lengths and sample rates: the child process exited with status 0 before its report",
         "4 passed, 5 failed"},
        {"exitcreate~", "FAIL  create: exitcreate~: the child process exited with status 0 before its report",
         "0 passed, 1 failed"},
        {"hangperform~",
         "FAIL  vector lengths and sample rates: the child process was still running after 0.3 s (the time limit) and "
         "was killed",
         "4 passed, 5 failed"},
    };
    for (const Case &c : cases) {
        for (const char *strict : {"", " --strict"}) {
            CommandResult result = msphost("validate " + fixture_path(c.fixture) + " --timeout 0.3" + strict);
            EXPECT_EQ(result.exit_code, 1) << c.fixture << strict << ":\n" << result.out;
            std::vector<std::string> lines = lines_of(result.out);
            ASSERT_FALSE(lines.empty()) << c.fixture;
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.fixture << strict << ":\n"
                                                                                  << result.out;
            EXPECT_EQ(lines.back(), c.count) << c.fixture << strict;
        }
    }
    // A main that crashes: the file named, and how its child ended.
    const std::string path = fixture_path("crashmain~");
    CommandResult crashed = msphost("validate " + path);
    EXPECT_EQ(crashed.exit_code, 1);
    EXPECT_EQ(crashed.out, "validate " + path + ": seed 1, repeat 1\nFAIL  main: " + path +
                               ": the child process was killed by signal 11 (Segmentation fault) before its report\n"
                               "0 passed, 1 failed\n");
    EXPECT_EQ(crashed.err, "msphost: " + path +
                               ": the child process was killed by signal 11 (Segmentation fault) before its report\n");
}

// list and info with every test-only plug-in in the path, the crashing main
// among them: each file that fails is reported on stderr with how it
// ended, and every other one is listed.
TEST(Validate, ListAndInfoSurviveACrashingMain) {
    setenv("MSPHOST_PATH", MSP_TEST_PLUGIN_DIR, 1);
    CommandResult list = msphost("list");
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.err.find("msphost: " + fixture_path("crashmain~") +
                            ": the child process was killed by signal 11 (Segmentation fault) before its report\n"),
              std::string::npos)
        << list.err;
    EXPECT_NE(list.err.find("msphost: " + fixture_path("exitcreate~") +
                            ": the child process exited with status 0 before its report\n"),
              std::string::npos)
        << list.err;
    for (const char *listed :
         {"doubler~       1 signal inlet, 1 outlet  ", "platetank~     2 signal inlets, 2 outlets  ",
          "hangperform~   1 signal inlet, 1 outlet  "}) {
        EXPECT_NE(list.out.find(listed), std::string::npos) << listed << " in\n" << list.out;
    }
    EXPECT_EQ(list.out.find("crashmain~"), std::string::npos);
    CommandResult info = msphost("info crashmain~");
    EXPECT_EQ(info.exit_code, 1);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, "msphost: " + fixture_path("crashmain~") +
                            ": the child process was killed by signal 11 (Segmentation fault) before its report\n");
    CommandResult reverb = msphost("info platetank-baseline~");
    EXPECT_EQ(reverb.exit_code, 0) << reverb.err;
    EXPECT_NE(
        reverb.out.find("inlet 1: (signal/float) reverb decay length in ms\noutlet 0: (signal) left channel output\n"),
        std::string::npos)
        << reverb.out;
    unsetenv("MSPHOST_PATH");
}

TEST(Validate, WellBehavedFixturesPassAndStrictCountsWhatCouldNotBeChecked) {
    for (const char *fixture : {"doubler~", "inplace~"}) {
        CommandResult lenient = msphost("validate " + fixture_path(fixture));
        EXPECT_EQ(lenient.exit_code, 0) << fixture << ":\n" << lenient.out;
        // No plain routine exists for a test-only class: said, not failed.
        EXPECT_NE(lenient.out.find("warn  vector lengths and sample rates: no plain routine known for"),
                  std::string::npos)
            << lenient.out;
        CommandResult strict = msphost("validate " + fixture_path(fixture) + " --strict");
        EXPECT_EQ(strict.exit_code, 1) << fixture << ":\n" << strict.out;
        EXPECT_NE(strict.out.find("FAIL  vector lengths and sample rates: no plain routine known for"),
                  std::string::npos)
            << strict.out;
    }
    // Only the class that allows in-place work is run with shared vectors.
    EXPECT_NE(msphost("validate " + fixture_path("inplace~")).out.find("pass  aliasing: each of 1 outlet/inlet pairs"),
              std::string::npos);
    EXPECT_NE(msphost("validate " + fixture_path("doubler~")).out.find("pass  aliasing: not claimed"),
              std::string::npos);
}

TEST(Validate, UsageErrors) {
    struct Case {
        const char *arguments;
        const char *message;
    } cases[] = {
        {"validate platetank~ --repeat 0", "--repeat: must be from 1 to 1000"},
        {"validate nosuchclass~", "nosuchclass~"},
        {"validate platetank~ --timeout 0", "--timeout: must be a number of seconds greater than 0 and at most 86400"},
        {"validate platetank~ --timeout -1", "--timeout: must be a number of seconds greater than 0 and at most 86400"},
        {"validate platetank~ --timeout nan",
         "--timeout: must be a number of seconds greater than 0 and at most 86400"},
        {"validate platetank~ --timeout 86401",
         "--timeout: must be a number of seconds greater than 0 and at most 86400"},
        {"validate platetank~ --timeout soon", "--timeout"},
        {"validate", "CLASS is required"},
    };
    for (const Case &c : cases) {
        CommandResult result = msphost(c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.arguments << ": " << result.err;
    }
}

TEST(PlatetankInput, FiniteSamplesEnterUnchangedAndNonFiniteOnesAsZero) {
    const float finite[] = {0.0f, -0.0f, 1.0f, -0.5f, FLT_TRUE_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX, 1e6f};
    for (float x : finite) EXPECT_EQ(bits(plate_input_sample(x)), bits(x)) << x;
    for (float x : {NAN, -NAN, INFINITY, -INFINITY}) EXPECT_EQ(bits(plate_input_sample(x)), bits(0.0f)) << x;
}

class PlatetankBadInput : public RuntimeTest {};

// A NaN in the middle of noise: the output stays finite, and once the tank
// has died away into exact zeros, more noise gives what an instance that
// never saw the NaN gives, to the bit.
TEST_F(PlatetankBadInput, OneNaNSampleLeavesNoTrace) {
    const size_t rate = 44100;
    const size_t burst = rate, silence = 12 * rate;
    std::vector<float> clean(2 * burst + silence, 0.0f);
    uint32_t state = 12345;
    for (size_t i = 0; i < clean.size(); ++i) {
        if (i >= burst && i < burst + silence) continue;
        state = state * 1664525u + 1013904223u;
        clean[i] = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    for (float bad : {NAN, -INFINITY}) {
        std::vector<float> poisoned = clean;
        poisoned[burst / 2] = bad;
        PluginClass &plugin = load("platetank~");
        // A short decay: the tank dies away within the silence, as fast as
        // its allpasses let it (their own gain of 0.5 holds it to about
        // 100 dB a second).
        Object &with = runtime.create(plugin, {100.0});
        Object &without = runtime.create(plugin, {100.0});
        auto got = run_object(with, {poisoned});
        auto expected = run_object(without, {clean});
        for (size_t k = 0; k < 2; ++k) {
            for (size_t i = 0; i < got[k].size(); ++i)
                ASSERT_TRUE(std::isfinite(got[k][i])) << bad << " outlet " << k << " sample " << i;
            for (size_t i = burst + silence - rate; i < burst + silence; ++i) {
                ASSERT_EQ(bits(got[k][i]), 0u) << "the tank has not died away into zeros: sample " << i;
            }
            for (size_t i = burst + silence; i < got[k].size(); ++i) {
                ASSERT_EQ(bits(got[k][i]), bits(expected[k][i])) << bad << " outlet " << k << " sample " << i;
            }
        }
        // And before the silence the NaN did make a difference: the test sees it.
        bool differs = false;
        for (size_t i = burst / 2; i < burst; ++i) differs = differs || bits(got[0][i]) != bits(expected[0][i]);
        EXPECT_TRUE(differs);
        runtime.destroy(with);
        runtime.destroy(without);
    }
}

// Finite samples at the top of the float range overflow inside the tank;
// what overflowed is dropped, so the output after the burst is finite
// (before, all but a few thousand of these rows were NaN for good).
TEST(PlatetankOverflow, FiniteOutputAfterABurstOfTheLargestSamples) {
    std::string input;
    for (int i = 0; i < 2000; ++i) input += i % 2 == 0 ? "3.4e38\n" : "-3.4e38\n";
    for (int i = 0; i < 20000; ++i) input += "0\n";
    CommandResult result = msphost("run platetank~", input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> rows = lines_of(result.out);
    ASSERT_EQ(rows.size(), 22000u);
    size_t non_finite = 0, loud = 0;
    for (const std::string &row : rows) {
        std::istringstream values(row);
        std::string left, right;
        values >> left >> right;
        for (const std::string &value : {left, right}) {
            double x = std::strtod(value.c_str(), nullptr);
            non_finite += std::isfinite(x) ? 0 : 1;
            loud += std::fabs(x) > 1e30 ? 1 : 0;
        }
    }
    EXPECT_EQ(non_finite, 0u);
    // The tank still rings with what it took in without overflowing.
    EXPECT_GT(loud, 1000u);
}

}  // namespace
}  // namespace msp::test
