// SPDX-License-Identifier: GPL-3.0-or-later
// The Pd side of the adapter: one plug-in's class as a Pd class, its
// records behind Pd objects, its messages, its dsp method and its console.
//
// This file never names post, error, outlet_new, dsp_add, sys_getsr,
// t_getbytes or t_freebytes: inside the external those names are the
// plug-in's host operations (host_ops.cpp). Pd's console is reached through
// logpost and pd_error, its allocator through getbytes and freebytes, its
// chain through dsp_addv, dsp_add_copy and dsp_add_zero, and outlet_new and
// sys_getsr, which have no other name, through the dynamic linker. Of
// m_imp.h only functions are used (the signal inlets and outlets of an
// object, an inlet's scalar), none of its structures.
//
// Connection counts: Pd's dsp call carries none, so they are counted from
// the patch, over the connections of the object's canvas (see
// connection_counts).
#include <dlfcn.h>
#include <math.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#include <stdint.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include "m_pd.h"
#include "m_imp.h"
#include "g_canvas.h"
}

#include "pd/bridge.h"

static_assert(sizeof(t_int) == sizeof(intptr_t), "perform arguments are pointer-sized in both ABIs");
static_assert(sizeof(t_sample) == sizeof(float), "the plug-ins process 32-bit float vectors");

namespace msp_pd {
namespace {

// Type codes of host/api.h (not included here: see bridge.h).
constexpr int type_default_float = 6;
constexpr int type_direct = 9;

struct PluginClass {
    const char *name = "(unnamed)";
    bool loading = false;
    bool set_up = false;
    bool signal = false;
    Method constructor = nullptr;
    Method destructor = nullptr;
    Method dsp = nullptr;
    Method assist = nullptr;
    Method getinfo = nullptr;
    Method float_handler = nullptr;
    Method int_handler = nullptr;
    long record_size = 0;
    int float_arguments = 0;
    t_class *pd_class = nullptr;
};

// An external holds one plug-in, so one class.
PluginClass plugin;

struct Box {
    t_object object;
    // The scalar Pd keeps for an unconnected main signal inlet. Nothing
    // writes it (floats go to the plug-in's handler), so an unconnected
    // inlet reads zeros, as in the stand-in host.
    t_float main_scalar;
    void *record;
    t_canvas *canvas;
    bool constructed;
    int16_t signal_inlets;
    t_sample *copies;
    size_t copies_bytes;
};

// Pd's own functions whose names the external gives to host operations.
t_outlet *(*pd_outlet_new)(t_object *, t_symbol *) = nullptr;
t_float (*pd_sys_getsr)(void) = nullptr;

// The object whose method runs now: the constructor's, a message's or the
// dsp method's. Console lines are attributed to it, so that Pd's "find last
// error" finds it.
Box *current = nullptr;
Box *constructing = nullptr;
bool collecting = false;

std::unordered_map<void *, Box *> &records() {
    static std::unordered_map<void *, Box *> map;
    return map;
}

struct Current {
    Box *saved;
    explicit Current(Box *box) : saved(current) { current = box; }
    ~Current() { current = saved; }
};

Box *box_of(void *record, const char *operation) {
    auto found = records().find(record);
    if (found != records().end()) return found->second;
    if (constructing != nullptr && constructing->record == nullptr) {
        pd_error(constructing, "%s: %s before newobject", plugin.name, operation);
    } else {
        pd_error(current, "%s: %s with a record this host did not make", plugin.name, operation);
    }
    return nullptr;
}

// --- numbers ---------------------------------------------------------------

void dispatch_float(Box *box, int32_t inlet, t_float value) {
    if (plugin.float_handler == nullptr) {
        pd_error(box, "%s: no method for 'float'", plugin.name);
        return;
    }
    Current scope(box);
    call_float(plugin.float_handler, box->record, inlet, static_cast<double>(value));
}

// Pd has no integers: the message "int N" stands for the host's int.
void dispatch_int(Box *box, int32_t inlet, t_float value) {
    if (plugin.int_handler == nullptr) {
        pd_error(box, "%s: no method for 'int'", plugin.name);
        return;
    }
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        pd_error(box, "%s: int %g is not a 32-bit integer", plugin.name, static_cast<double>(value));
        return;
    }
    Current scope(box);
    call_int(plugin.int_handler, box->record, inlet, static_cast<int32_t>(value));
}

void box_float(Box *box, t_float value) {
    dispatch_float(box, 0, value);
}
void box_int(Box *box, t_float value) {
    dispatch_int(box, 0, value);
}

// A Pd signal inlet other than the main one keeps a float it receives as
// its scalar and tells no one (it refuses any other message), while the
// plug-ins take numbers at their signal inlets through their handlers. So
// each extra signal inlet starts with a scalar no Pd message makes, and at
// every block boundary a scalar that changed is handed to the float
// handler and set back. A number there thus takes effect at the next
// block, as it would if it went to the handler at once (Pd sends messages
// between blocks), while DSP runs; the last of several in one block wins.
// Nothing is changed of Pd's own classes or objects.
constexpr uint32_t no_number_bits = 0x7fc0b2c3;  // a quiet NaN of a payload of its own

t_float no_number() {
    t_float value;
    memcpy(&value, &no_number_bits, sizeof value);
    return value;
}

bool is_number(const t_float *scalar) {
    uint32_t bits;
    memcpy(&bits, scalar, sizeof bits);
    return bits != no_number_bits;
}

t_int *numbers_perform(t_int *w) {
    Box *box = reinterpret_cast<Box *>(w[1]);
    for (int32_t inlet = 1; inlet < box->signal_inlets; ++inlet) {
        t_float *scalar = obj_findsignalscalar(&box->object, inlet);
        if (scalar == nullptr || !is_number(scalar)) continue;
        const t_float value = *scalar;
        *scalar = no_number();
        dispatch_float(box, inlet, value);
    }
    return w + 2;
}

// --- construction and destruction ------------------------------------------

void box_free(Box *box);

void *box_new(t_symbol *, int argc, t_atom *argv) {
    if (argc > plugin.float_arguments) {
        pd_error(nullptr, "%s: takes %d creation argument%s, got %d", plugin.name, plugin.float_arguments,
                 plugin.float_arguments == 1 ? "" : "s", argc);
        return nullptr;
    }
    double arguments[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < argc; ++k) {
        if (argv[k].a_type != A_FLOAT) {
            pd_error(nullptr, "%s: creation argument %d is not a number", plugin.name, k + 1);
            return nullptr;
        }
        arguments[k] = static_cast<double>(argv[k].a_w.w_float);
    }
    Box *box = reinterpret_cast<Box *>(pd_new(plugin.pd_class));
    box->canvas = canvas_getcurrent();
    void *record;
    {
        Current scope(box);
        Box *outer = constructing;
        constructing = box;
        record = call_constructor(plugin.constructor, arguments, plugin.float_arguments);
        constructing = outer;
    }
    if (record == nullptr || record != box->record) {
        if (record != nullptr) {
            pd_error(nullptr, "%s: the constructor returned a record newobject did not give", plugin.name);
        }
        // Pd prints its own "couldn't create" for the null result.
        pd_free(&box->object.ob_pd);
        return nullptr;
    }
    box->constructed = true;
    return box;
}

void box_free(Box *box) {
    if (box->constructed && plugin.destructor != nullptr) {
        Current scope(box);
        call_destructor(plugin.destructor, box->record);
    }
    if (box->record != nullptr) {
        records().erase(box->record);
        freebytes(box->record, static_cast<size_t>(plugin.record_size));
        box->record = nullptr;
    }
    if (box->copies != nullptr) freebytes(box->copies, box->copies_bytes);
    box->copies = nullptr;
}

// --- signal processing ------------------------------------------------------

void add_count(int16_t &count) {
    if (count < INT16_MAX) ++count;
}

// Pd's dsp call carries no connection counts, so they are read from the
// patch: every connection in the object's canvas that ends at one of its
// signal inlets and comes from a signal outlet (a control connection into a
// signal inlet carries no signal), and every connection from one of its
// signal outlets.
void connection_counts(Box *box, int first_inlet, int inlets, int outlets, int16_t *counts) {
    for (int k = 0; k < inlets + outlets; ++k) counts[k] = 0;
    if (box->canvas == nullptr) return;
    t_linetraverser lines;
    linetraverser_start(&lines, box->canvas);
    while (linetraverser_next(&lines) != nullptr) {
        if (lines.tr_ob2 == &box->object && obj_issignalinlet(&box->object, lines.tr_inno) &&
            obj_issignaloutlet(lines.tr_ob, lines.tr_outno)) {
            int index = obj_siginletindex(&box->object, lines.tr_inno) - first_inlet;
            if (index >= 0 && index < inlets) add_count(counts[index]);
        }
        if (lines.tr_ob == &box->object && obj_issignaloutlet(&box->object, lines.tr_outno)) {
            int index = obj_sigoutletindex(&box->object, lines.tr_outno);
            if (index >= 0 && index < outlets) add_count(counts[inlets + index]);
        }
    }
}

#if defined(__SSE__)
// Pd runs its DSP with denormals flushed to zero (the MXCSR's FTZ and DAZ
// bits), the stand-in host with the processor's default IEEE arithmetic.
// The plug-ins' results for tiny values, and their tests of a part against
// zero, differ between the two; so each perform routine runs with the
// default arithmetic and Pd's mode is restored after it.
constexpr unsigned int flush_to_zero = 0x8000;
constexpr unsigned int denormals_are_zero = 0x0040;

t_int *ieee_perform(t_int *w) {
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr(saved & ~(flush_to_zero | denormals_are_zero));
    t_int *next = reinterpret_cast<t_perfroutine>(w[1])(w + 1);
    _mm_setcsr(saved);
    return next;
}
#endif

void box_dsp(Box *box, t_signal **sp) {
    const int pd_inlets = obj_nsiginlets(&box->object);
    const int outlets = obj_nsigoutlets(&box->object);
    // Pd gives a signal class its main signal inlet even when the plug-in
    // asks for none; such a leading signal is not the plug-in's.
    const int inlets = box->signal_inlets < pd_inlets ? box->signal_inlets : pd_inlets;
    const int first = pd_inlets - inlets;
    const int signals = inlets + outlets;
    std::vector<float *> vectors(static_cast<size_t>(signals));
    std::vector<int32_t> lengths(static_cast<size_t>(signals));
    std::vector<float> rates(static_cast<size_t>(signals));
    for (int k = 0; k < signals; ++k) {
        t_signal *signal = sp[k < inlets ? first + k : pd_inlets + (k - inlets)];
        vectors[k] = signal->s_vec;
        lengths[k] = signal->s_n;
        rates[k] = signal->s_sr;
    }
    std::vector<int16_t> counts(static_cast<size_t>(signals));
    connection_counts(box, first, inlets, outlets, counts.data());
    // Pd fills the vector of an unconnected signal inlet with its scalar,
    // which at the extra inlets holds numbers for the handler, not samples:
    // the plug-in gets zeros there, as in the stand-in host.
    for (int k = 1; k < inlets; ++k) {
        if (counts[k] == 0) dsp_add_zero(vectors[k], lengths[k]);
    }
    // Pd reuses the vector of an input it no longer needs for an output.
    // A plug-in that asks for separate vectors gets a private copy of every
    // such input, made by the chain before its perform routine runs.
    if (record_no_inplace(box->record)) {
        size_t needed = 0;
        for (int k = 0; k < inlets; ++k) needed += static_cast<size_t>(lengths[k]) * sizeof(t_sample);
        if (needed != box->copies_bytes) {
            // The previous chain, which read the old copies, is gone by the
            // time Pd calls dsp methods again.
            if (box->copies != nullptr) freebytes(box->copies, box->copies_bytes);
            box->copies = needed > 0 ? static_cast<t_sample *>(getbytes(needed)) : nullptr;
            box->copies_bytes = box->copies != nullptr ? needed : 0;
        }
        t_sample *copy = box->copies;
        for (int k = 0; k < inlets && copy != nullptr; ++k) {
            bool shared = false;
            for (int j = inlets; j < signals; ++j) shared = shared || vectors[j] == vectors[k];
            if (shared) {
                dsp_add_copy(vectors[k], copy, lengths[k]);
                vectors[k] = copy;
            }
            copy += lengths[k];
        }
    }
    if (box->signal_inlets > 1) {
        t_int argument = reinterpret_cast<t_int>(box);
        dsp_addv(numbers_perform, 1, &argument);
    }
    Current scope(box);
    collecting = true;
    call_dsp(plugin.dsp, box->record, signals, vectors.data(), lengths.data(), rates.data(), counts.data());
    collecting = false;
}

void box_getinfo(Box *box) {
    Current scope(box);
    call_plain(plugin.getinfo);
}

// --- loading -----------------------------------------------------------------

template <typename F>
bool resolve(F &slot, const char *name) {
    slot = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (slot == nullptr) return false;
    // The external's own function of the name is hidden, so the dynamic
    // linker cannot return it; make sure all the same.
    Dl_info found, self;
    if (dladdr(reinterpret_cast<void *>(slot), &found) == 0 || dladdr(reinterpret_cast<void *>(&plugin), &self) == 0 ||
        found.dli_fbase == self.dli_fbase) {
        slot = nullptr;
        return false;
    }
    return true;
}

void make_pd_class() {
    plugin.pd_class = class_new(gensym(plugin.name), reinterpret_cast<t_newmethod>(reinterpret_cast<t_method>(box_new)),
                                reinterpret_cast<t_method>(box_free), sizeof(Box), CLASS_DEFAULT, A_GIMME, A_NULL);
    CLASS_MAINSIGNALIN(plugin.pd_class, Box, main_scalar);
    // After CLASS_MAINSIGNALIN, which would take the float method for the
    // main inlet's scalar.
    class_addfloat(plugin.pd_class, reinterpret_cast<t_method>(box_float));
    class_addmethod(plugin.pd_class, reinterpret_cast<t_method>(box_int), gensym("int"), A_FLOAT, A_NULL);
    if (plugin.dsp != nullptr) {
        class_addmethod(plugin.pd_class, reinterpret_cast<t_method>(box_dsp), gensym("dsp"), A_CANT, A_NULL);
    }
    if (plugin.getinfo != nullptr) {
        class_addmethod(plugin.pd_class, reinterpret_cast<t_method>(box_getinfo), gensym("getinfo"), A_NULL);
    }
}

}  // namespace

// --- the host operations' Pd side ----------------------------------------------

void class_setup(void **class_slot, Method constructor, Method destructor, long record_size, const int *argument_types,
                 int argument_count) {
    if (!plugin.loading) return misuse("setup outside main");
    if (plugin.set_up) return misuse("setup called twice; one class per plug-in");
    int floats = 0;
    for (int k = 0; k < argument_count; ++k) {
        if (argument_types[k] != type_default_float || floats == 3) {
            return misuse("creation arguments other than up to three optional floats");
        }
        ++floats;
    }
    if (constructor == nullptr) return misuse("setup without a constructor");
    if (record_size < 0) return misuse("setup with a negative record size");
    plugin.constructor = constructor;
    plugin.destructor = destructor;
    plugin.record_size = record_size;
    plugin.float_arguments = floats;
    plugin.set_up = true;
    if (class_slot != nullptr) *class_slot = &plugin;
}

void class_message(Method method, const char *selector, const int *types, int type_count) {
    if (!plugin.loading || !plugin.set_up) return misuse("addmess outside the class's registration");
    if (selector == nullptr || method == nullptr) return misuse("addmess without a method or selector");
    bool direct = type_count == 1 && types[0] == type_direct;
    if (strcmp(selector, "dsp") == 0 && direct) {
        plugin.dsp = method;
    } else if (strcmp(selector, "assist") == 0 && direct) {
        // Kept, but unused: Pd 0.53 shows no tooltips for inlets or outlets
        // and has no call through which an external could give one.
        plugin.assist = method;
    } else if (strcmp(selector, "getinfo") == 0 && type_count == 0) {
        plugin.getinfo = method;
    } else {
        pd_error(nullptr, "%s: message '%s' is not available in Pd", plugin.name, selector);
    }
}

void class_float(Method method) {
    if (!plugin.loading || !plugin.set_up) return misuse("addfloat outside the class's registration");
    plugin.float_handler = method;
}

void class_int(Method method) {
    if (!plugin.loading || !plugin.set_up) return misuse("addint outside the class's registration");
    plugin.int_handler = method;
}

void class_signal() {
    if (!plugin.loading || !plugin.set_up) return misuse("z_add_signalmethod outside the class's registration");
    plugin.signal = true;
}

void *record_new(void *class_token) {
    if (constructing == nullptr || class_token != &plugin) {
        misuse("newobject outside the class's constructor");
        return nullptr;
    }
    if (constructing->record != nullptr) {
        misuse("newobject called twice in one constructor");
        return nullptr;
    }
    long bytes = plugin.record_size;
    void *record = bytes > 0 ? getbytes(static_cast<size_t>(bytes)) : nullptr;
    if (record == nullptr) return nullptr;
    record_set_owner(record, constructing);
    constructing->record = record;
    records()[record] = constructing;
    return record;
}

void *record_outlet_new(void *record, const char *type) {
    Box *box = box_of(record, "outlet_new");
    if (box == nullptr) return nullptr;
    if (type == nullptr) {
        misuse("outlet_new without a type");
        return nullptr;
    }
    t_symbol *kind = strcmp(type, "signal") == 0 ? &s_signal : gensym(type);
    return pd_outlet_new(&box->object, kind);
}

void record_signal_inlets(void *record, int16_t count) {
    Box *box = box_of(record, "z_dsp_setup");
    if (box == nullptr) return;
    if (count < 0) return misuse("z_dsp_setup with a negative number of inlets");
    if (box->signal_inlets != 0) return misuse("z_dsp_setup called twice");
    // The leftmost is Pd's main signal inlet; the others are made here.
    for (int16_t k = 1; k < count; ++k) signalinlet_new(&box->object, no_number());
    box->signal_inlets = count;
}

void record_signals_released(void *record) {
    (void)box_of(record, "z_dsp_free");
}

void chain_add(Method routine, int32_t count, const intptr_t *arguments) {
    if (!collecting) return misuse("dsp_add outside a dsp method");
#if defined(__SSE__)
    // The wrapper's list is the routine's list with the wrapper in front:
    // the routine, given the list from its own entry on, finds itself at
    // entry 0 and its arguments after it, and the pointer it returns is the
    // one the wrapper must return.
    std::vector<t_int> list;
    list.push_back(reinterpret_cast<t_int>(routine));
    list.insert(list.end(), arguments, arguments + count);
    dsp_addv(ieee_perform, count + 1, list.data());
#else
    std::vector<t_int> list(arguments, arguments + count);
    dsp_addv(reinterpret_cast<t_perfroutine>(routine), count, list.data());
#endif
}

float sample_rate() {
    return pd_sys_getsr();
}

void *bytes_get(long bytes) {
    if (bytes <= 0) return nullptr;
    return getbytes(static_cast<size_t>(bytes));
}

void bytes_free(void *block, long bytes) {
    if (block == nullptr || bytes <= 0) return misuse("t_freebytes of a null block or of no bytes");
    freebytes(block, static_cast<size_t>(bytes));
}

void console_line(bool is_error, const char *text) {
    if (is_error) {
        pd_error(current, "%s", text);
    } else {
        // Pd's post, which this file cannot name, is startpost and endpost
        // in one: a plain line (logpost would mark it with its level).
        startpost("%s", text);
        endpost();
    }
}

void misuse(const char *text) {
    pd_error(current, "%s: %s", plugin.name, text);
}

// Called by the external's setup function: runs the plug-in's main and
// turns what it registered into a Pd class.
void load(const char *class_name, int (*plugin_main)(void)) {
    plugin.name = class_name;
    if (!resolve(pd_outlet_new, "outlet_new") || !resolve(pd_sys_getsr, "sys_getsr")) {
        pd_error(nullptr, "%s: this Pd lacks outlet_new or sys_getsr", class_name);
        return;
    }
    plugin.loading = true;
    int status = call_main(plugin_main);
    plugin.loading = false;
    if (status != 0) logpost(nullptr, PD_ERROR, "%s: main returned %d", class_name, status);
    if (!plugin.set_up) {
        pd_error(nullptr, "%s: the plug-in registers no class", class_name);
        return;
    }
    if (!plugin.signal) {
        pd_error(nullptr, "%s: the plug-in's class is not a signal class", class_name);
        return;
    }
    make_pd_class();
}

}  // namespace msp_pd
