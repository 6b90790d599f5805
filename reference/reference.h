// SPDX-License-Identifier: GPL-3.0-or-later
// The plain sample-by-sample form of every class's perform routine: the
// reference that the plug-ins' fast paths are checked against, in the tests,
// the benchmarks and `msphost validate`. It is never shipped in a plug-in.
//
// Each routine takes the same argument list as the class's own perform
// routine (an instance record, where the class passes one, has the layout
// of the plug-in's record).
#pragma once

#include <string>

#include "host/api.h"

namespace msp::reference {

// The reference routine of a class by its name ("binlevel~"), or null.
PerformRoutine perform_routine(const std::string &class_name);

}  // namespace msp::reference
