// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/core/lookup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "tools/core/tool.h"

namespace msphost {

// Follows symbolic links, so a link to a regular file counts; a path that stat cannot read is
// simply not a file.
static bool is_file(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string executable_folder() {
    char path[PATH_MAX];
    // readlink writes no end mark, so one byte is held back for it. On failure the empty result
    // tells plugin_folders to leave out the folders beside the executable.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = 0;
    std::string full(path);
    return full.substr(0, full.find_last_of('/'));
}

std::vector<std::string> path_folders() {
    std::vector<std::string> folders;
    if (const char *list = std::getenv("MSPHOST_PATH")) {
        std::string rest(list);
        size_t start = 0;
        // "/a::/b" gives "/a", then an empty part, then "/b". The empty part is dropped: joined
        // with "/" and a file name, it would point into the root folder.
        while (start <= rest.size()) {
            size_t colon = rest.find(':', start);
            std::string folder = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!folder.empty()) folders.push_back(folder);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return folders;
}

// The order is the precedence: MSPHOST_PATH comes first, so a plug-in there is found before one of
// the same name beside the executable.
std::vector<std::string> plugin_folders() {
    std::vector<std::string> folders = path_folders();
    std::string here = executable_folder();
    if (!here.empty()) {
        // An install's folder (bin/ and lib/NAME under one prefix) and the
        // build tree's (bin/ and plugins/), wherever either was copied: both
        // beside the executable, so that no folder of the machine that built
        // it is searched where it is installed.
        for (const char *relative : {"/../" MSP_INSTALL_PLUGIN_DIR, "/../plugins"}) {
            char resolved[PATH_MAX];
            std::string beside = here + relative;
            // realpath fails for a folder that does not exist; the unresolved path is kept, and
            // the searches find nothing in it.
            folders.push_back(realpath(beside.c_str(), resolved) != nullptr ? std::string(resolved) : beside);
        }
    }
    return folders;
}

std::string find_plugin(const std::string &name_or_path) {
    return find_plugin_in(plugin_folders(), name_or_path, "'msphost list'");
}

std::vector<std::string> all_plugins() {
    return plugins_in(plugin_folders());
}

std::string find_plugin_in(const std::vector<std::string> &folders, const std::string &name_or_path,
                           const std::string &listing) {
    // A bare "x.so" is taken as a path relative to the current folder and is never looked up in
    // the folders. The length test leaves ".so" alone as a class name.
    bool is_path = name_or_path.find('/') != std::string::npos ||
                   (name_or_path.size() > 3 && name_or_path.compare(name_or_path.size() - 3, 3, ".so") == 0);
    if (is_path) {
        if (!is_file(name_or_path)) throw UsageError(name_or_path + ": no such plug-in file");
        return name_or_path;
    }
    if (name_or_path.empty()) throw UsageError("no class name given");
    // The first folder that holds the file wins, so callers must pass the folders in order of
    // precedence.
    for (const std::string &folder : folders) {
        std::string candidate = folder + "/" + name_or_path + ".so";
        if (is_file(candidate)) return candidate;
    }
    throw UsageError(name_or_path + ": unknown class (no " + name_or_path +
                     ".so in MSPHOST_PATH or the plug-in folder; " + listing + " shows what there is)");
}

std::vector<std::string> plugins_in(const std::vector<std::string> &folders) {
    std::vector<std::string> found;
    std::set<std::string> names;
    for (const std::string &folder : folders) {
        DIR *dir = opendir(folder.c_str());
        // A folder that cannot be opened is passed over, so a missing one does not stop the
        // listing.
        if (dir == nullptr) continue;
        std::vector<std::string> files;
        while (dirent *entry = readdir(dir)) {
            std::string file(entry->d_name);
            if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0) files.push_back(file);
        }
        closedir(dir);
        // readdir gives no useful order. Sorting is within one folder, so the result still follows
        // the order of the folders.
        std::sort(files.begin(), files.end());
        for (const std::string &file : files) {
            std::string name = file.substr(0, file.size() - 3);
            // With a.so in two folders, the second insert fails and just the first file is listed,
            // the one find_plugin_in picks for "a".
            if (names.insert(name).second && is_file(folder + "/" + file)) found.push_back(folder + "/" + file);
        }
    }
    return found;
}

}  // namespace msphost
