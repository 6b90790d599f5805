// SPDX-License-Identifier: GPL-3.0-or-later
// The validate subcommand, added to the application by the commands.
#pragma once

#include <CLI/CLI.hpp>

namespace msphost {

void add_validate_command(CLI::App &app);

}  // namespace msphost
