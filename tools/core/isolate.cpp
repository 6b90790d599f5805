// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/core/isolate.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"

namespace msphost {

namespace {

// Sent after the report, so that a report cut short can be told from a
// whole one.
const std::string END_MARK =
    "\n\x1e"
    "end of report\n";

// The process group of the child running now, for the signal handler.
volatile sig_atomic_t running_group = 0;
const int FORWARDED[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[sizeof FORWARDED / sizeof FORWARDED[0]];

// The child's group runs apart from the terminal's, so a Ctrl-C reaches
// msphost alone: the handler ends the group, then lets the signal do what
// it did before.
void end_group_then_resignal(int signal) {
    if (running_group > 0) kill(-running_group, SIGKILL);
    for (size_t k = 0; k < sizeof FORWARDED / sizeof FORWARDED[0]; ++k) {
        if (FORWARDED[k] == signal) sigaction(signal, &previous[k], nullptr);
    }
    raise(signal);
}

void forward_signals(bool on) {
    for (size_t k = 0; k < sizeof FORWARDED / sizeof FORWARDED[0]; ++k) {
        if (on) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = end_group_then_resignal;
            sigemptyset(&action.sa_mask);
            sigaction(FORWARDED[k], &action, &previous[k]);
        } else {
            sigaction(FORWARDED[k], &previous[k], nullptr);
        }
    }
}

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

[[noreturn]] void be_the_child(const std::function<std::string()> &work, int fd) {
    setpgid(0, 0);
    std::string report;
    try {
        report = work();
    } catch (...) {
        _exit(70);
    }
    write_all(fd, report + END_MARK);
    close(fd);
    // No exit handlers and no stdio flush: they are the parent's.
    _exit(0);
}

// Whether the child has ended, leaving it unreaped so that its process
// group id stays its own until the group has been killed.
bool has_ended(pid_t child) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Reads what arrives within `wait_ms`: 1 when something came, 0 when
// nothing did, -1 at the end of the pipe.
int read_some(int fd, std::string &received, int wait_ms) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) <= 0) return 0;
    char buffer[4096];
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) return 0;
    if (count <= 0) return -1;
    received.append(buffer, static_cast<size_t>(count));
    return 1;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

ChildEnd run_in_child(const std::function<std::string()> &work, double timeout_seconds) {
    int ends[2];
    if (pipe(ends) != 0) throw msp::Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::fflush(nullptr);
    forward_signals(true);
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        forward_signals(false);
        close(ends[0]);
        close(ends[1]);
        throw msp::Error(std::string("cannot start a child process: ") + std::strerror(error));
    }
    if (child == 0) {
        close(ends[0]);
        be_the_child(work, ends[1]);
    }
    // Set on both sides, so that the group exists whichever runs first.
    setpgid(child, child);
    running_group = child;
    close(ends[1]);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    std::string received;
    bool open = true, timed_out = false;
    for (;;) {
        // Short waits: a child may end while something it started holds
        // the pipe open.
        if (open) {
            open = read_some(ends[0], received, 20) >= 0;
        } else {
            poll(nullptr, 0, 2);
        }
        if (has_ended(child)) {
            while (open && read_some(ends[0], received, 0) > 0) {
            }
            break;
        }
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
    }
    // The whole group: the child if it hangs, and whatever it left running.
    kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    running_group = 0;
    forward_signals(false);
    close(ends[0]);

    ChildEnd end;
    bool whole = received.size() >= END_MARK.size() &&
                 received.compare(received.size() - END_MARK.size(), END_MARK.size(), END_MARK) == 0;
    end.report = whole ? received.substr(0, received.size() - END_MARK.size()) : received;
    std::string report_part = whole ? " after its report" : " before its report";
    if (timed_out) {
        end.how = "was still running after " + seconds_text(timeout_seconds) + " s (the time limit) and was killed";
    } else if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        end.how = "was killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")" + report_part;
    } else if (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !whole)) {
        end.how = "exited with status " + std::to_string(WEXITSTATUS(status)) + report_part;
    } else {
        end.completed = true;
    }
    return end;
}

std::string run_plugin_code(const std::string &what_ran, const std::function<std::string()> &work,
                            double timeout_seconds) {
    ChildEnd end = run_in_child(
        [&] {
            try {
                return "ok " + work();
            } catch (const msp::Error &failure) {
                return std::string("error ") + failure.what();
            }
        },
        timeout_seconds);
    if (!end.completed) throw msp::Error(what_ran + ": the child process " + end.how);
    if (end.report.rfind("ok ", 0) != 0) throw msp::Error(end.report.substr(6));
    return end.report.substr(3);
}

}  // namespace msphost
