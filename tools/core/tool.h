// SPDX-License-Identifier: GPL-3.0-or-later
// What every room of msphost shares: usage errors and exit codes, finding
// and loading a class, its instances, creation arguments and number messages.
#pragma once

#include <signal.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"

namespace msphost {

// A mistake in how msphost was called: exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum ExitCode { EXIT_OK = 0, EXIT_FAILURE_RUNTIME = 1, EXIT_USAGE = 2 };

// Every signal whose default ends the process: those a user or the system
// sends (a closed pipe, a file size limit), and a crash in a plug-in.
constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                  SIGXCPU, SIGXFSZ, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT};
constexpr size_t ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];

// Thrown to end msphost with `code` once what went wrong has been said.
struct ExitStatus {
    int code;
};

// Runs `work` and gives its exit code: each failure it throws (UsageError,
// msp::Error, running out of memory, any other) printed as one
// "msphost: ..." line on stderr, an ExitStatus as it says.
int run_reporting_failures(const std::function<void()> &work);

// The sizes msphost holds everything to, checked before anything is
// allocated: an input file, the output of a render (its frames times its
// channels, or the bins of a spectrogram) and the rows of run each hold at
// most this many samples, 2 GiB of floats.
constexpr size_t most_samples = size_t(1) << 29;
// Sample rates of options and of input files, in Hz.
constexpr double lowest_sample_rate = 1000.0, highest_sample_rate = 768000.0;

// UsageError naming `option` unless `value` is a sample rate from
// lowest_sample_rate to highest_sample_rate (and, with `whole`, a whole number).
void check_sample_rate_option(const std::string &option, double value, bool whole);

// UsageError "OPTION VALUE: must be from 1 to 65536" unless it is.
void check_vector_option(int vector);

// `text` as it may go to a terminal: control bytes (escape sequences too)
// and bytes that are not UTF-8 written as \xNN, a backslash as \\; every
// line msphost prints about its input goes through this.
std::string printable(const std::string &text);

// Loads a class by name or path; failures are msp::Error (exit code 1),
// an unknown name is a UsageError.
msp::PluginClass &load_class(const std::string &name_or_path);

// A number message from --send: "float|int INLET VALUE", and with
// `timed` also "...@SECONDS" (when to send it; 0 = before processing).
struct Send {
    bool is_int = false;
    int32_t inlet = 0;
    double value = 0.0;
    int32_t int_value = 0;
    double at_seconds = 0.0;
};
Send parse_send(const std::string &text, bool timed);
void deliver(msp::Object &object, const Send &send);

// Parses all of `text` as a number; false if anything is left over.
bool parse_double(const std::string &text, double &value);

// An instance that is destroyed when the command is done with it.
struct Instance {
    explicit Instance(msp::PluginClass &plugin, const std::vector<double> &arguments = {})
        : object(msp::Runtime::get().create(plugin, arguments)) {}
    ~Instance() { msp::Runtime::get().destroy(object); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    msp::Object &object;
};

// A creation argument given on the command line.
std::vector<double> creation_arguments(const msp::PluginClass &plugin, const std::vector<std::string> &given);

}  // namespace msphost
