// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/core/isolate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/runtime.h"
#include "tools/core/tool.h"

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

[[noreturn]] void be_the_child(const std::function<std::string()> &work, int fd, int output) {
    setpgid(0, 0);
    if (output >= 0) {
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        close(output);
    }
    std::string report;
    try {
        report = work();
    } catch (...) {
        _exit(70);
    }
    // What the plug-in printed through stdio goes out before the report.
    std::fflush(nullptr);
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

// Reads what arrives on the report pipe, and on the output pipe when
// `output` is open, within `wait_ms`: -1 at the end of the report pipe,
// else 0. Output past OUTPUT_SHOWN bytes is only counted.
int read_some(int fd, std::string &received, int &output, ChildEnd &end, int wait_ms) {
    pollfd ready[2] = {{fd, POLLIN, 0}, {output, POLLIN, 0}};
    if (poll(ready, output >= 0 ? 2 : 1, wait_ms) <= 0) return 0;
    char buffer[65536];
    if (output >= 0 && ready[1].revents != 0) {
        ssize_t count = read(output, buffer, sizeof buffer);
        if (count > 0) {
            size_t room = OUTPUT_SHOWN - std::min(end.output.size(), OUTPUT_SHOWN);
            end.output.append(buffer, std::min(room, static_cast<size_t>(count)));
            end.output_bytes += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            close(output);
            output = -1;
        }
    }
    if (ready[0].revents == 0) return 0;
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) return 0;
    if (count <= 0) return -1;
    received.append(buffer, static_cast<size_t>(count));
    return 0;
}

// The processes whose parent is msphost, but `except`, that have not ended.
std::vector<pid_t> running_children(pid_t except) {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    DIR *processes = opendir("/proc");
    if (processes == nullptr) return found;
    while (dirent *entry = readdir(processes)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == except) continue;
        char path[64], stat[512];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *file = std::fopen(path, "r");
        if (file == nullptr) continue;
        size_t length = std::fread(stat, 1, sizeof stat - 1, file);
        std::fclose(file);
        stat[length] = '\0';
        // "PID (NAME) STATE PPID ...", where NAME may hold anything.
        const char *close = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self &&
            state != 'Z') {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(processes);
    return found;
}

// Kills and reaps every process left by a child that has been reaped: they
// are msphost's, as the subreaper, or become so as the ones they came
// from end.
void end_orphans() {
    for (;;) {
        std::vector<pid_t> left = running_children(0);
        if (left.empty()) return;
        for (pid_t pid : left) kill(pid, SIGKILL);
        for (pid_t pid : left) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

ChildEnd run_in_child(const std::function<std::string()> &work, double timeout_seconds, bool capture) {
    int ends[2], output[2] = {-1, -1};
    if (pipe(ends) != 0 || (capture && pipe(output) != 0)) {
        throw msp::Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    // What the child leaves running comes to msphost when the child ends.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::fflush(nullptr);
    forward_signals(true);
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        forward_signals(false);
        close(ends[0]);
        close(ends[1]);
        if (capture) {
            close(output[0]);
            close(output[1]);
        }
        throw msp::Error(std::string("cannot start a child process: ") + std::strerror(error));
    }
    if (child == 0) {
        close(ends[0]);
        if (capture) close(output[0]);
        be_the_child(work, ends[1], output[1]);
    }
    // Set on both sides, so that the group exists whichever runs first.
    setpgid(child, child);
    running_group = child;
    close(ends[1]);
    if (capture) close(output[1]);
    int output_fd = output[0];
    ChildEnd end;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    std::string received;
    bool open = true, timed_out = false, talkative = false;
    for (;;) {
        // Short waits: a child may end while something it started holds
        // the pipe open.
        if (open || output_fd >= 0) {
            open = read_some(open ? ends[0] : -1, received, output_fd, end, 20) >= 0 && open;
        } else {
            poll(nullptr, 0, 2);
        }
        if (has_ended(child)) {
            // What is still in the pipes, while it comes; a bounded number
            // of reads, since what the child left running may write on.
            size_t before = SIZE_MAX;
            for (int reads = 0;
                 (open || output_fd >= 0) && reads < 1024 && before != received.size() + end.output_bytes; ++reads) {
                before = received.size() + end.output_bytes;
                open = read_some(open ? ends[0] : -1, received, output_fd, end, 0) >= 0 && open;
            }
            break;
        }
        if (end.output_bytes > OUTPUT_LIMIT) {
            talkative = true;
            break;
        }
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
    }
    // Left running when the child ended: in its group or detached from it.
    size_t left = timed_out || talkative ? 0 : running_children(child).size();
    // The whole group: the child if it hangs, and whatever it left running.
    kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    end_orphans();
    running_group = 0;
    forward_signals(false);
    close(ends[0]);
    if (output_fd >= 0) close(output_fd);

    bool whole = received.size() >= END_MARK.size() &&
                 received.compare(received.size() - END_MARK.size(), END_MARK.size(), END_MARK) == 0;
    end.report = whole ? received.substr(0, received.size() - END_MARK.size()) : received;
    std::string report_part = whole ? " after its report" : " before its report";
    if (timed_out) {
        end.how = "was still running after " + seconds_text(timeout_seconds) + " s (the time limit) and was killed";
    } else if (talkative) {
        end.how = "wrote more than " + std::to_string(OUTPUT_LIMIT) +
                  " bytes to its standard output and error and was killed";
    } else if (left > 0) {
        end.how =
            "left " + std::to_string(left) + " process" + (left == 1 ? "" : "es") + " running when it ended (killed)";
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

namespace {

// The command's child, for the handler that passes signals on to it.
volatile sig_atomic_t command_child = 0;
volatile sig_atomic_t passed_on = 0;

void pass_on(int signal, siginfo_t *info, void *) {
    // A fault of msphost's own (not a signal sent to it) ends it at once.
    if (info != nullptr && info->si_code > 0 &&
        (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL)) {
        ::signal(signal, SIG_DFL);
        return;
    }
    passed_on = signal;
    if (command_child > 0) kill(command_child, signal);
}

// Sets pass_on for every signal not ignored, keeping what was there.
void set_pass_on(struct sigaction (&saved)[ending_signal_count]) {
    for (size_t k = 0; k < ending_signal_count; ++k) {
        sigaction(ending_signals[k], nullptr, &saved[k]);
        if (saved[k].sa_handler == SIG_IGN && (saved[k].sa_flags & SA_SIGINFO) == 0) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = pass_on;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(ending_signals[k], &action, nullptr);
    }
}

void restore_signals(const struct sigaction (&saved)[ending_signal_count]) {
    for (size_t k = 0; k < ending_signal_count; ++k) sigaction(ending_signals[k], &saved[k], nullptr);
}

// The signals that end the child from outside: those msphost passed on,
// and those the child's own output or limits bring (a closed pipe, a file
// size or CPU time limit), which end msphost alike. Any other (a crash, a
// signal the plug-in raised, the out-of-memory killer) is the plug-in's end.
bool ended_from_outside(int signal) {
    return signal == passed_on || signal == SIGPIPE || signal == SIGXFSZ || signal == SIGXCPU;
}

}  // namespace

void run_command_in_child(const std::string &subject, const std::string &command_name,
                          const std::function<void()> &command, void (*remove_left_behind)()) {
    // The child sends its exit code through the pipe as its last act: a
    // child that ends without it did not get to its end.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw msp::Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // What the plug-in starts comes to msphost when the child ends, and is
    // ended with it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::fflush(nullptr);
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    struct sigaction saved[ending_signal_count];
    set_pass_on(saved);
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        restore_signals(saved);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(ends[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(EXIT_FAILURE_RUNTIME);
        int code = run_reporting_failures(command);
        std::fflush(nullptr);
        unsigned char sent = static_cast<unsigned char>(code);
        write_all(ends[1], std::string(1, static_cast<char>(sent)));
        close(ends[1]);
        std::exit(code);
    }
    int fork_error = errno;
    command_child = child > 0 ? child : 0;
    passed_on = 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(ends[1]);
    if (child < 0) {
        restore_signals(saved);
        close(ends[0]);
        throw msp::Error(std::string("cannot start a child process: ") + std::strerror(fork_error));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    command_child = 0;
    end_orphans();
    restore_signals(saved);
    unsigned char code = 0;
    bool finished = read(ends[0], &code, 1) == 1;
    close(ends[0]);
    if (finished) {
        if (code != EXIT_OK) throw ExitStatus{code};
        return;
    }
    remove_left_behind();
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        // msphost dies of it too, as a shell expects.
        if (ended_from_outside(signal)) {
            ::signal(signal, SIG_DFL);
            raise(signal);
        }
        throw msp::Error(subject + ": the process running it was killed by signal " + std::to_string(signal) + " (" +
                         strsignal(signal) + ") before " + command_name + " was done");
    }
    throw msp::Error(subject + ": the plug-in ended the process (exit status " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ") before " + command_name +
                     " was done");
}

}  // namespace msphost
