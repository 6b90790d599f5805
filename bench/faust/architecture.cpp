// SPDX-License-Identifier: GPL-3.0-or-later
// The frame around a class that faust generates for the benchmarks: the
// few base types it refers to, nothing of a host or a user interface.
#include "bench/faust/faust_frame.h"

<<includeIntrinsic>>

<<includeclass>>
