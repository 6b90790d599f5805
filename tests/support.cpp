// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace msp::test {

// Helpers that the test suites call to reach plug-ins, run one object or start the command line.
// Paths are joined from build-time directories, and both loaders go through the one Runtime that
// the fixture resets before a test and checks after it. Signals pass block by block through a
// temporary chain, while command runs pass through files in a temporary directory and come back as
// an exit code and two texts.
std::string plugin_path(const std::string &class_name) {
    return std::string(MSP_PLUGIN_DIR) + "/" + class_name + ".so";
}

std::string fixture_path(const std::string &class_name) {
    return std::string(MSP_TEST_PLUGIN_DIR) + "/" + class_name + ".so";
}

PluginClass &load(const std::string &class_name) {
    return Runtime::get().load(plugin_path(class_name));
}

PluginClass &load_fixture(const std::string &class_name) {
    return Runtime::get().load(fixture_path(class_name));
}

// The runtime outlives the single test, so whatever an earlier one recorded or set is put back
// here before the test body runs.
void RuntimeTest::SetUp() {
    runtime.console().clear();
    runtime.calls().clear();
    runtime.problems().clear();
    runtime.allocator().fail_request(0);
    runtime.set_sample_rate(44100.0f);
}

void RuntimeTest::TearDown() {
    EXPECT_EQ(runtime.allocator().live_blocks(), 0u) << "blocks left: " << runtime.allocator().live_bytes() << " bytes";
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(runtime.problems().empty()) << "first problem: " << runtime.problems().front();
    runtime.allocator().fail_request(0);
}

// The chain is wired completely, then compiled, then run once per vector. With frames 0 and no
// inputs, each outlet gets an empty vector.
std::vector<std::vector<float>> run_object(Object &object, const std::vector<std::vector<float>> &inputs,
                                           int vector_length, float sample_rate, size_t frames) {
    if (frames == 0 && !inputs.empty()) frames = inputs[0].size();
    SignalChain chain(vector_length, sample_rate);
    chain.add(object);
    for (int k = 0; k < object.signal_inlets(); ++k) {
        if (k < static_cast<int>(inputs.size()) && !inputs[k].empty()) chain.feed(object, k);
    }
    for (int k = 0; k < object.outlets(); ++k) chain.tap(object, k);
    chain.compile();

    std::vector<std::vector<float>> outputs(object.outlets(), std::vector<float>(frames));
    size_t step = static_cast<size_t>(vector_length);
    // For 100 frames and a vector length of 64, the blocks start at 0 and 64 and keep 64 and 36
    // samples. The test of step stops a zero length from looping forever.
    for (size_t start = 0; start < frames && step > 0; start += step) {
        size_t count = std::min(step, frames - start);
        for (int k = 0; k < object.signal_inlets(); ++k) {
            if (k >= static_cast<int>(inputs.size()) || inputs[k].empty()) continue;
            float *in = chain.input(object, k);
            // Zeros cover what the copy below doesn't reach: the rest of a last partial block, or
            // an input shorter than frames.
            std::fill(in, in + step, 0.0f);
            for (size_t i = 0; i < count && start + i < inputs[k].size(); ++i) in[i] = inputs[k][start + i];
        }
        chain.run();
        for (int k = 0; k < object.outlets(); ++k) {
            const float *out = chain.output(object, k);
            std::copy(out, out + count, outputs[k].begin() + static_cast<long>(start));
        }
    }
    return outputs;
}

std::vector<float> impulse(size_t n) {
    std::vector<float> x(n, 0.0f);
    if (n > 0) x[0] = 1.0f;
    return x;
}

// A final line end adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {

// A file of /proc read whole, or empty where its process ended meanwhile:
// reading a vanished process fails with ESRCH, which a stream would throw.
std::string proc_file(const std::filesystem::path &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    // A failed read discards the part already gathered, so callers see whole text or none.
    if (got < 0) text.clear();
    return text;
}

}  // namespace

size_t detached_processes_naming(const std::string &text) {
    const long own_session = static_cast<long>(getsid(0));
    size_t found = 0;
    for (const auto &process : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = process.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string arguments = proc_file(process.path() / "cmdline");
        // The kernel separates arguments with NUL bytes; as blanks they can match a command
        // written as one string.
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        std::string fields = proc_file(process.path() / "stat");
        if (fields.empty()) continue;
        // "PID (NAME) STATE PPID PGRP SESSION ...", where NAME may hold anything.
        std::istringstream after_name(fields.substr(fields.rfind(')') + 1));
        std::string state;
        long parent = 0, group = 0, session = 0;
        after_name >> state >> parent >> group >> session;
        // State Z is a process that has ended but is not yet reaped, so it doesn't count as
        // running.
        found += arguments.find(text) != std::string::npos && state != "Z" && session != own_session;
    }
    return found;
}

std::string command_output(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// A file that can't be opened gives an empty string.
static std::string slurp(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

CommandResult msphost(const std::string &arguments, const std::string &input, const std::string &environment) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char directory[] = "/tmp/msphost-test-XXXXXX";
    if (mkdtemp(directory) == nullptr) return {-1, "", "mkdtemp failed"};
    std::string base(directory);
    {
        // The inner scope closes the stream, which flushes the input to disk before the shell
        // opens it.
        std::ofstream in(base + "/stdin");
        in << input;
    }
    std::string command = (environment.empty() ? "" : "env " + environment + " ") + MSP_BIN_DIR + "/msphost " +
                          arguments + " <" + base + "/stdin >" + base + "/stdout 2>" + base + "/stderr";
    int status = std::system(command.c_str());
    // Both outputs are read before the files are removed; -1 stands for a shell that did not exit
    // normally.
    CommandResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(base + "/stdout"),
                         slurp(base + "/stderr")};
    std::remove((base + "/stdin").c_str());
    std::remove((base + "/stdout").c_str());
    std::remove((base + "/stderr").c_str());
    // rmdir takes only an empty directory, so the three files go first.
    rmdir(directory);
    return result;
}

void expect_usage_errors(const std::string &command, const std::vector<UsageError> &cases, const std::string &after) {
    for (const UsageError &c : cases) {
        CommandResult result = msphost(command + " " + c.arguments + after);
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        // The whole of standard error is compared, so an extra line fails too.
        EXPECT_EQ(result.err, "msphost: " + c.message + "\n") << c.arguments;
    }
}

}  // namespace msp::test
