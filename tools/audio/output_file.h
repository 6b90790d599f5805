// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs that never leave a partial file behind: each is written under a
// temporary name in its own folder and given its real name only when
// everything has been written. The temporary is removed on every failure,
// and when a signal ends msphost (SIGINT, SIGTERM, SIGHUP, a closed pipe, a
// file size limit, a crash).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace msphost {

class OutputFile {
public:
    // Refuses (UsageError) an existing `path` unless `force`; creates the
    // temporary file at once, so that a folder that cannot be written fails
    // before any work is done.
    OutputFile(std::string path, bool force);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &path() const { return path_; }
    // Where to write until commit().
    const std::string &temporary() const { return temporary_; }
    // Gives the written file its real name: with `force` it replaces what
    // is there; without, it takes the name only if the name is still free
    // (UsageError "exists" when another has taken it meanwhile).
    void commit();

private:
    std::string path_;
    std::string temporary_;
    bool force_;
    int slot_ = -1;  // in the list the signal handler removes
    bool committed_ = false;
};

// UsageError when two of the outputs, each {option, path}, name one file:
// the same folder (followed through symbolic links) and name, or one
// existing file.
void check_distinct_outputs(const std::vector<std::pair<std::string, std::string>> &outputs);

// The extension of `path` in lower case, without its dot ("" when none).
std::string extension_of(const std::string &path);

// The name of `path` without its folders.
std::string base_name(const std::string &path);

}  // namespace msphost
