// SPDX-License-Identifier: GPL-3.0-or-later
// The host operations a plug-in calls, on top of the process's Runtime.
// None of them throws: what a plug-in does wrong is recorded as a problem
// and the call does nothing harmful.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/runtime.h"

namespace msp {

// Longest list of type codes read before the host gives up looking for
// the closing 0.
constexpr int max_type_codes = 16;
// Most arguments a dsp_add call may carry.
constexpr int32_t max_perform_arguments = 64;

// Holds the logic behind the C functions at the end. Three pointers in the Runtime tell which call
// into a plug-in is under way: `registering_` during main, `constructing_` during a constructor,
// `collecting_` during a dsp method. An operation tied to one of these phases checks its pointer
// first and records a problem when it is null.
struct HostCalls {
    static Runtime &runtime() { return Runtime::get(); }

    static void log(std::string call) { runtime().calls_.push_back(std::move(call)); }
    static void problem(std::string text) { runtime().problems_.push_back(std::move(text)); }

    // The first code is a named parameter and the rest come from `codes`. Two float codes followed
    // by the closing 0 give a list of two; a first code of TYPE_NONE gives an empty list without
    // touching `codes`.
    static std::vector<int> type_codes(int first, va_list codes) {
        std::vector<int> types;
        for (int type = first; type != TYPE_NONE; type = va_arg(codes, int)) {
            // Tested before the push, so 16 codes are accepted and a seventeenth that is not 0 is
            // reported. The 16 already read are kept.
            if (static_cast<int>(types.size()) == max_type_codes) {
                problem("type code list not closed by 0");
                break;
            }
            types.push_back(type);
        }
        return types;
    }

    // Needs both a running main and an earlier successful setup, so a plug-in has to call setup
    // before it adds any method. Returns null after recording the problem.
    static PluginClass *registering(const char *call) {
        PluginClass *plugin = runtime().registering_;
        if (plugin == nullptr || !runtime().class_set_up_) {
            problem(std::string(call) + " called outside a plug-in's registration");
            return nullptr;
        }
        return plugin;
    }

    // Finds the Object by comparing record addresses. The pointer from the plug-in is never
    // followed, so an unknown one can be reported instead of read.
    static Object *object_of(void *instance, const char *call) {
        if (instance == nullptr) {
            problem(std::string(call) + " called with no instance");
            return nullptr;
        }
        for (const auto &known : runtime().objects_) {
            if (known->record_ == instance) return known.get();
        }
        problem(std::string(call) + " called with a record the host did not make");
        return nullptr;
    }

    static void print(Channel channel, const char *format, va_list values) {
        runtime().console().add(channel, console_text(format, values));
    }

    static void setup(HostClass **class_slot, HostMethod constructor, HostMethod destructor, int16_t record_size,
                      HostMethod menu, int type, va_list arguments) {
        (void)menu;
        // Logged ahead of the checks, so that a refused call still shows up as a host call.
        log("setup");
        Runtime &rt = runtime();
        PluginClass *plugin = rt.registering_;
        if (plugin == nullptr) {
            problem("setup called outside a plug-in's main");
            return;
        }
        // The first registration stays as it was when a second one is refused.
        if (rt.class_set_up_) {
            problem(plugin->name + ": setup called twice; one class per plug-in");
            return;
        }
        plugin->argument_types = type_codes(type, arguments);
        plugin->constructor = constructor;
        plugin->destructor = destructor;
        plugin->record_size = record_size;
        // Opens the way for addmess, addfloat and the others; Runtime::load reads the same flag
        // after main to learn whether a class was registered.
        rt.class_set_up_ = true;
        // The plug-in gets the class's own address and passes it back to newobject, which compares
        // it with the class being constructed.
        if (class_slot != nullptr) *class_slot = plugin;
    }

    // A selector added twice keeps the later method. A null selector is logged as "(null)" and
    // adds nothing.
    static void addmess(HostMethod method, const char *selector, int type, va_list arguments) {
        log(std::string("addmess ") + (selector != nullptr ? selector : "(null)"));
        PluginClass *plugin = registering("addmess");
        if (plugin == nullptr || selector == nullptr) return;
        plugin->messages[selector] = {method, type_codes(type, arguments)};
    }

    static void addfloat(HostMethod method) {
        log("addfloat");
        if (PluginClass *plugin = registering("addfloat")) plugin->float_handler = method;
    }

    static void addint(HostMethod method) {
        log("addint");
        if (PluginClass *plugin = registering("addint")) plugin->int_handler = method;
    }

    // Runtime::load refuses a class that never makes this call.
    static void z_add_signalmethod(void) {
        log("z_add_signalmethod");
        if (PluginClass *plugin = registering("z_add_signalmethod")) plugin->signal_class = true;
    }

    // Makes the record the plug-in works on and the host's Object beside it. The Object owns no
    // class: it points to the one whose constructor is running.
    static void *newobject(HostClass *class_ptr) {
        log("newobject");
        Runtime &rt = runtime();
        if (rt.constructing_ == nullptr || class_ptr != rt.constructing_class_) {
            problem("newobject called outside the constructor of its class");
            return nullptr;
        }
        long bytes = class_ptr->record_size;
        // The record begins with a SignalHeader that is written to below, so a smaller size is
        // reported and raised to the header's size.
        if (bytes < static_cast<long>(sizeof(SignalHeader))) {
            problem(class_ptr->name + ": record size " + std::to_string(bytes) + " is smaller than the signal header");
            bytes = sizeof(SignalHeader);
        }
        void *record = rt.allocator_.allocate(bytes);
        // Nothing has been registered yet, so a failed allocation leaves no Object behind.
        if (record == nullptr) return nullptr;
        auto object = std::make_unique<Object>();
        object->class_ = class_ptr;
        object->record_ = record;
        object->record_bytes_ = bytes;
        static_cast<SignalHeader *>(record)->host_private[0] = object.get();
        // The raw pointer has to be taken first: after the move on the next line `object` is null.
        // Runtime::create uses this list to find which Object belongs to the record the
        // constructor returns.
        rt.constructing_->push_back(object.get());
        rt.objects_.push_back(std::move(object));
        return record;
    }

    // Only counts the outlet. `type` goes into the log and is not checked.
    static void *outlet_new(void *instance, const char *type) {
        log(std::string("outlet_new ") + (type != nullptr ? type : "(null)"));
        Object *object = object_of(instance, "outlet_new");
        if (object == nullptr) return nullptr;
        ++object->outlets_;
        // Any non-null token will do: plug-ins keep none of them.
        return &object->outlets_;
    }

    static void post(const char *format, va_list arguments) {
        log("post");
        if (format == nullptr) return;
        print(Channel::Post, format, arguments);
    }

    static void error(const char *format, va_list arguments) {
        log("error");
        if (format == nullptr) return;
        print(Channel::Error, format, arguments);
    }

    // The number counts towards the descriptors Runtime::dsp requires and sets the range of inlets
    // a message may name. A negative one is refused and the earlier number stays.
    static void z_dsp_setup(SignalHeader *instance, int16_t signal_inlets) {
        log("z_dsp_setup " + std::to_string(signal_inlets));
        Object *object = object_of(instance, "z_dsp_setup");
        if (object == nullptr) return;
        if (signal_inlets < 0) {
            problem(object->name() + ": z_dsp_setup with " + std::to_string(signal_inlets) + " inlets");
            return;
        }
        object->signal_inlets_ = signal_inlets;
    }

    // Sets a flag that Runtime::destroy checks after the destructor. A second call is reported,
    // and the flag stays set.
    static void z_dsp_free(SignalHeader *instance) {
        log("z_dsp_free");
        Object *object = object_of(instance, "z_dsp_free");
        if (object == nullptr) return;
        if (object->dsp_freed_) problem(object->name() + ": z_dsp_free called twice");
        object->dsp_freed_ = true;
    }

    // Packs the routine and its arguments into one list, the routine at entry 0. A count of 3
    // gives four entries, and PerformCall::run then expects the routine to return the address just
    // after the fourth.
    static void dsp_add(PerformRoutine routine, int32_t count, va_list arguments) {
        log("dsp_add " + std::to_string(count));
        Runtime &rt = runtime();
        if (rt.collecting_ == nullptr) {
            problem("dsp_add called outside a dsp method");
            return;
        }
        // Runtime::dsp sets `collecting_` and `dsp_object_` together, so past the check above the
        // object's name can be used.
        if (routine == nullptr || count < 0 || count > max_perform_arguments) {
            problem(rt.dsp_object_->name() + ": dsp_add with " + std::to_string(count) + " arguments" +
                    (routine == nullptr ? " and no routine" : ""));
            return;
        }
        PerformCall call;
        call.owner = rt.dsp_object_;
        call.list.push_back(reinterpret_cast<intptr_t>(routine));
        // Each argument is read as an intptr_t, so the caller must pass values of pointer width; a
        // narrower one does not match what va_arg reads.
        for (int32_t k = 0; k < count; ++k) call.list.push_back(va_arg(arguments, intptr_t));
        rt.collecting_->push_back(std::move(call));
    }

    static float sys_getsr(void) {
        log("sys_getsr");
        return runtime().sample_rate_;
    }

    // A size of zero or less is recorded as a problem but still goes to the allocator, whose
    // answer is returned.
    static void *t_getbytes(long bytes) {
        log("t_getbytes " + std::to_string(bytes));
        if (bytes <= 0) problem("t_getbytes of " + std::to_string(bytes) + " bytes");
        return runtime().allocator_.allocate(bytes);
    }

    // The allocator gets the size the plug-in claims along with the block, and describes in
    // `found` what it objects to; an empty text means there is nothing to record.
    static void t_freebytes(void *block, long bytes) {
        log("t_freebytes " + std::to_string(bytes));
        if (block == nullptr) {
            problem("t_freebytes of a null block (" + std::to_string(bytes) + " bytes)");
            return;
        }
        std::string found;
        runtime().allocator_.release(block, bytes, found);
        if (!found.empty()) problem(found);
    }
};

}  // namespace msp

using msp::HostCalls;

extern "C" {

// C linkage keeps this name unmangled, so that a plug-in's reference to it can be resolved. A
// variadic function cannot hand on its "..." directly, so this one and the others like it open a
// va_list and pass that.
void setup(HostClass **class_slot, HostMethod constructor, HostMethod destructor, int16_t record_size, HostMethod menu,
           int type, ...) {
    va_list arguments;
    va_start(arguments, type);
    HostCalls::setup(class_slot, constructor, destructor, record_size, menu, type, arguments);
    va_end(arguments);
}

void addmess(HostMethod method, const char *selector, int type, ...) {
    va_list arguments;
    va_start(arguments, type);
    HostCalls::addmess(method, selector, type, arguments);
    va_end(arguments);
}

void addfloat(HostMethod method) {
    HostCalls::addfloat(method);
}

void addint(HostMethod method) {
    HostCalls::addint(method);
}

void z_add_signalmethod(void) {
    HostCalls::z_add_signalmethod();
}

void *newobject(HostClass *class_ptr) {
    return HostCalls::newobject(class_ptr);
}

void *outlet_new(void *instance, const char *type) {
    return HostCalls::outlet_new(instance, type);
}

void post(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HostCalls::post(format, arguments);
    va_end(arguments);
}

void error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HostCalls::error(format, arguments);
    va_end(arguments);
}

void z_dsp_setup(SignalHeader *instance, int16_t signal_inlets) {
    HostCalls::z_dsp_setup(instance, signal_inlets);
}

void z_dsp_free(SignalHeader *instance) {
    HostCalls::z_dsp_free(instance);
}

// `count` alone says how many arguments follow; no closing value is looked for.
void dsp_add(PerformRoutine routine, int32_t count, ...) {
    va_list arguments;
    va_start(arguments, count);
    HostCalls::dsp_add(routine, count, arguments);
    va_end(arguments);
}

float sys_getsr(void) {
    return HostCalls::sys_getsr();
}

void *t_getbytes(long bytes) {
    return HostCalls::t_getbytes(bytes);
}

void t_freebytes(void *block, long bytes) {
    HostCalls::t_freebytes(block, bytes);
}

}  // extern "C"
