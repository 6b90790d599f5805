// SPDX-License-Identifier: GPL-3.0-or-later
// The fifteen host operations of host/api.h for a plug-in built into an LV2
// binary, and the calls of the plug-in's methods by their real types.
//
// The binary exports only lv2_descriptor (lv2/plugin.map): these
// definitions are local to it, so the plug-in's references bind to them and
// no other library of the host's process sees them.
#include "lv2/host.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace msp_lv2 {
namespace {

struct ClassRecord {
    bool loading = false;
    bool set_up = false;
    bool signal = false;
    bool misused = false;
    Registration registration{};
    int16_t record_size = 0;
};

ClassRecord plugin;

// The method running now, when it is one that may print, allocate or add
// to a chain: set by the calls below, never during run.
const Console *current_console = nullptr;
double current_sample_rate = 0.0;
Chain *collecting = nullptr;
int routines_added = 0;

void count_call() {
    host_stats().calls.fetch_add(1, std::memory_order_relaxed);
}

constexpr int max_type_codes = 16;

// The type codes after the first, up to the closing 0; false if there is no
// closing 0 within max_type_codes.
bool read_type_codes(int first, va_list codes, int *types, int *count) {
    *count = 0;
    for (int type = first; type != TYPE_NONE; type = va_arg(codes, int)) {
        if (*count == max_type_codes) return false;
        types[(*count)++] = type;
    }
    return true;
}

void print_line(bool is_error, const char *format, va_list values) {
    if (current_console == nullptr || format == nullptr) return;
    char text[512];
    vsnprintf(text, sizeof text, format, values);
    current_console->line(current_console->context, is_error, text);
}

struct Scope {
    const Console *saved_console;
    double saved_rate;
    Scope(const Console &console, double sample_rate)
        : saved_console(current_console), saved_rate(current_sample_rate) {
        current_console = &console;
        current_sample_rate = sample_rate;
    }
    ~Scope() {
        current_console = saved_console;
        current_sample_rate = saved_rate;
    }
};

void misuse() {
    plugin.misused = true;
}

bool registering() {
    return plugin.loading && plugin.set_up;
}

using Constructor0 = void *(*)(void);
using Constructor1 = void *(*)(double);
using Destructor = void (*)(void *);
using FloatHandler = void (*)(void *, double);
using DspMethod = void (*)(void *, SignalDescriptor **, int16_t *);

}  // namespace

HostStats &host_stats() {
    static HostStats stats;
    return stats;
}

}  // namespace msp_lv2

using namespace msp_lv2;

// The plug-in's entry, local to the binary.
extern "C" int msp_lv2_plugin_main(void) __asm__("main");

extern "C" {

void setup(HostClass **class_slot, HostMethod constructor, HostMethod destructor, int16_t record_size, HostMethod menu,
           int type, ...) {
    (void)menu;
    count_call();
    int types[max_type_codes];
    int count = 0;
    va_list codes;
    va_start(codes, type);
    bool closed = read_type_codes(type, codes, types, &count);
    va_end(codes);
    if (!plugin.loading || plugin.set_up || !closed || constructor == nullptr || record_size <= 0) {
        return misuse();
    }
    for (int k = 0; k < count; ++k) {
        if (types[k] != TYPE_DEFAULT_FLOAT || k > 0) return misuse();
    }
    plugin.registration.constructor = constructor;
    plugin.registration.destructor = destructor;
    plugin.registration.float_arguments = count;
    plugin.record_size = record_size;
    plugin.set_up = true;
    if (class_slot != nullptr) *class_slot = reinterpret_cast<HostClass *>(&plugin);
}

void addmess(HostMethod method, const char *selector, int type, ...) {
    count_call();
    if (!registering() || method == nullptr || selector == nullptr) return misuse();
    // "assist" and "getinfo" have no place in LV2: port names and the
    // bundle's Turtle say what they would.
    if (strcmp(selector, "dsp") == 0 && type == TYPE_DIRECT) plugin.registration.dsp = method;
}

void addfloat(HostMethod method) {
    count_call();
    if (!registering()) return misuse();
    plugin.registration.float_handler = method;
}

// The decay control is a float: no int message ever reaches the class.
void addint(HostMethod method) {
    count_call();
    (void)method;
    if (!registering()) return misuse();
}

void *newobject(HostClass *class_ptr) {
    count_call();
    if (current_console == nullptr || class_ptr != reinterpret_cast<HostClass *>(&plugin)) {
        misuse();
        return nullptr;
    }
    return t_getbytes(plugin.record_size);
}

// The outlets and inlets are the plug-in's LV2 ports, which the bundle's
// Turtle fixes: there is nothing to make. Plug-ins keep no outlet.
void *outlet_new(void *instance, const char *type) {
    count_call();
    (void)type;
    return instance;
}

void post(const char *format, ...) {
    count_call();
    va_list values;
    va_start(values, format);
    print_line(false, format, values);
    va_end(values);
}

void error(const char *format, ...) {
    count_call();
    va_list values;
    va_start(values, format);
    print_line(true, format, values);
    va_end(values);
}

void z_add_signalmethod(void) {
    count_call();
    if (!registering()) return misuse();
    plugin.signal = true;
}

void z_dsp_setup(SignalHeader *instance, int16_t signal_inlets) {
    count_call();
    (void)instance;
    (void)signal_inlets;
}

// The record itself is returned by the adapter after the destructor.
void z_dsp_free(SignalHeader *instance) {
    count_call();
    (void)instance;
}

void dsp_add(PerformRoutine routine, int32_t count, ...) {
    count_call();
    ++routines_added;
    if (collecting == nullptr || routine == nullptr || count < 0 || count > max_perform_arguments) {
        return misuse();
    }
    collecting->count = count;
    collecting->list[0] = reinterpret_cast<intptr_t>(routine);
    va_list values;
    va_start(values, count);
    for (int32_t k = 0; k < count; ++k) collecting->list[1 + k] = va_arg(values, intptr_t);
    va_end(values);
}

float sys_getsr(void) {
    count_call();
    return static_cast<float>(current_sample_rate);
}

// Every block is zeroed, so that no sample of a buffer depends on what the
// process held there before.
void *t_getbytes(long bytes) {
    count_call();
    if (current_console == nullptr || bytes <= 0) {
        misuse();
        return nullptr;
    }
    void *block = calloc(1, static_cast<size_t>(bytes));
    if (block == nullptr) return nullptr;
    HostStats &stats = host_stats();
    stats.allocations.fetch_add(1, std::memory_order_relaxed);
    stats.live_blocks.fetch_add(1, std::memory_order_relaxed);
    stats.live_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return block;
}

void t_freebytes(void *block, long bytes) {
    count_call();
    if (block == nullptr) return;
    HostStats &stats = host_stats();
    stats.live_blocks.fetch_sub(1, std::memory_order_relaxed);
    stats.live_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    free(block);
}

}  // extern "C"

namespace msp_lv2 {

namespace {
const Registration *register_once(const char **why) {
    plugin.loading = true;
    int status = msp_lv2_plugin_main();
    plugin.loading = false;
    const Registration &r = plugin.registration;
    if (status != 0)
        *why = "its main did not return 0";
    else if (plugin.misused)
        *why = "its main used the host in a way this adapter does not take";
    else if (!plugin.set_up || !plugin.signal)
        *why = "its main registered no signal class";
    else if (r.dsp == nullptr || r.float_handler == nullptr)
        *why = "its class has no dsp method or float handler";
    else
        return &plugin.registration;
    return nullptr;
}
}  // namespace

const Registration *registration(const char **why) {
    static const char *reason = nullptr;
    // A function-local static: initialised once, even by concurrent
    // callers, before any instance is made.
    static const Registration *registered = register_once(&reason);
    *why = reason;
    return registered;
}

void *construct(const Console &console, double sample_rate, double decay_ms) {
    Scope scope(console, sample_rate);
    const Registration &r = plugin.registration;
    if (r.float_arguments == 1) return reinterpret_cast<Constructor1>(r.constructor)(decay_ms);
    return reinterpret_cast<Constructor0>(r.constructor)();
}

void destruct(const Console &console, void *record) {
    Scope scope(console, current_sample_rate);
    const Registration &r = plugin.registration;
    if (r.destructor != nullptr) {
        reinterpret_cast<Destructor>(r.destructor)(record);
    }
    // The record is the host's: newobject gave it, the host takes it back.
    t_freebytes(record, plugin.record_size);
}

bool dsp(const Console &console, void *record, int signals, SignalDescriptor *descriptors, int16_t *counts,
         Chain *chain) {
    Scope scope(console, current_sample_rate);
    SignalDescriptor *pointers[8];
    if (signals > 8) return false;
    for (int k = 0; k < signals; ++k) pointers[k] = &descriptors[k];
    chain->count = -1;
    collecting = chain;
    routines_added = 0;
    reinterpret_cast<DspMethod>(plugin.registration.dsp)(record, pointers, counts);
    collecting = nullptr;
    return routines_added == 1 && chain->count >= 0;
}

void *allocate(const Console &console, long bytes) {
    Scope scope(console, current_sample_rate);
    return t_getbytes(bytes);
}

void release_block(void *block, long bytes) {
    t_freebytes(block, bytes);
}

void send_float(void *record, int32_t inlet, double value) {
    static_cast<SignalHeader *>(record)->inlet = inlet;
    reinterpret_cast<FloatHandler>(plugin.registration.float_handler)(record, value);
}

}  // namespace msp_lv2
