// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs that never leave a partial file behind: each is written into a
// temporary in its own folder and given its real name only when everything
// has been written. Where the file system has them the temporary is an
// unnamed file (O_TMPFILE), which nothing can leave behind, not even
// SIGKILL; elsewhere it has a hidden name and is removed on every failure,
// and when a signal ends msphost (SIGINT, SIGTERM, SIGHUP, a closed pipe, a
// file size limit, a crash).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace msphost {

class OutputFile {
public:
    // Refuses (UsageError) an existing `path` unless `force` (a stream
    // output, see is_stream_output, is written into); creates the
    // temporary file at once, so that a folder that cannot be written fails
    // before any work is done.
    OutputFile(std::string path, bool force);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &path() const { return path_; }
    // Where to write until commit(): a path to open (of an unnamed file,
    // its /proc/self/fd link).
    const std::string &temporary() const { return temporary_; }
    // Gives the written file its real name: with `force` it replaces what
    // is there, keeping that file's permissions; without, it takes the name
    // only if the name is still free (UsageError "exists" when another has
    // taken it meanwhile).
    void commit();

private:
    void copy_into_stream();
    void commit_unnamed();
    std::string path_;
    std::string temporary_;
    bool force_;
    int slot_ = -1;     // in the list the signal handler removes
    int unnamed_ = -1;  // the unnamed file, open until the end
    bool committed_ = false;
    bool stream_ = false;
};

// "-" (standard output), another name of standard output or error, a
// name in /dev or /proc, or an existing device or named pipe: written
// into, never replaced.
bool is_stream_output(const std::string &path);

// The extension that gives the format of the output `path`:
// `stream_extension` for a stream output, else its own (""
// when none); UsageError for a folder.
std::string output_extension(const std::string &path, const std::string &stream_extension);

// The folder for temporary files: $TMPDIR, or /tmp.
std::string temporary_folder();

// An open file in `folder` that has no name and goes when it is closed;
// -1 with errno set when none can be made.
int anonymous_temporary(const std::string &folder);

// Removes the named temporaries not committed, of msphost or of a child
// process forked from it that ended before it could.
void remove_uncommitted_temporaries();

// UsageError when two of the outputs, each {option, path}, name one file:
// the same folder (followed through symbolic links) and name, or one
// existing file.
void check_distinct_outputs(const std::vector<std::pair<std::string, std::string>> &outputs);

// UsageError when one of the outputs, each {option, path}, names one of
// the input files, in the same ways.
void check_outputs_spare_inputs(const std::vector<std::pair<std::string, std::string>> &outputs,
                                const std::vector<std::string> &inputs);

// The extension of `path` in lower case, without its dot ("" when none).
std::string extension_of(const std::string &path);

// The name of `path` without its folders.
std::string base_name(const std::string &path);

}  // namespace msphost
