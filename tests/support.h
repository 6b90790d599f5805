// SPDX-License-Identifier: GPL-3.0-or-later
// What the test suites share: where the plug-ins are, a fixture that checks
// the runtime's accounting after every test, and ways to run an instance or
// the command line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace msp::test {

std::string plugin_path(const std::string &class_name);   // a built plug-in
std::string fixture_path(const std::string &class_name);  // a test-only plug-in
PluginClass &load(const std::string &class_name);
PluginClass &load_fixture(const std::string &class_name);

inline uint32_t bits(float value) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
}
inline float from_bits(uint32_t b) {
    float value;
    std::memcpy(&value, &b, sizeof value);
    return value;
}

// Clears the console, the call record and the problems before each test;
// after it, every instance the test made must be gone with every block
// returned, and the host must have caught nothing.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Runtime &runtime = Runtime::get();
    std::vector<ConsoleLine> console() const { return runtime.console().lines(); }
};

// Runs `object` alone in a chain for inputs[0].size() samples (or `frames`
// when given). inputs[k] feeds signal inlet k; an empty vector, or an inlet
// past the end of `inputs`, stays unconnected. Every outlet is tapped.
// Returns one vector per outlet.
std::vector<std::vector<float>> run_object(Object &object, const std::vector<std::vector<float>> &inputs,
                                           int vector_length = 64, float sample_rate = 44100.0f, size_t frames = 0);

// A unit impulse at the first of n samples.
std::vector<float> impulse(size_t n);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// What a shell command prints on its standard output.
std::string command_output(const std::string &command);

// The running processes whose command line (its arguments joined by
// spaces) holds `text` and that are in another session than the test's, as
// one a plug-in started detached is (and no msphost that a test runs).
size_t detached_processes_naming(const std::string &text);

struct CommandResult {
    int exit_code;
    std::string out;
    std::string err;
};
// Runs the built msphost with `arguments` (passed to the shell as written)
// and `input` on its standard input.
// `environment`, when given, is set for it ("NAME=VALUE ...").
CommandResult msphost(const std::string &arguments, const std::string &input = "", const std::string &environment = "");

// Each `msphost COMMAND ARGUMENTS AFTER` (AFTER as written, with its
// leading blank) must be refused as a usage error: exit status 2 and
// "msphost: MESSAGE" on its standard error.
struct UsageError {
    std::string arguments, message;
};
void expect_usage_errors(const std::string &command, const std::vector<UsageError> &cases, const std::string &after);

}  // namespace msp::test
