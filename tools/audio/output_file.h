// Outputs that never leave a partial file behind: each is written under a
// temporary name in its own folder and renamed over its real name only
// when everything has been written.
#pragma once

#include <string>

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
    // Gives the written file its real name.
    void commit();

private:
    std::string path_;
    std::string temporary_;
    bool committed_ = false;
};

// The extension of `path` in lower case, without its dot ("" when none).
std::string extension_of(const std::string &path);

}  // namespace msphost
