// SPDX-License-Identifier: GPL-3.0-or-later
// Running a plug-in's code where it cannot take msphost down with it: in a
// child process of its own process group, which sends its report back
// through a pipe, under a time limit. msphost is the subreaper of what the
// child starts: whatever is left running when the child ends, in its group
// or detached from it, is found and killed.
#pragma once

#include <functional>
#include <string>

namespace msphost {

// How a piece of work run in a child ended.
struct ChildEnd {
    // Whether the child sent its whole report and then exited with status 0.
    bool completed = false;
    // What it sent: the whole report, or whatever part of it arrived.
    std::string report;
    // When not completed, how it ended, to follow "the child process": e.g.
    // "exited with status 0 before its report", "was killed by signal 11
    // (Segmentation fault) before its report", "was still running after
    // 10 s (the time limit) and was killed", "left 1 process running when it
    // ended (killed)".
    std::string how;
    // With `capture`: what the child wrote to its standard output and
    // error, the first OUTPUT_SHOWN bytes of it, and how many in all (a
    // child that writes more than OUTPUT_LIMIT is killed there).
    std::string output;
    size_t output_bytes = 0;
};

constexpr size_t OUTPUT_SHOWN = 2048;
constexpr size_t OUTPUT_LIMIT = 65536;

// Runs `work` in a child process, which sends the text `work` returns back
// and exits. A child still running after `timeout_seconds` is killed with
// its whole process group, as is anything it left running when it ended.
// With `capture`, the child's standard output and error go to msphost
// through a pipe of their own, apart from the report. While a child runs,
// SIGINT, SIGTERM and SIGHUP kill its group before they end msphost as
// they would have.
ChildEnd run_in_child(const std::function<std::string()> &work, double timeout_seconds, bool capture = false);

// The time limit of loading a class and making an instance for list and
// info, which takes a well-behaved plug-in milliseconds.
constexpr double PROBE_TIMEOUT = 10.0;

// run_in_child for plug-in code that reports its failures as msp::Error:
// the text `work` returns; or, thrown here, the msp::Error it threw, or one
// that names `what_ran` and says how the child ended.
std::string run_plugin_code(const std::string &what_ran, const std::function<std::string()> &work,
                            double timeout_seconds);

// Runs `command`, a whole command that runs a plug-in's code (run, render,
// ir), in a child process, and ends msphost as the command ended: with its
// exit code (ExitStatus thrown for one other than 0) when it got to its end.
// A child that ended before, by an exit in the plug-in or a crash, is a
// msp::Error naming `subject` and `command_name` ("SUBJECT: the plug-in
// ended the process (exit status 0) before render was done"), after
// `remove_left_behind` has removed what the child could not. A signal sent
// to msphost goes to the child too, and msphost then dies of it as the
// child did. The child stays in msphost's process group, so that a
// terminal's Ctrl-C and Ctrl-Z reach both, and dies with msphost; what the
// child leaves running is killed when it ends.
void run_command_in_child(const std::string &subject, const std::string &command_name,
                          const std::function<void()> &command, void (*remove_left_behind)());

}  // namespace msphost
