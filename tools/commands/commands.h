// SPDX-License-Identifier: GPL-3.0-or-later
// The subcommands of msphost, each added to the application by its own file.
#pragma once

#include <CLI/CLI.hpp>

#include "tools/core/tool.h"

namespace msphost {

// Each adds its subcommand; the callback it sets runs the command.
void add_list_command(CLI::App &app);
void add_info_command(CLI::App &app);
void add_run_command(CLI::App &app);
void add_render_command(CLI::App &app);
void add_ir_command(CLI::App &app);
void add_synth_command(CLI::App &app);

}  // namespace msphost
