// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/runtime.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace msp {

namespace {

// The signatures the host calls methods with, by what they take.
using Constructor0 = void *(*)();
using Constructor1 = void *(*)(double);
using Constructor2 = void *(*)(double, double);
using Constructor3 = void *(*)(double, double, double);
using Destructor = void (*)(void *);
using DspMethod = void (*)(void *, SignalDescriptor **, int16_t *);
using AssistMethod = void (*)(void *, void *, int32_t, int32_t, char *);
using PlainMethod = void (*)();
using FloatHandler = void (*)(void *, double);
using IntHandler = void (*)(void *, int32_t);

// Has to agree with the longest Constructor type above and with the switch in Runtime::create.
constexpr size_t max_creation_arguments = 3;

// What of the floating-point environment every call into a plug-in must
// leave as it found it: the rounding, flushing and exception-mask controls,
// not the sticky exception flags that any arithmetic may raise.
struct FpControl {
    uint32_t vector = 0;  // MXCSR without its flags; FPCR on AArch64; the rounding mode elsewhere
    uint16_t x87 = 0;     // the x87 control word
    bool operator==(const FpControl &other) const { return vector == other.vector && x87 == other.x87; }
};

#if defined(__x86_64__)
// The low six bits of MXCSR are its sticky exception flags.
constexpr uint32_t mxcsr_flags = 0x3f;
#endif

// Reads the current controls. Off x86-64 `x87` stays 0 on both sides of a comparison, so it never
// counts as a change.
inline FpControl fp_control() {
    FpControl control;
#if defined(__x86_64__)
    control.vector = _mm_getcsr() & ~mxcsr_flags;
    __asm__ __volatile__("fnstcw %0" : "=m"(control.x87));
#elif defined(__aarch64__)
    uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    control.vector = static_cast<uint32_t>(fpcr);
#else
    control.vector = static_cast<uint32_t>(std::fegetround());
#endif
    return control;
}

void set_fp_control(const FpControl &control) {
#if defined(__x86_64__)
    // Keeps the flags raised so far and replaces the rest. A current 0x9fe0 with a saved 0x1f80
    // gives 0x20 | 0x1f80 = 0x1fa0.
    _mm_setcsr((_mm_getcsr() & mxcsr_flags) | control.vector);
    __asm__ __volatile__("fldcw %0" : : "m"(control.x87));
#elif defined(__aarch64__)
    uint64_t fpcr = control.vector;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#else
    std::fesetround(static_cast<int>(control.vector));
#endif
}

// "MXCSR 0x1f80 became 0x9fc0 (flush-to-zero, denormals-are-zero)".
std::string fp_change(const FpControl &before, const FpControl &after) {
    struct Field {
        uint32_t bits;
        const char *name;
    };
#if defined(__x86_64__)
    const Field vector_fields[] = {
        {0x8000, "flush-to-zero"}, {0x0040, "denormals-are-zero"}, {0x6000, "rounding"}, {0x1f80, "exception masks"}};
    const char *vector_name = "MXCSR";
#elif defined(__aarch64__)
    const Field vector_fields[] = {{1u << 24, "flush-to-zero"}, {3u << 22, "rounding"}, {0x9f00, "exception traps"}};
    const char *vector_name = "FPCR";
#else
    const Field vector_fields[] = {{~0u, "rounding"}};
    const char *vector_name = "rounding mode";
#endif
    const Field x87_fields[] = {{0x0c00, "rounding"}, {0x0300, "precision"}, {0x003f, "exception masks"}};
    auto describe = [](const char *name, uint32_t was, uint32_t now, const Field *fields, size_t count) {
        char text[64];
        std::snprintf(text, sizeof text, "%s 0x%04x became 0x%04x (", name, was, now);
        std::string line = text;
        const char *comma = "";
        for (size_t k = 0; k < count; ++k) {
            // The exclusive-or leaves just the bits that differ: 0x1f80 ^ 0x9fc0 is 0x8040, which
            // meets the flush-to-zero and denormals-are-zero fields and misses the other two.
            if (((was ^ now) & fields[k].bits) == 0) continue;
            line += std::string(comma) + fields[k].name;
            comma = ", ";
        }
        return line + ")";
    };
    std::string change;
    if (before.vector != after.vector) {
        change = describe(vector_name, before.vector, after.vector, vector_fields,
                          sizeof vector_fields / sizeof vector_fields[0]);
    }
    if (before.x87 != after.x87) {
        change += (change.empty() ? "" : ", ") + describe("the x87 control word", before.x87, after.x87, x87_fields,
                                                          sizeof x87_fields / sizeof x87_fields[0]);
    }
    return change;
}

// Runs `call` (the plug-in `name`'s `what`); should it leave the control
// changed, the host notes it as a problem and gives the control back, so
// that a plug-in cannot change the arithmetic of the host or of the others.
template <typename Call>
auto watching_fp(const std::string &name, const char *what, Call &&call) -> decltype(call()) {
    // Doing the check in a destructor lets one template serve calls with and without a result, and
    // covers a call that ends in an exception, as PerformCall::run can.
    struct Watch {
        const std::string &name;
        const char *what;
        FpControl before = fp_control();
        ~Watch() {
            FpControl after = fp_control();
            if (after == before) return;
            // Restored before the message is built, so the host's own work already runs under its
            // usual control.
            set_fp_control(before);
            Runtime::get().problems().push_back(
                name + ": " + what + " left the floating-point control changed: " + fp_change(before, after));
        }
    } watch{name, what};
    return call();
}

// Takes the file name without its last extension: "lib/gain.so" gives "gain" and "a.b.so" gives
// "a.b". A name whose only dot comes first, such as ".so", is kept whole.
std::string class_name_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

}  // namespace

// Made on first use and shared by the whole process, which is how the C functions a plug-in calls
// reach the same state as the host.
Runtime &Runtime::get() {
    static Runtime runtime;
    return runtime;
}

// One console per thread, so lines printed on one thread do not appear in another's.
Console &Runtime::console() {
    thread_local Console console;
    return console;
}

// Opens the library, runs its main to collect a class, and keeps the class only if it passes every
// check. The lock is recursive because find() takes it again on the same thread.
PluginClass &Runtime::load(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // dlopen searches the library path for a name without a slash; the
    // absolute path makes it open the very file named here.
    char resolved[PATH_MAX];
    // Also fails for a path that does not exist, with the reason in errno.
    if (realpath(path.c_str(), resolved) == nullptr) {
        throw Error(path + ": cannot load: " + std::strerror(errno));
    }
    const std::string file(resolved);
    std::string name = class_name_of(path);
    // The class name comes from the path as given, while `file` has links resolved. Loading the
    // same pair again returns the known class without running main twice. A link under another
    // name passes this test and is caught by the loop below.
    if (PluginClass *known = find(name)) {
        if (known->path == file) return *known;
        throw Error(path + ": class " + name + " is already loaded from " + known->path);
    }
    // One file is one library in the process: its main would register a
    // second class over the first one's slot.
    for (const auto &entry : classes_) {
        if (entry.second->path == file) {
            throw Error(path + ": " + file + " is already loaded as class " + entry.first);
        }
    }

    // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
    // keeps a plug-in's symbols, `main` among them, out of the lookups of libraries loaded later.
    void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        throw Error(path + ": cannot load: " + (why != nullptr ? why : "unknown reason"));
    }
    auto entry = reinterpret_cast<int (*)()>(dlsym(library, "main"));
    if (entry == nullptr) {
        dlclose(library);
        throw Error(path + ": no 'main' entry: not a plug-in");
    }

    auto plugin = std::make_unique<PluginClass>();
    plugin->name = name;
    plugin->path = file;
    plugin->library = library;
    registering_ = plugin.get();
    bool set_up = false;
    // Puts the flag's old value aside and clears it for this main. The second swap fetches what
    // main left and puts the old value back: if main called setup, `set_up` ends as true and the
    // member is what it was before.
    std::swap(set_up, class_set_up_);
    int result = watching_fp(name, "main", entry);
    std::swap(set_up, class_set_up_);
    registering_ = nullptr;

    // The first failing branch gives the reason. In the last one a later finding replaces an
    // earlier one, so too many arguments outranks an unsupported type.
    std::string refusal;
    if (!set_up) {
        refusal = ": 'main' registered no class";
    } else if (!plugin->signal_class) {
        refusal = ": 'main' did not mark " + name + " a signal class";
    } else if (result != 0) {
        refusal = ": 'main' returned " + std::to_string(result);
    } else {
        for (int type : plugin->argument_types) {
            if (type != TYPE_DEFAULT_FLOAT) refusal = ": unsupported creation argument type " + std::to_string(type);
        }
        if (plugin->argument_types.size() > max_creation_arguments) refusal = ": too many creation arguments";
    }
    // The class is not in `classes_` yet, so closing the library leaves no entry pointing to its
    // methods.
    if (!refusal.empty()) {
        dlclose(library);
        throw Error(path + refusal);
    }
    // Moving the unique_ptr does not move the class itself, so this reference and the pointer
    // setup gave the plug-in stay valid.
    PluginClass &loaded = *plugin;
    classes_[name] = std::move(plugin);
    return loaded;
}

PluginClass *Runtime::find(const std::string &name) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto found = classes_.find(name);
    return found == classes_.end() ? nullptr : found->second.get();
}

// Runs the constructor and works out which of the Objects newobject made is the instance.
// Arguments left out are passed as 0.0; more than the class declared is an error.
Object &Runtime::create(PluginClass &plugin, const std::vector<double> &arguments) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (arguments.size() > plugin.argument_types.size()) {
        throw Error(plugin.name + ": takes " + std::to_string(plugin.argument_types.size()) +
                    " creation argument(s), got " + std::to_string(arguments.size()));
    }
    double a[max_creation_arguments] = {0.0, 0.0, 0.0};
    // Fits because load() admits at most three declared arguments and the check above allows no
    // more than were declared.
    std::copy(arguments.begin(), arguments.end(), a);

    std::vector<Object *> made;
    // While this is set newobject accepts calls, and only for this class.
    constructing_ = &made;
    constructing_class_ = &plugin;
    void *record = watching_fp(plugin.name, "the constructor", [&]() -> void * {
        // Chosen by the declared number, not the number given: a class declaring two arguments and
        // given {5} is called with (5, 0).
        switch (plugin.argument_types.size()) {
            case 0:
                return reinterpret_cast<Constructor0>(plugin.constructor)();
            case 1:
                return reinterpret_cast<Constructor1>(plugin.constructor)(a[0]);
            case 2:
                return reinterpret_cast<Constructor2>(plugin.constructor)(a[0], a[1]);
            default:
                return reinterpret_cast<Constructor3>(plugin.constructor)(a[0], a[1], a[2]);
        }
    });
    constructing_ = nullptr;
    constructing_class_ = nullptr;

    Object *created = nullptr;
    // A constructor may make a record and then give up, or make more than one. Every record but
    // the returned one is discarded, without running the plug-in's destructor on it.
    for (Object *object : made) {
        if (object->record_ == record && record != nullptr) {
            created = object;
        } else {
            discard(*object);
        }
    }
    if (created == nullptr) {
        if (record != nullptr) {
            problems_.push_back(plugin.name + ": constructor returned a record the host did not make");
        }
        throw Error(plugin.name + ": could not create");
    }
    // Copied from the first instance made, while the class's own number is still negative; later
    // instances do not change it.
    if (plugin.signal_inlets < 0) {
        plugin.signal_inlets = created->signal_inlets_;
        plugin.outlets = created->outlets_;
    }
    return *created;
}

// Takes no lock itself; create() and destroy() call it with the mutex held. The record is released
// first, since the erase deletes `object` and leaves the reference dangling.
void Runtime::discard(Object &object) {
    std::string problem;
    allocator_.release(object.record_, object.record_bytes_, problem);
    objects_.erase(std::remove_if(objects_.begin(), objects_.end(),
                                  [&](const std::unique_ptr<Object> &o) { return o.get() == &object; }),
                   objects_.end());
}

// The plug-in's destructor runs first, while the record still exists, then its z_dsp_free call is
// checked, and the Object goes last. The caller must not use `object` afterwards.
void Runtime::destroy(Object &object) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (object.class_->destructor != nullptr) {
        watching_fp(object.name(), "the destructor",
                    [&] { reinterpret_cast<Destructor>(object.class_->destructor)(object.record_); });
    }
    if (!object.dsp_freed_) {
        problems_.push_back(object.name() + ": destructor did not call z_dsp_free");
    }
    discard(object);
}

// Throws when the class has no such method, so callers can use the binding without a check. The
// reference points into the class's own table.
const MethodBinding &Runtime::message(Object &object, const std::string &selector) {
    auto found = object.class_->messages.find(selector);
    if (found == object.class_->messages.end()) {
        throw Error(object.name() + ": no method for '" + selector + "'");
    }
    return found->second;
}

// An object without signal inlets still takes messages on inlet 0, hence the minimum of 1; with
// two signal inlets, 0 and 1 are accepted. The number goes into the record's header, so it has to
// be set before the handler runs.
void Runtime::select_inlet(Object &object, int32_t inlet, const char *what) {
    if (inlet < 0 || inlet >= std::max(object.signal_inlets_, 1)) {
        throw Error(object.name() + ": no inlet " + std::to_string(inlet) + " for " + what);
    }
    object.header()->inlet = inlet;
}

// A missing handler or a bad inlet throws before any plug-in code runs.
void Runtime::send_float(Object &object, int32_t inlet, double value) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (object.class_->float_handler == nullptr) throw Error(object.name() + ": no method for float");
    select_inlet(object, inlet, "a float");
    watching_fp(object.name(), "the float handler",
                [&] { reinterpret_cast<FloatHandler>(object.class_->float_handler)(object.record_, value); });
}

void Runtime::send_int(Object &object, int32_t inlet, int32_t value) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (object.class_->int_handler == nullptr) throw Error(object.name() + ": no method for int");
    select_inlet(object, inlet, "an int");
    watching_fp(object.name(), "the int handler",
                [&] { reinterpret_cast<IntHandler>(object.class_->int_handler)(object.record_, value); });
}

// No size is passed along with `buffer`, so the caller must provide enough room for whatever the
// method writes.
void Runtime::assist(Object &object, int32_t selector, int32_t index, char *buffer) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const MethodBinding &binding = message(object, "assist");
    watching_fp(object.name(), "the assist method", [&] {
        reinterpret_cast<AssistMethod>(binding.method)(object.record_, nullptr, selector, index, buffer);
    });
}

void Runtime::getinfo(Object &object) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const MethodBinding &binding = message(object, "getinfo");
    // This method is called with no arguments, so it does not learn which instance was asked.
    watching_fp(object.name(), "the getinfo method", [&] { reinterpret_cast<PlainMethod>(binding.method)(); });
}

// Returns the routines the dsp method added, in order, without running any of them. Both lists
// need one entry per signal, inlets then outlets: two inlets and one outlet make three.
std::vector<PerformCall> Runtime::dsp(Object &object, std::vector<SignalDescriptor> &descriptors,
                                      std::vector<int16_t> &counts) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const MethodBinding &binding = message(object, "dsp");
    size_t signals = static_cast<size_t>(object.signal_inlets_ + object.outlets_);
    if (descriptors.size() != signals || counts.size() != signals) {
        throw Error(object.name() + ": dsp needs " + std::to_string(signals) + " descriptors and counts, got " +
                    std::to_string(descriptors.size()) + " and " + std::to_string(counts.size()));
    }
    // The method takes an array of pointers, which lead straight into `descriptors`; that vector
    // must not grow while they are in use.
    std::vector<SignalDescriptor *> pointers;
    for (SignalDescriptor &descriptor : descriptors) pointers.push_back(&descriptor);

    std::vector<PerformCall> added;
    // From here until it is cleared, dsp_add appends to `added` and names this object as the
    // owner.
    collecting_ = &added;
    dsp_object_ = &object;
    watching_fp(object.name(), "the dsp method",
                [&] { reinterpret_cast<DspMethod>(binding.method)(object.record_, pointers.data(), counts.data()); });
    collecting_ = nullptr;
    dsp_object_ = nullptr;
    return added;
}

// A routine gets the address of its own list and must return the address just past it. With three
// arguments the list has four entries and the result must be start + 4. Takes no lock.
void PerformCall::run() const {
    intptr_t *start = const_cast<intptr_t *>(list.data());
    auto routine = reinterpret_cast<PerformRoutine>(list[0]);
    intptr_t *back = routine(start);
    intptr_t *expected = start + list.size();
    if (back != expected) {
        std::string name = owner != nullptr ? owner->name() : std::string("perform routine");
        // Up to twice the list's length the distance is reported as a count, so a routine that
        // returns start + 3 for four entries is told it advanced by 3. Anything further away is
        // only called outside.
        std::string returned = back >= start && back <= start + 2 * list.size()
                                   ? "its argument list advanced by " + std::to_string(back - start) + " entries"
                                   : "a pointer outside its argument list";
        throw Error(name + ": perform routine returned " + returned + " instead of " + std::to_string(list.size()));
    }
}

namespace {

// Made before any perform call, so that the first one allocates nothing.
const std::string unowned_routine = "a signal object";

}  // namespace

// An error thrown by run() passes through the watcher, so the floating-point control is restored
// in that case too. A changed control is noted as a problem and does not throw.
void PerformCall::run_watched() const {
    watching_fp(owner != nullptr ? owner->name() : unowned_routine, "the perform routine", [&] { run(); });
}

}  // namespace msp
