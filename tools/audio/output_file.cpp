#include "tools/audio/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/core/tool.h"

namespace msphost {

OutputFile::OutputFile(std::string path, bool force) : path_(std::move(path)) {
    struct stat status;
    if (::stat(path_.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) throw UsageError(path_ + ": is a folder, not a file");
        if (!force) throw UsageError(path_ + ": exists; --force replaces it");
    }
    size_t slash = path_.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A hidden name, so that a folder watcher does not pick up the file
    // half-written.
    std::string pattern = folder + "." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = ::mkstemp(buffer.data());
    if (fd < 0) throw msp::Error(path_ + ": cannot write: " + std::strerror(errno));
    ::close(fd);
    temporary_ = buffer.data();
}

OutputFile::~OutputFile() {
    if (!committed_) ::unlink(temporary_.c_str());
}

void OutputFile::commit() {
    // mkstemp makes the file private to its owner; give it the permissions
    // any new file would get.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temporary_.c_str(), 0666 & ~mask);
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw msp::Error(path_ + ": cannot write: " + std::strerror(errno));
    }
    committed_ = true;
}

std::string extension_of(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

}  // namespace msphost
