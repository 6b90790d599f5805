// SPDX-License-Identifier: GPL-3.0-or-later
// Finding plug-ins for the command line: by class name in MSPHOST_PATH
// (colon-separated folders), in the install's lib/NAME or the build tree's
// plugins/ beside msphost's bin/, or given as a path.
#pragma once

#include <string>
#include <vector>

namespace msphost {

// The folder of msphost's own executable ("" when unknown).
std::string executable_folder();
// The folders of MSPHOST_PATH, in order.
std::vector<std::string> path_folders();
// The folders searched, in order.
std::vector<std::string> plugin_folders();
// The file of a class name or path; throws msphost::UsageError when none.
std::string find_plugin(const std::string &name_or_path);
// Every plug-in file in the folders, the first of each class name only.
std::vector<std::string> all_plugins();

// The same over other folders, for another host of the classes; `listing`
// is what lists them, for the error of an unknown name.
std::string find_plugin_in(const std::vector<std::string> &folders, const std::string &name_or_path,
                           const std::string &listing);
std::vector<std::string> plugins_in(const std::vector<std::string> &folders);

}  // namespace msphost
