// SPDX-License-Identifier: GPL-3.0-or-later
// Counting the calls of the C library's allocator (malloc, calloc, realloc
// and free) over a stretch of a program: what validate watches while a
// perform routine runs, and the LV2 test while its plug-in runs. The
// program that links allocations.cpp has its allocator calls counted.
#pragma once

#include <cstddef>

namespace msphost::validate {

// From 0 on while on.
void watch_allocations(bool on);
size_t watched_allocations();

}  // namespace msphost::validate
