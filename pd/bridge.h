// SPDX-License-Identifier: GPL-3.0-or-later
// Between the two halves of the Pure Data adapter. host_ops.cpp sees only
// host/api.h, adapter.cpp sees only Pd's headers: the two declare functions
// of the same C names with different types (outlet_new, t_getbytes, ...),
// so no file may include both. What crosses over is plain C types and
// functions of C++ linkage in this namespace, which cannot collide with any
// C name of Pd's process.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace msp_pd {

using Method = void (*)(void);

// --- Implemented by adapter.cpp (the Pd side), called by host_ops.cpp ----

void class_setup(void **class_slot, Method constructor, Method destructor, long record_size, const int *argument_types,
                 int argument_count);
void class_message(Method method, const char *selector, const int *types, int type_count);
void class_float(Method method);
void class_int(Method method);
void class_signal();
void *record_new(void *class_token);
void *record_outlet_new(void *record, const char *type);
void record_signal_inlets(void *record, int16_t count);
void record_signals_released(void *record);
void chain_add(Method routine, int32_t count, const intptr_t *arguments);
float sample_rate();
void *bytes_get(long bytes);
void bytes_free(void *block, long bytes);
void console_line(bool is_error, const char *text);
// Reports a host operation used where it makes no sense (outside main, on
// a record this host did not make, ...).
void misuse(const char *text);

// --- Implemented by host_ops.cpp (the ABI side), called by adapter.cpp ---
// Only this side knows the records' and the methods' real types.

int call_main(int (*plugin_main)(void));
void *call_constructor(Method constructor, const double *arguments, int count);
void call_destructor(Method destructor, void *record);
void call_float(Method handler, void *record, int32_t inlet, double value);
void call_int(Method handler, void *record, int32_t inlet, int32_t value);
void call_plain(Method method);
// The dsp method: `vectors`, `lengths` and `rates` hold one entry per
// signal, inlets first; `counts` the connection counts in the same order.
void call_dsp(Method dsp, void *record, int signals, float *const *vectors, const int32_t *lengths, const float *rates,
              const int16_t *counts);

// The host's private part of a record's header: the Pd object it belongs to.
void record_set_owner(void *record, void *owner);
bool record_no_inplace(const void *record);

}  // namespace msp_pd

namespace msp_pd {
// Runs the plug-in's `main` (adapter.cpp) and makes its Pd class, named
// `class_name`.
void load(const char *class_name, int (*plugin_main)(void));
}  // namespace msp_pd
