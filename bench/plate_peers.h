// SPDX-License-Identifier: GPL-3.0-or-later
// platetank~ as the peer benchmarks run it, beside what they time it
// against.
#pragma once

#include <memory>

#include "bench/bench_support.h"

namespace msp::bench {

// platetank~ with the stored decay of 1000 ms, on noise, as the benchmark
// platetank/N runs it.
std::unique_ptr<PerformBench> busy_platetank(int32_t vector_length);

}  // namespace msp::bench
