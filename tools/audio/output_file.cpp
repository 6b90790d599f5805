// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/audio/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "tools/core/tool.h"

namespace msphost {

namespace {

// The named temporaries not yet committed, for the signal handler: fixed
// buffers, each marked in use once it holds a whole name, so that the
// handler reads no half-copied name and calls only unlink(2). Two outputs
// is the most a command writes. The table is shared with the child
// processes forked from msphost, so that msphost removes those of a child
// that ended without removing its own.
constexpr int temporary_slots = 8;
struct TemporarySlot {
    char path[PATH_MAX];
    volatile sig_atomic_t in_use;
};
TemporarySlot *shared_slots() {
    static TemporarySlot unshared[temporary_slots];
    void *shared = ::mmap(nullptr, sizeof unshared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return shared == MAP_FAILED ? unshared : static_cast<TemporarySlot *>(shared);
}
TemporarySlot *const temporaries = shared_slots();

extern "C" void remove_temporaries_and_die(int signal_number) {
    remove_uncommitted_temporaries();
    // Die of the signal itself, so that the parent sees it (a shell's $?
    // is 128 + the signal).
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install_signal_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : ending_signals) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        ::sigaction(signal_number, nullptr, &action);
        // A signal ignored when msphost started (nohup) stays ignored, and
        // one that has a handler already (a sanitizer's) keeps it.
        if (action.sa_handler != SIG_DFL || (action.sa_flags & SA_SIGINFO) != 0) continue;
        action.sa_handler = remove_temporaries_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

void remove_uncommitted_temporaries() {
    for (int k = 0; k < temporary_slots; ++k) {
        if (!temporaries[k].in_use) continue;
        ::unlink(temporaries[k].path);
        temporaries[k].in_use = 0;
    }
}

namespace {

int register_temporary(const std::string &path) {
    install_signal_handlers();
    if (path.size() >= PATH_MAX) return -1;
    for (int k = 0; k < temporary_slots; ++k) {
        if (temporaries[k].in_use) continue;
        std::memcpy(temporaries[k].path, path.c_str(), path.size() + 1);
        temporaries[k].in_use = 1;
        return k;
    }
    return -1;
}

void unregister_temporary(int slot) {
    if (slot >= 0) temporaries[slot].in_use = 0;
}

// An unnamed file in `folder` ("" the current one), -1 where the file
// system has none, or where /proc, through which it is named at the end,
// is missing.
int unnamed_file(const std::string &folder) {
#ifdef O_TMPFILE
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#else
    (void)folder;
    return -1;
#endif
}

// The folder of `path` followed through symbolic links, and its name.
std::string resolved(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char real[PATH_MAX];
    if (::realpath(folder.c_str(), real) == nullptr) return path;
    return std::string(real) + "/" + name;
}

}  // namespace

namespace {

// /dev/stdout and the like: the file of standard output by another name.
// /dev/stdout, /dev/stderr and the like: the descriptor (1 or 2) whose
// file `path` names, or -1.
int standard_descriptor(const std::string &path) {
    if (path == "-") return STDOUT_FILENO;
    struct stat named, open_file;
    if (::stat(path.c_str(), &named) != 0) return -1;
    for (int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::fstat(descriptor, &open_file) == 0 && named.st_dev == open_file.st_dev &&
            named.st_ino == open_file.st_ino) {
            return descriptor;
        }
    }
    return -1;
}

}  // namespace

bool is_stream_output(const std::string &path) {
    // A name in /dev or /proc (/dev/stderr, /proc/self/fd/3) is the
    // system's, never replaced, whatever it leads to.
    bool system_name = path.compare(0, 5, "/dev/") == 0 || path.compare(0, 6, "/proc/") == 0;
    struct stat status;
    return system_name || standard_descriptor(path) >= 0 ||
           (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode));
}

std::string output_extension(const std::string &path, const std::string &stream_extension) {
    if (is_stream_output(path)) return stream_extension;
    struct stat status;
    if ((!path.empty() && path.back() == '/') || (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
        throw UsageError(path + ": is a folder, not a file");
    }
    return extension_of(path);
}

std::string temporary_folder() {
    const char *folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

int anonymous_temporary(const std::string &folder) {
    int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return descriptor;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = folder + "/.msphost-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor >= 0) ::unlink(name.data());
    return descriptor;
}

OutputFile::OutputFile(std::string path, bool force) : path_(std::move(path)), force_(force) {
    // Standard output, a device or a named pipe is written into once the
    // file is whole; the file is made in the temporary folder meanwhile.
    stream_ = is_stream_output(path_);
    if (stream_ && path_ != "-" && ::access(path_.c_str(), W_OK) != 0) {
        throw msp::Error(path_ + ": cannot write: " + std::strerror(errno));
    }
    struct stat status;
    if (!stream_ && ::stat(path_.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) throw UsageError(path_ + ": is a folder, not a file");
        if (!force) throw UsageError(path_ + ": exists; --force replaces it");
    }
    size_t slash = path_.rfind('/');
    std::string folder = stream_                      ? temporary_folder() + "/"
                         : slash == std::string::npos ? ""
                                                      : path_.substr(0, slash + 1);
    std::string name = stream_ ? "msphost-output" : slash == std::string::npos ? path_ : path_.substr(slash + 1);
    unnamed_ = unnamed_file(folder);
    if (unnamed_ >= 0) {
        temporary_ = "/proc/self/fd/" + std::to_string(unnamed_);
        return;
    }
    // A hidden name, so that a folder watcher does not pick up the file
    // half-written.
    std::string pattern = folder + "." + name + ".XXXXXX";
    // mkstemp fills in the name in the handler's own slot, so that no
    // signal can come between making the file and naming it for removal.
    slot_ = register_temporary(pattern);
    std::vector<char> unlisted(pattern.begin(), pattern.end());
    unlisted.push_back('\0');
    char *name_buffer = slot_ >= 0 ? temporaries[slot_].path : unlisted.data();
    int fd = ::mkstemp(name_buffer);
    if (fd < 0) {
        unregister_temporary(slot_);
        if (stream_) {
            throw msp::Error(path_ + ": cannot make the file in the temporary folder " + temporary_folder() +
                             " (TMPDIR): " + std::strerror(errno));
        }
        throw msp::Error(path_ + ": cannot write: " + std::strerror(errno));
    }
    ::close(fd);
    temporary_ = name_buffer;
}

OutputFile::~OutputFile() {
    if (unnamed_ >= 0) {
        ::close(unnamed_);
    } else if (!committed_) {
        ::unlink(temporary_.c_str());
    }
    unregister_temporary(slot_);
}

void OutputFile::commit() {
    if (stream_) {
        copy_into_stream();
        return;
    }
    // The permissions of the file replaced (not its set-id bits); else
    // those any new file gets (mkstemp makes the file private to its owner).
    struct stat replaced;
    if (force_ && ::stat(path_.c_str(), &replaced) == 0) {
        ::chmod(temporary_.c_str(), replaced.st_mode & 0777);
    } else if (unnamed_ < 0) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(temporary_.c_str(), 0666 & ~mask);
    }
    if (unnamed_ >= 0) {
        commit_unnamed();
    } else if (force_) {
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
            throw msp::Error(path_ + ": cannot write: " + std::strerror(errno));
        }
    } else {
        // Takes the name only if it is free, in one step, so that of two
        // runs writing one new file the second fails instead of replacing.
        int failed = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
        if (failed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link
            // fails the same way on an existing name.
            failed = ::link(temporary_.c_str(), path_.c_str());
            if (failed == 0) ::unlink(temporary_.c_str());
        }
        if (failed != 0 && errno == EEXIST) throw UsageError(path_ + ": exists; --force replaces it");
        if (failed != 0) throw msp::Error(path_ + ": cannot write: " + std::strerror(errno));
    }
    committed_ = true;
    unregister_temporary(slot_);
    slot_ = -1;
}

namespace {

// Two paths name one file: the same existing file (through symbolic and
// hard links), or the same folder (followed through symbolic links) and name.
bool same_file(const std::string &first, const std::string &second) {
    struct stat first_status, second_status;
    bool same_inode = ::stat(first.c_str(), &first_status) == 0 && ::stat(second.c_str(), &second_status) == 0 &&
                      first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
    return same_inode || resolved(first) == resolved(second);
}

}  // namespace

void OutputFile::copy_into_stream() {
    int from = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    // Standard output or error is written through its own descriptor, so
    // that a shell's redirection (truncating or appending) holds.
    int standard = standard_descriptor(path_);
    bool standard_output = standard >= 0;
    int to = standard_output ? standard : ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    bool copied = from >= 0 && to >= 0;
    char buffer[65536];
    while (copied) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        for (ssize_t done = 0; copied && done < got;) {
            ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
            copied = put > 0 || (put < 0 && errno == EINTR);
            if (put > 0) done += put;
        }
    }
    int failure = errno;
    if (from >= 0) ::close(from);
    if (to >= 0 && !standard_output) ::close(to);
    if (!copied) throw msp::Error(path_ + ": cannot write: " + std::strerror(failure));
    if (unnamed_ < 0) ::unlink(temporary_.c_str());
    committed_ = true;
    unregister_temporary(slot_);
    slot_ = -1;
}

void OutputFile::commit_unnamed() {
    if (!force_) {
        // Fails on an existing name, as the no-replace rename does.
        if (::linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
        if (errno == EEXIST) throw UsageError(path_ + ": exists; --force replaces it");
        throw msp::Error(path_ + ": cannot write: " + std::strerror(errno));
    }
    // A name cannot be replaced by a link: the file gets a hidden one of
    // its own, removed should a signal come, and is renamed over the old.
    size_t slash = path_.rfind('/');
    std::string hidden_start =
        slash == std::string::npos ? "." + path_ : path_.substr(0, slash + 1) + "." + path_.substr(slash + 1);
    for (int attempt = 0;; ++attempt) {
        std::string hidden = hidden_start + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        slot_ = register_temporary(hidden);
        if (::linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::rename(hidden.c_str(), path_.c_str()) == 0) return;
            int error = errno;
            ::unlink(hidden.c_str());
            throw msp::Error(path_ + ": cannot write: " + std::strerror(error));
        }
        int error = errno;
        unregister_temporary(slot_);
        slot_ = -1;
        if (error != EEXIST || attempt == 100) throw msp::Error(path_ + ": cannot write: " + std::strerror(error));
    }
}

void check_distinct_outputs(const std::vector<std::pair<std::string, std::string>> &outputs) {
    for (size_t a = 0; a < outputs.size(); ++a) {
        for (size_t b = a + 1; b < outputs.size(); ++b) {
            const std::string &first = outputs[a].second, &second = outputs[b].second;
            if (same_file(first, second)) {
                throw UsageError(outputs[b].first + " " + second + ": the same file as " + outputs[a].first + " " +
                                 first);
            }
        }
    }
}

void check_outputs_spare_inputs(const std::vector<std::pair<std::string, std::string>> &outputs,
                                const std::vector<std::string> &inputs) {
    for (const auto &[option, output] : outputs) {
        for (const std::string &input : inputs) {
            // Standard input and output are no files of a name.
            if (input != "-" && output != "-" && same_file(output, input)) {
                throw UsageError(option + " " + output + ": names the input " + input +
                                 "; an output never replaces an input, even with --force");
            }
        }
    }
}

std::string extension_of(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace msphost
