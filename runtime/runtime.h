// SPDX-License-Identifier: GPL-3.0-or-later
// The stand-in host: loads plug-ins, keeps their classes, makes instances,
// dispatches messages, runs signal chains, captures the console and
// accounts for every block a plug-in takes from the host.
//
// The host operations of host/api.h are implemented on top of the one
// process-wide Runtime. This C++ interface is what the tests and msphost
// use; it throws msp::Error for what a caller did wrong or what a plug-in
// failed to do. The host operations themselves never throw.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/api.h"

namespace msp {

class Object;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Channel { Post, Error };

struct ConsoleLine {
    Channel channel;
    std::string text;
    bool operator==(const ConsoleLine &other) const { return channel == other.channel && text == other.text; }
};

// Every line a plug-in prints through post or error, in order.
class Console {
public:
    const std::vector<ConsoleLine> &lines() const { return lines_; }
    void clear() { lines_.clear(); }
    // Also print each line on stderr as it comes ("error: " before errors),
    // its text as `shown` gives it (null: no echo).
    using Shown = std::string (*)(const std::string &text);
    void set_echo(Shown shown) { echo_ = shown; }
    void add(Channel channel, std::string text);

private:
    std::vector<ConsoleLine> lines_;
    Shown echo_ = nullptr;
};

// The text a line takes from post or error with `format` and its
// arguments: what the console keeps, and what a check expects of a
// plug-in's line from the format the plug-in prints it with.
std::string console_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string console_text(const char *format, va_list values) __attribute__((format(printf, 1, 0)));

// Accounts for the blocks of newobject and t_getbytes. Each of them is a
// request; the fault switch makes a chosen request fail.
class Allocator {
public:
    size_t live_blocks() const { return blocks_.size(); }
    size_t live_bytes() const;
    // The blocks not yet returned, with the sizes they were obtained with.
    const std::map<void *, long> &live() const { return blocks_; }
    // Requests made so far (newobject and t_getbytes, failed ones too).
    uint64_t requests() const { return requests_; }
    // The nth request from now fails (1 = the very next); 0 turns it off.
    void fail_request(uint64_t nth);
    // Null when the fault switch fires or the size is not positive.
    void *allocate(long bytes);
    // False (and nothing freed) for an unknown block; a wrong size is
    // reported through `problem` but the block is freed.
    bool release(void *block, long bytes, std::string &problem);

private:
    std::map<void *, long> blocks_;
    uint64_t requests_ = 0;
    uint64_t fail_at_ = 0;
};

// A class as `main` registered it.
struct MethodBinding {
    HostMethod method = nullptr;
    std::vector<int> types;
};

}  // namespace msp

struct HostClass {
    std::string name;
    std::string path;  // absolute, symbolic links resolved
    HostMethod constructor = nullptr;
    HostMethod destructor = nullptr;
    int16_t record_size = 0;
    std::vector<int> argument_types;
    std::map<std::string, msp::MethodBinding> messages;
    HostMethod float_handler = nullptr;
    HostMethod int_handler = nullptr;
    bool signal_class = false;
    // Filled when the first instance is made: its inlet and outlet counts.
    int signal_inlets = -1;
    int outlets = -1;
    void *library = nullptr;
};

namespace msp {

using PluginClass = ::HostClass;

// One routine with its argument list as a dsp method added it.
struct PerformCall {
    std::vector<intptr_t> list;  // entry 0 is the routine itself
    const Object *owner = nullptr;
    // Calls the routine once; throws when it returns a pointer other than
    // the list advanced by its argument count plus one.
    void run() const;
    // run(), and should the routine leave the floating-point control
    // changed, a problem noted and the control given back, as around every
    // other call into a plug-in (a cost per call the render loop does not
    // pay; validate does).
    void run_watched() const;
};

// One instance of a class.
class Object {
public:
    const PluginClass &plugin_class() const { return *class_; }
    const std::string &name() const { return class_->name; }
    void *record() const { return record_; }
    SignalHeader *header() const { return static_cast<SignalHeader *>(record_); }
    int signal_inlets() const { return signal_inlets_; }
    int outlets() const { return outlets_; }
    void set_disabled(bool disabled) { header()->disabled = disabled ? 1 : 0; }
    bool no_inplace() const { return header()->no_inplace != 0; }

private:
    friend class Runtime;
    friend struct HostCalls;
    PluginClass *class_ = nullptr;
    void *record_ = nullptr;
    long record_bytes_ = 0;
    int signal_inlets_ = 0;
    int outlets_ = 0;
    bool dsp_freed_ = false;
};

// Threads may each run instances of their own: every operation that can
// reach a plug-in's host calls (load, create, destroy, the messages, dsp and
// a chain's compile) holds the runtime's lock, so that they take turns; the
// perform routines call the host for nothing and run outside it.
class Runtime {
public:
    static Runtime &get();

    // Each thread's own: the lines a plug-in prints during an operation go
    // to the console of the thread that ran it, never to another's.
    Console &console();
    Allocator &allocator() { return allocator_; }
    // Every host operation received, in order, as its name and what tells
    // the call apart: "setup", "addmess dsp", "addfloat", "addint",
    // "z_add_signalmethod", "newobject", "z_dsp_setup 2", "outlet_new signal",
    // "t_getbytes 4000", "t_freebytes 4000", "z_dsp_free", "dsp_add 6",
    // "sys_getsr", "post", "error".
    std::vector<std::string> &calls() { return calls_; }
    // What the host caught a plug-in doing wrong, one line each (a free of
    // an unknown block or with the wrong size, a call out of place, ...).
    std::vector<std::string> &problems() { return problems_; }

    // What sys_getsr answers.
    void set_sample_rate(float hz) { sample_rate_ = hz; }
    float sample_rate() const { return sample_rate_; }

    // Held by every operation below; a caller that sets the sample rate for
    // an operation, or reads calls() and problems() while other threads
    // work, holds it across them.
    std::recursive_mutex &mutex() { return mutex_; }

    // Loads a plug-in file and registers its class under the file's name
    // without extension. The file is the one the path names from the
    // current folder (resolved to an absolute path), never one found on the
    // library path. Loading the same file again returns its class; another
    // file of a class name already known, or the same file under another
    // name, is an error naming both.
    PluginClass &load(const std::string &path);
    PluginClass *find(const std::string &name);

    // Makes an instance; `arguments` fill the class's creation arguments
    // in order (absent ones are 0). Throws "NAME: could not create" when
    // the constructor gives no instance.
    Object &create(PluginClass &plugin, const std::vector<double> &arguments = {});
    void destroy(Object &object);

    void send_float(Object &object, int32_t inlet, double value);
    void send_int(Object &object, int32_t inlet, int32_t value);
    void assist(Object &object, int32_t selector, int32_t index, char *buffer);
    void getinfo(Object &object);

    // Calls the dsp method with one descriptor and count per signal
    // (inlets, then outlets) and returns the routines it added.
    std::vector<PerformCall> dsp(Object &object, std::vector<SignalDescriptor> &descriptors,
                                 std::vector<int16_t> &counts);

private:
    friend struct HostCalls;
    Runtime() = default;
    const MethodBinding &message(Object &object, const std::string &selector);
    void select_inlet(Object &object, int32_t inlet, const char *what);
    // Frees an instance record without calling its destructor.
    void discard(Object &object);

    std::recursive_mutex mutex_;
    Allocator allocator_;
    std::vector<std::string> calls_;
    std::vector<std::string> problems_;
    float sample_rate_ = 44100.0f;
    std::map<std::string, std::unique_ptr<PluginClass>> classes_;
    std::vector<std::unique_ptr<Object>> objects_;

    // Context of the host calls in progress.
    PluginClass *registering_ = nullptr;
    bool class_set_up_ = false;
    PluginClass *constructing_class_ = nullptr;
    std::vector<Object *> *constructing_ = nullptr;
    std::vector<PerformCall> *collecting_ = nullptr;
    Object *dsp_object_ = nullptr;
};

// A signal chain of instances and connections, run one vector at a time.
class SignalChain {
public:
    SignalChain(int vector_length, float sample_rate);

    void add(Object &object);
    void connect(Object &from, int outlet, Object &to, int inlet);
    // An inlet fed by the caller: input() gives its vector after compile().
    // Feeding an inlet again changes nothing.
    void feed(Object &to, int inlet);
    // An outlet read by the caller: it counts as one connection.
    void tap(Object &from, int outlet);

    // A new vector length or sample rate takes effect at the next compile().
    void set_format(int vector_length, float sample_rate);
    // Sorts the instances so that every connection runs forward, gives
    // every signal its vector and calls each dsp method once.
    void compile();
    float *input(Object &to, int inlet);
    const float *output(const Object &from, int outlet) const;
    // Runs every routine once: one vector.
    void run();

    int vector_length() const { return vector_length_; }
    float sample_rate() const { return sample_rate_; }
    const std::vector<PerformCall> &routines() const { return routines_; }

private:
    struct Connection {
        Object *from;
        int outlet;
        Object *to;
        int inlet;
    };
    struct Signals {
        std::vector<float *> inlets;  // what each inlet's descriptor carries
        std::vector<float *> outlets;
        std::vector<std::vector<const float *>> sources;  // per inlet, summed when >1
        std::vector<bool> owned_inlet;                    // inlet vector filled by the chain
    };
    struct Step {
        Object *object;
        size_t first;  // its routines in routines_
        size_t count;
    };
    float *vector();
    int inlet_count(const Object &object) const;

    int vector_length_;
    float sample_rate_;
    std::vector<Object *> objects_;
    std::vector<Connection> connections_;
    std::vector<std::pair<Object *, int>> feeds_;
    std::vector<std::pair<const Object *, int>> taps_;
    std::vector<std::unique_ptr<float[]>> vectors_;
    std::map<const Object *, Signals> signals_;
    std::map<std::pair<const Object *, int>, float *> feed_vectors_;
    std::vector<PerformCall> routines_;
    std::vector<Step> steps_;
    bool compiled_ = false;
};

}  // namespace msp
