// SPDX-License-Identifier: GPL-3.0-or-later
// The host interface as a plug-in sees it: the records the host shares with
// a plug-in and the fifteen operations a plug-in may call.
//
// This ABI is our own. A host (the stand-in runtime, the Pure Data adapter)
// implements the operations with C linkage; a plug-in includes only this
// header, its frame and the standard library.
#pragma once

#include <stdint.h>

extern "C" {

// First member of every instance record. The host's private part comes
// first and is never touched by a plug-in.
struct SignalHeader {
    void *host_private[4];
    int32_t inlet;       // index of the inlet the current message came through
    int32_t disabled;    // nonzero: the instance's signal processing is off
    int16_t no_inplace;  // 1: inputs and outputs must be separate vectors
};

// One per signal a dsp method receives: inlets left to right, then outlets.
struct SignalDescriptor {
    int32_t length;
    float *samples;
    float sample_rate;
};

// Opaque class record; a plug-in only keeps the pointer `setup` gives it.
struct HostClass;

// A perform routine gets a pointer to its argument list (entry 0 is the
// routine itself) and returns the list advanced past its last argument.
typedef intptr_t *(*PerformRoutine)(intptr_t *args);

// Any method is registered through this generic function type; the host
// calls it with the arguments its type codes announce.
typedef void (*HostMethod)(void);

// Type codes of creation arguments and messages.
enum HostTypeCode {
    TYPE_NONE = 0,           // no argument; also ends a list of type codes
    TYPE_DEFAULT_FLOAT = 6,  // optional float, 0 when absent
    TYPE_DIRECT = 9,         // the host calls the method with its own argument list
};

// Fills the class slot. After `menu` (always 0) come the type codes of the
// creation arguments, closed by TYPE_NONE. Type codes travel as int, the
// type a variadic argument is promoted to.
void setup(HostClass **class_slot, HostMethod constructor, HostMethod destructor, int16_t record_size, HostMethod menu,
           int type, ...);
// Binds a message selector; the type codes follow, closed by TYPE_NONE.
void addmess(HostMethod method, const char *selector, int type, ...);
// Number handlers: (instance, double) and (instance, int32_t).
void addfloat(HostMethod method);
void addint(HostMethod method);
// A new zeroed instance record of the registered size, or null.
void *newobject(HostClass *class_ptr);
void *outlet_new(void *instance, const char *type);
// Console lines; the formats use %s and %ld only.
void post(const char *format, ...) __attribute__((format(printf, 1, 2)));
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Marks the class set up last as a signal class.
void z_add_signalmethod(void);
void z_dsp_setup(SignalHeader *instance, int16_t signal_inlets);
void z_dsp_free(SignalHeader *instance);
// Adds `routine` to the chain being built, with `count` pointer-sized arguments.
void dsp_add(PerformRoutine routine, int32_t count, ...);
float sys_getsr(void);
// A writable block of `bytes`, or null; returned with the same byte count.
void *t_getbytes(long bytes);
void t_freebytes(void *block, long bytes);

}  // extern "C"

// Reads entry `k` of a perform argument list as the type it was added with.
template <typename T>
inline T perform_arg(const intptr_t *args, int k) {
    return reinterpret_cast<T>(args[k]);
}
template <>
inline int32_t perform_arg<int32_t>(const intptr_t *args, int k) {
    return static_cast<int32_t>(args[k]);
}

// Registers any function through the generic method type.
template <typename F>
inline HostMethod host_method(F function) {
    return reinterpret_cast<HostMethod>(function);
}
