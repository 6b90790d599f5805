// SPDX-License-Identifier: GPL-3.0-or-later
// msphost list, info and run, as a user runs them.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "class_list.h"
#include "reverb/console_lines.h"
#include "tests/support.h"

namespace msp::test {
namespace {

// Gives one row more than its argument, since the leading 1 comes on top of the zeros: impulse(3)
// is the four rows 1, 0, 0, 0. The tests that count or index output rows rely on this.
std::string impulse(size_t zeros) {
    std::string rows = "1\n";
    for (size_t i = 0; i < zeros; ++i) rows += "0\n";
    return rows;
}

// A line per class of classes.txt, by name, with the counts of its row:
// "binlevel~      2 signal inlets, 1 outlet ...".
TEST(Msphost, ListShowsEveryPlugin) {
    CommandResult result = msphost("list");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> expected;
    for (const class_list::ClassFacts &facts : class_list::CLASSES) {
        // The blank that ends the format is part of the check: without it, "1 outlet" would also
        // match a line that says "1 outlets". The name is padded to 14 characters, so the 9 of
        // binlevel~ are followed by 5 blanks of padding and the one of the format.
        char line[96];
        std::snprintf(line, sizeof line, "%-14s %d signal inlets, %d outlet%s ", facts.name, facts.inlets,
                      facts.outlets, facts.outlets == 1 ? "" : "s");
        expected.push_back(line);
    }
    // The table may be in any order, but the program's lines are compared as they come, so list
    // has to print them sorted.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> lines = lines_of(result.out);
    // Stops the test on a mismatch, because the loop below uses one index for both vectors.
    ASSERT_EQ(lines.size(), expected.size()) << result.out;
    // With position 0, rfind can match only at the start of the line, so this is a prefix test and
    // the rest of the line stays free.
    for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k].rfind(expected[k], 0), 0u) << lines[k];
}

TEST(Msphost, InfoShowsTheBannerAndEveryAssistText) {
    CommandResult result = msphost("info platetank~");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0], "platetank~ object by Tavrin");
    // Only the fixed words are compared, so a new date in the banner does not break the test.
    EXPECT_EQ(lines[1].rfind("Last updated on ", 0), 0u);
    EXPECT_EQ(lines[2], "inlet 0: (signal) input");
    EXPECT_EQ(lines[3], "inlet 1: (signal/float) reverb decay length in ms");
    EXPECT_EQ(lines[4], "outlet 0: (signal) left channel output");
    EXPECT_EQ(lines[5], "outlet 1: (signal) right channel output");
    for (const class_list::ClassFacts &facts : class_list::CLASSES) {
        const std::string name = facts.name;
        CommandResult other = msphost("info " + name);
        EXPECT_EQ(other.exit_code, 0) << name << ": " << other.err;
        // An empty output makes at(0) throw, which fails the test, where [0] would be undefined
        // behaviour.
        EXPECT_EQ(lines_of(other.out).at(0), name + " object by Tavrin");
    }
}

// The expected numbers can be worked out by hand. binlevel~ of 6 and 8 is 20 * log10(sqrt(36 +
// 64)) = 20, and nan or zero parts give the floor of -76. ztimes~ is (1 + 2i)(3 + 4i) = (3 - 8) +
// (4 + 6)i. zratio~ is (1 + 2i) / 2 = 0.5 + 1i, with zeros for a zero divisor. zrecip~ of 1 + 1i
// is (1 - 1i) / 2, and levelrect~ turns level 20 at angle 0 into 10 and 0.
TEST(Msphost, RunGivesEachClassItsNumbers) {
    // In the framelevel~ case the first row sets the reference to 2, so 20 reads 20 * log10(20 /
    // 2) = 20 and 2 reads 0. The fifth row opens the second vector and still reads 20 against that
    // 2. With --extra 2, one input row gives three output rows.
    struct Case {
        const char *arguments;
        const char *input;
        // Compared as text, so the sign of -0 and the nine significant digits of a float count:
        // 0.333333343 is the float nearest to 1/3.
        const char *output;
    } cases[] = {
        {"run binlevel~", "6 8\n", "20\n"},
        {"run binlevel~", "nan 0\ninf 0\n-0 0\n", "-76\ninf\n-76\n"},
        {"run ztimes~", "1 2 3 4\n", "-5 10\n"},
        {"run ztimes~", "1,2,3,4\n", "-5 10\n"},
        {"run zratio~", "1 2 2 0\n1 2 0 0\n", "0.5 1\n0 0\n"},
        {"run zrecip~", "3 0\n", "0.333333343 -0\n"},
        {"run zrecip~", "1 1\n", "0.5 -0.5\n"},
        {"run levelrect~", "20 0\n", "10 0\n"},
        // The reference of a frame carries into the next vector of four.
        {"run framelevel~ --vector 4", "2 0 0\n20 0 1\n20 0 1\n20 0 1\n20 0 1\n2 0 1\n20 0 1\n20 0 1\n",
         "0\n20\n20\n20\n20\n0\n20\n20\n"},
        {"run ztimes~ --extra 2", "1 2 3 4\n", "-5 10\n0 0\n0 0\n"},
        {"run zrecip~", "", ""},
    };
    for (const Case &c : cases) {
        CommandResult result = msphost(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, 0) << c.arguments << ": " << result.err;
        EXPECT_EQ(result.out, c.output) << c.arguments << " with " << c.input;
    }
}

TEST(Msphost, RunPrintsTheReverbsImpulseResponse) {
    CommandResult result = msphost("run platetank~ 1000", impulse(5000));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> rows = lines_of(result.out);
    ASSERT_EQ(rows.size(), 5001u);
    // The response starts at row 4217, and every row before it must be exactly zero. ASSERT ends
    // the test at the first wrong row, where EXPECT could report thousands.
    for (size_t i = 0; i < 4217; ++i) ASSERT_EQ(rows[i], "0 0") << "sample " << i;
    EXPECT_EQ(rows[4217], "-0.164915591 0.111801423");
    EXPECT_EQ(result.err, "");
}

// impulse(9000) is 9001 rows, which neither 7, 100 nor 4096 divides, so a last vector that is only
// partly filled is covered too: 9001 = 2 * 4096 + 809.
TEST(Msphost, RunAtOtherVectorLengthsGivesTheSameSamples) {
    std::string expected = msphost("run platetank~ 250", impulse(9000)).out;
    for (const char *vector : {"1", "7", "100", "4096"}) {
        EXPECT_EQ(msphost(std::string("run platetank~ 250 --vector ") + vector, impulse(9000)).out, expected)
            << "vector " << vector;
    }
}

TEST(Msphost, RunShowsTheConsoleLinesOfSentNumbers) {
    CommandResult left = msphost("run platetank~ --send 'float 0 -3'");
    EXPECT_EQ(left.exit_code, 0);
    EXPECT_EQ(left.err, console_text(PLATETANK_FLOAT_AT_LEFT_INLET, "platetank~") + "\n");
    // The lines must appear in the order of the --send options, and here both carry the "error: "
    // prefix that the float at the left inlet does not.
    CommandResult zero = msphost("run platetank~ --send 'int 1 0' --send 'int 0 5'");
    EXPECT_EQ(zero.err, "error: " + console_text(PLATETANK_DECAY_NOT_POSITIVE, "platetank~") +
                            "\nerror: " + console_text(PLATETANK_INT_AT_LEFT_INLET, "platetank~") + "\n");
}

TEST(Msphost, ADecaySentBeforeProcessingTakesEffect) {
    std::string sent = msphost("run platetank~ --send 'float 1 250'", impulse(9000)).out;
    EXPECT_EQ(sent, msphost("run platetank~ 250", impulse(9000)).out);
    // Shows that the decay matters within these 9001 rows; otherwise the equality above would hold
    // even if the sent number were ignored.
    EXPECT_NE(sent, msphost("run platetank~ 1000", impulse(9000)).out);
}

TEST(Msphost, DisabledInstanceLeavesItsOutletsAlone) {
    CommandResult result = msphost("run platetank~ --disable", impulse(3));
    EXPECT_EQ(result.out, "0 0\n0 0\n0 0\n0 0\n");
}

TEST(Msphost, BadInputIsAUsageErrorAndPrintsNothing) {
    struct Case {
        const char *arguments;
        const char *input;
        const char *message;
    } cases[] = {
        {"run binlevel~", "1 2\n3 x\n", "msphost: stdin line 2: 'x' is not a number\n"},
        {"run binlevel~", "1 2\n\n3\n", "msphost: stdin line 3: 1 columns, but line 1 has 2\n"},
        {"run binlevel~", "1 2 3\n", "msphost: stdin line 1: 3 columns, but binlevel~ has 2 signal inlets\n"},
        {"run nosuch~", "",
         "msphost: nosuch~: unknown class (no nosuch~.so in MSPHOST_PATH or the plug-in "
         "folder; 'msphost list' shows what there is)\n"},
        {"run binlevel~ 5", "", "msphost: binlevel~ takes 0 creation argument(s), 1 given\n"},
        {"run platetank~ abc", "", "msphost: creation argument 'abc' is not a number\n"},
        {"run binlevel~ --vector 0", "", "msphost: --vector 0: must be from 1 to 65536\n"},
        {"run binlevel~ --sr -1", "", "msphost: --sr -1: must be a sample rate from 1000 to 768000 Hz\n"},
        {"run platetank~ --send 'float 1'", "", "msphost: --send 'float 1': expected 'float|int INLET VALUE'\n"},
        {"run platetank~ --send 'int 1 2.5'", "", "msphost: --send 'int 1 2.5': '2.5' is not an int\n"},
        {"run platetank~ --send 'float 1 2@3'", "",
         "msphost: --send 'float 1 2@3': a time (@SECONDS) is not taken here\n"},
    };
    for (const Case &c : cases) {
        CommandResult result = msphost(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        // The first case has a good row before the bad one, so nothing may be printed until the
        // whole input has been read and checked.
        EXPECT_EQ(result.out, "") << c.arguments;
        EXPECT_EQ(result.err, c.message) << c.arguments;
    }
}

TEST(Msphost, PluginFailuresExitWithOne) {
    CommandResult result = msphost("run " + fixture_path("nomain~"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "msphost: " + fixture_path("nomain~") + ": no 'main' entry: not a plug-in\n");
    CommandResult bad = msphost("run " + fixture_path("badpointer~"), "1\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("perform routine returned its argument list advanced by 3 entries instead of 4"),
              std::string::npos)
        << bad.err;
}

// A plug-in's text reaches the terminal escaped, as msphost's own lines
// about its input do: info's banner and assist texts, and the console
// lines from its constructor on, which run shows on stderr.
TEST(Msphost, PrintsAPluginsTextEscapedAndItsConstructorsLines) {
    const std::string path = fixture_path("escapes~");
    CommandResult info = msphost("info " + path);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    // The doubled backslashes stand for one printed backslash: the output must hold the four
    // characters \x1b, not the escape byte itself.
    EXPECT_EQ(info.out,
              "escapes~ \\x1b[31mred\\x1b[0m banner\n"
              "inlet 0: (signal) input\n"
              "outlet 0: (signal) twice\\x1b[1A\\x1b[2K the input\n");
    CommandResult run = msphost("run " + path, "1\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "2\n");
    EXPECT_EQ(run.err, "made \\x1b[2K\\x0dhere\nerror: title \\x1b]0;owned\\x07 changed\n");
}

TEST(Msphost, FindsPluginsThroughMsphostPath) {
    // Without MSPHOST_PATH the plug-in must not be found, or the run below would prove nothing
    // about the variable.
    CommandResult result = msphost("info doubler~");
    EXPECT_EQ(result.exit_code, 2) << "test-only plug-ins are not in the plug-in folder";
    CommandResult found = msphost("run doubler~", "1.5\n");
    EXPECT_EQ(found.exit_code, 2);
    // The folder that does not exist comes first, so the search has to go on to the next entry.
    std::string path = std::string("MSPHOST_PATH=/nonexistent:") + MSP_TEST_PLUGIN_DIR + " ";
    // The here-string <<< belongs to bash, while std::system uses sh, hence the bash -c below. The
    // command ends up inside single quotes there, so the folder paths may hold neither quotes nor
    // blanks.
    std::string command = path + MSP_BIN_DIR + "/msphost run doubler~ <<< 1.5";
    // The pipeline's status is that of grep, which wants a whole line equal to 3, twice 1.5.
    EXPECT_EQ(std::system(("bash -c '" + command + " | grep -qx 3'").c_str()), 0);
}

// dlopen would take a name without a slash from LD_LIBRARY_PATH; a bare
// NAME.so is the file of that name in the current folder.
TEST(Msphost, ABareFileNameIsTheFileInTheCurrentFolder) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that go on at the same time out of each other's folders.
    const fs::path base = fs::temp_directory_path() / ("msphost-bare-" + std::to_string(getpid()));
    fs::create_directories(base / "here");
    fs::create_directories(base / "elsewhere");
    fs::copy_file(plugin_path("binlevel~"), base / "here" / "probe~.so", fs::copy_options::overwrite_existing);
    // Both copies share one file name, so only the output tells which was loaded: 6 and 8 give 20
    // from binlevel~.
    fs::copy_file(plugin_path("ztimes~"), base / "elsewhere" / "probe~.so", fs::copy_options::overwrite_existing);
    const std::string command = "cd '" + (base / "here").string() + "' && echo '6 8' | LD_LIBRARY_PATH='" +
                                (base / "elsewhere").string() + "' '" + MSP_BIN_DIR + "/msphost' run probe~.so";
    // EXPECT rather than ASSERT, so that the folders are removed after a failure as well.
    EXPECT_EQ(command_output(command), "20\n") << "binlevel~ of the current folder, not ztimes~ of the library path";
    fs::remove_all(base);
}

TEST(Msphost, EverySubcommandHasHelp) {
    for (const char *command : {"--help", "list --help", "info --help", "run --help"}) {
        CommandResult result = msphost(command);
        EXPECT_EQ(result.exit_code, 0) << command;
        EXPECT_NE(result.out.find("Usage"), std::string::npos) << command;
    }
    // Help that was asked for exits with 0, but a missing or unknown subcommand is a usage error.
    EXPECT_EQ(msphost("").exit_code, 2) << "a subcommand is required";
    EXPECT_EQ(msphost("frobnicate").exit_code, 2);
}

}  // namespace
}  // namespace msp::test
