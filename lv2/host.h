// SPDX-License-Identifier: GPL-3.0-or-later
// Between the two halves of the LV2 adapter: host.cpp implements the
// fifteen host operations of host/api.h for a plug-in built into an LV2
// binary, plugin.cpp is the LV2 side. What a plug-in registered and what its
// methods leave behind (its chain, its console lines) pass through here.
#pragma once

#include <stdint.h>

#include <atomic>

#include "host/api.h"

namespace msp_lv2 {

// Where the plug-in's console lines go while one of its methods runs.
struct Console {
    void (*line)(void *context, bool is_error, const char *text);
    void *context;
};

// The routine and argument list one dsp call added: entry 0 the routine,
// then its arguments, as the routine receives them.
constexpr int32_t max_perform_arguments = 15;
struct Chain {
    int32_t count;
    intptr_t list[1 + max_perform_arguments];
};

// What the plug-in's calls of the host amount to, over the whole process.
struct HostStats {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> allocations{0};
    std::atomic<int64_t> live_blocks{0};
    std::atomic<int64_t> live_bytes{0};
};
HostStats &host_stats();

// Runs the plug-in's main once per process; the registration it made, or
// null with the reason in `why` when it registered no usable class.
struct Registration {
    HostMethod constructor;
    HostMethod destructor;
    HostMethod dsp;
    HostMethod float_handler;
    int float_arguments;
};
const Registration *registration(const char **why);

// The calls of the plug-in's methods, each with the console and the
// sample rate (sys_getsr) it sees while it runs. The Instantiation calls of
// LV2 (instantiate, activate, deactivate, cleanup) are never concurrent, so
// one context at a time suffices.
void *construct(const Console &console, double sample_rate, double decay_ms);
void destruct(const Console &console, void *record);
// The dsp method with one descriptor per signal (inlets, then outlets) and
// their counts; true when it added exactly one routine, kept in `chain`.
bool dsp(const Console &console, void *record, int signals, SignalDescriptor *descriptors, int16_t *counts,
         Chain *chain);
// Blocks from the host's allocator (zeroed), for the adapter's own
// buffers, and their return.
void *allocate(const Console &console, long bytes);
void release_block(void *block, long bytes);
// A number at `inlet`, as the host delivers it between two vectors.
void send_float(void *record, int32_t inlet, double value);

}  // namespace msp_lv2
