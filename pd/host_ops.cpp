// SPDX-License-Identifier: GPL-3.0-or-later
// The fifteen host operations of host/api.h for a plug-in built as a Pure
// Data external, and the calls of the plug-in's methods by their real types.
//
// Pd's own process exports post, error, outlet_new, dsp_add, sys_getsr,
// t_getbytes and t_freebytes with other meanings or types. These
// definitions are hidden (the target is built with hidden visibility and a
// version script that exports only the setup function), so the plug-in's
// references to the names bind to them inside the external when it is
// linked and never reach Pd's. The Pd side (adapter.cpp) in turn never
// names those Pd functions: it reaches them through other Pd functions or
// through the dynamic linker.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/api.h"
#include "pd/bridge.h"

namespace {

// The longest list of type codes read before a missing closing 0 is
// assumed.
constexpr int max_type_codes = 16;
// The most arguments a perform routine may be given.
constexpr int32_t max_perform_arguments = 64;

std::vector<int> read_type_codes(int first, va_list codes) {
    std::vector<int> types;
    for (int type = first; type != TYPE_NONE; type = va_arg(codes, int)) {
        if (static_cast<int>(types.size()) == max_type_codes) {
            msp_pd::misuse("a list of type codes is not closed by 0");
            break;
        }
        types.push_back(type);
    }
    return types;
}

void print_line(bool is_error, const char *format, va_list values) {
    if (format == nullptr) return;
    va_list copy;
    va_copy(copy, values);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::string text(static_cast<size_t>(length), '\0');
    vsnprintf(&text[0], text.size() + 1, format, values);
    msp_pd::console_line(is_error, text.c_str());
}

using Constructor0 = void *(*)(void);
using Constructor1 = void *(*)(double);
using Constructor2 = void *(*)(double, double);
using Constructor3 = void *(*)(double, double, double);
using Destructor = void (*)(void *);
using FloatHandler = void (*)(void *, double);
using IntHandler = void (*)(void *, int32_t);
using DspMethod = void (*)(void *, SignalDescriptor **, int16_t *);

}  // namespace

extern "C" {

void setup(HostClass **class_slot, HostMethod constructor, HostMethod destructor, int16_t record_size, HostMethod menu,
           int type, ...) {
    (void)menu;
    va_list codes;
    va_start(codes, type);
    std::vector<int> types = read_type_codes(type, codes);
    va_end(codes);
    msp_pd::class_setup(reinterpret_cast<void **>(class_slot), constructor, destructor, record_size, types.data(),
                        static_cast<int>(types.size()));
}

void addmess(HostMethod method, const char *selector, int type, ...) {
    va_list codes;
    va_start(codes, type);
    std::vector<int> types = read_type_codes(type, codes);
    va_end(codes);
    msp_pd::class_message(method, selector, types.data(), static_cast<int>(types.size()));
}

void addfloat(HostMethod method) {
    msp_pd::class_float(method);
}

void addint(HostMethod method) {
    msp_pd::class_int(method);
}

void *newobject(HostClass *class_ptr) {
    return msp_pd::record_new(class_ptr);
}

void *outlet_new(void *instance, const char *type) {
    return msp_pd::record_outlet_new(instance, type);
}

void post(const char *format, ...) {
    va_list values;
    va_start(values, format);
    print_line(false, format, values);
    va_end(values);
}

void error(const char *format, ...) {
    va_list values;
    va_start(values, format);
    print_line(true, format, values);
    va_end(values);
}

void z_add_signalmethod(void) {
    msp_pd::class_signal();
}

void z_dsp_setup(SignalHeader *instance, int16_t signal_inlets) {
    msp_pd::record_signal_inlets(instance, signal_inlets);
}

void z_dsp_free(SignalHeader *instance) {
    msp_pd::record_signals_released(instance);
}

void dsp_add(PerformRoutine routine, int32_t count, ...) {
    if (routine == nullptr || count < 0 || count > max_perform_arguments) {
        msp_pd::misuse("dsp_add with no routine or a bad argument count");
        return;
    }
    intptr_t arguments[max_perform_arguments];
    va_list values;
    va_start(values, count);
    for (int32_t k = 0; k < count; ++k) arguments[k] = va_arg(values, intptr_t);
    va_end(values);
    msp_pd::chain_add(reinterpret_cast<msp_pd::Method>(routine), count, arguments);
}

float sys_getsr(void) {
    return msp_pd::sample_rate();
}

void *t_getbytes(long bytes) {
    return msp_pd::bytes_get(bytes);
}

void t_freebytes(void *block, long bytes) {
    msp_pd::bytes_free(block, bytes);
}

}  // extern "C"

namespace msp_pd {

int call_main(int (*plugin_main)(void)) {
    return plugin_main();
}

void *call_constructor(Method constructor, const double *a, int count) {
    switch (count) {
        case 0:
            return reinterpret_cast<Constructor0>(constructor)();
        case 1:
            return reinterpret_cast<Constructor1>(constructor)(a[0]);
        case 2:
            return reinterpret_cast<Constructor2>(constructor)(a[0], a[1]);
        case 3:
            return reinterpret_cast<Constructor3>(constructor)(a[0], a[1], a[2]);
        default:
            return nullptr;
    }
}

void call_destructor(Method destructor, void *record) {
    reinterpret_cast<Destructor>(destructor)(record);
}

void call_float(Method handler, void *record, int32_t inlet, double value) {
    static_cast<SignalHeader *>(record)->inlet = inlet;
    reinterpret_cast<FloatHandler>(handler)(record, value);
}

void call_int(Method handler, void *record, int32_t inlet, int32_t value) {
    static_cast<SignalHeader *>(record)->inlet = inlet;
    reinterpret_cast<IntHandler>(handler)(record, value);
}

void call_plain(Method method) {
    method();
}

void call_dsp(Method dsp, void *record, int signals, float *const *vectors, const int32_t *lengths, const float *rates,
              const int16_t *counts) {
    std::vector<SignalDescriptor> descriptors(static_cast<size_t>(signals));
    std::vector<SignalDescriptor *> pointers(static_cast<size_t>(signals));
    for (int k = 0; k < signals; ++k) {
        descriptors[k] = SignalDescriptor{lengths[k], vectors[k], rates[k]};
        pointers[k] = &descriptors[k];
    }
    std::vector<int16_t> count_copy(counts, counts + signals);
    reinterpret_cast<DspMethod>(dsp)(record, pointers.data(), count_copy.data());
}

void record_set_owner(void *record, void *owner) {
    static_cast<SignalHeader *>(record)->host_private[0] = owner;
}

bool record_no_inplace(const void *record) {
    return static_cast<const SignalHeader *>(record)->no_inplace != 0;
}

}  // namespace msp_pd
