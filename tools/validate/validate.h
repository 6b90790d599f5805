// SPDX-License-Identifier: GPL-3.0-or-later
// What the checks of `msphost validate` share: what is known of each class,
// the check record, and a rig that drives one instance through its dsp
// method with vectors the validator owns.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/driver.h"
#include "tools/validate/allocations.h"
#include "tools/core/tool.h"

namespace msphost::validate {

// How an inlet is fed: the values a patch sends there, edge values mixed in.
enum class Feed {
    Unconnected,  // connection count 0, a zero vector
    Noise,        // uniform in [-1, 1]
    Loud,         // noise scaled by 1, 10^3 or 10^6: finite, up to +-10^6
    Mixed,        // ordinary values with zeros, -0, tiny, huge, NaN and infinities
    FrameIndex,   // small counts with frame starts (0, -0) and NaN
    Level,        // levels in dB around the -76 floor, with NaN and infinities
    Phase,        // radians, with NaN and infinities
    DecayMs,      // decay times from 20 ms to 10 s
};

struct Variant {
    std::string label;
    std::vector<Feed> inlets;
};

// What validate knows of a class from its rules. A class it does not know
// gets noise on every inlet and only the checks that hold for any plug-in.
struct ClassRules {
    std::string name;
    bool known = false;
    std::vector<Variant> variants;
    int perform_arguments = -1;         // the argument count of its routine
    bool routine_needs_outlet = false;  // adds its routine only with its outlet connected
    bool finite_output = false;         // finite output for finite input
    bool reads_disabled = false;        // its routine does nothing while disabled
    bool alias_safe = false;            // an outlet may share an inlet's vector
    bool numbers = false;               // the reverb's float and int handlers
    bool decays = false;                // a tail that dies into exact zeros
};
ClassRules rules_for(const std::string &class_name, int signal_inlets);

// A deterministic source of the random parts of a run.
class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
    size_t below(size_t n) { return static_cast<size_t>(engine_() % n); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    float sample(Feed feed);

private:
    std::mt19937_64 engine_;
};

// One check's result: a pass with what was checked, or what the plug-in
// did wrong. Instances made through it live until the check is judged.
class Check {
public:
    explicit Check(std::string name) : name_(std::move(name)) {}
    const std::string &name() const { return name_; }
    void fail(const std::string &what) { failures_.push_back(what); }
    void warn(const std::string &what) { warnings_.push_back(what); }
    void detail(const std::string &what) { detail_ = what; }
    bool failed() const { return !failures_.empty(); }
    const std::vector<std::string> &failures() const { return failures_; }
    const std::vector<std::string> &warnings() const { return warnings_; }
    const std::string &detail() const { return detail_; }
    // What the plug-in wrote to standard output and error: the part kept,
    // and how many bytes in all.
    void show_output(const std::string &kept, size_t bytes) {
        output_ = kept;
        output_bytes_ = bytes;
    }
    const std::string &output() const { return output_; }
    size_t output_bytes() const { return output_bytes_; }

    msp::Object &create(msp::PluginClass &plugin, const std::vector<double> &arguments = {});
    void destroy_instances() { instances_.clear(); }

private:
    std::string name_;
    std::vector<std::string> failures_;
    std::vector<std::string> warnings_;
    std::string detail_;
    std::string output_;
    size_t output_bytes_ = 0;
    std::vector<std::unique_ptr<Instance>> instances_;
};

struct Context {
    msp::PluginClass &plugin;
    ClassRules rules;
    uint64_t seed;
    int repeat;
    // The plain routine of the class, or null when there is none.
    PerformRoutine reference;
};

// One instance driven through its dsp method on guarded vectors, every
// perform call watched for host calls.
class Rig {
public:
    explicit Rig(msp::Object &object) : driver_(object) { driver_.watch_host_calls(true); }
    msp::Object &object() const { return driver_.object(); }
    // Calls the dsp method with vectors of `length` samples at `rate`.
    // `inlets` says which inlets are connected; every outlet counts one
    // connection unless `outlets_connected` is false. `alias[k]` >= 0 hands
    // outlet k the vector of that inlet. With `substitute`, the routines
    // added are run with it in place of the plug-in's own.
    void dsp(int length, float rate, const std::vector<Feed> &inlets, bool outlets_connected = true,
             const std::vector<int> &alias = {}, PerformRoutine substitute = nullptr);
    int length() const { return driver_.length(); }
    size_t routines() const { return driver_.routines().size(); }
    size_t arguments(size_t routine) const { return driver_.routines()[routine].list.size() - 1; }
    float *in(int k) { return driver_.in(k); }
    float *out(int k) { return driver_.out(k); }
    // Runs every routine once; throws msp::Error naming what went wrong: a
    // wrong returned pointer, a host call, a write past a vector's end, a
    // call of the C library's allocator.
    void run();

private:
    msp::InstanceDriver driver_;
};

// Watching for system calls while on: the first one is counted (the count
// is 0 or 1; 0 where the kernel cannot stop them); `first` its number, or -1.
void watch_system_calls(bool on);
size_t watched_system_calls(long &first);

// Fills the connected inlets of `rig` from `random`, the others with zeros.
void feed(Rig &rig, const std::vector<Feed> &inlets, Random &random);
// Copies every inlet's vector of `from` into `to` (same length).
void copy_inputs(Rig &from, Rig &to);
// "" when the samples agree bit for bit (any NaN agrees with any NaN),
// otherwise where and how they first differ.
std::string first_difference(const float *got, const float *expected, size_t count, const std::string &where);
std::string describe(float value);

// The vector lengths and sample rates every class is run at.
extern const std::vector<int> fixed_lengths;
extern const std::vector<float> sample_rates;

// The checks, each filling its record.
void check_dsp(const Context &context, Check &check);
void check_lengths_and_rates(const Context &context, Check &check);
void check_same_output(const Context &context, Check &check);
void check_messages(const Context &context, Check &check);
void check_assist(const Context &context, Check &check);
void check_lifecycle(const Context &context, Check &check);
void check_allocation_failures(const Context &context, Check &check);
void check_aliasing(const Context &context, Check &check);
void check_disabled(const Context &context, Check &check);
void check_silence_tail(const Context &context, Check &check);
void check_bad_input(const Context &context, Check &check);
void check_overflow(const Context &context, Check &check);

}  // namespace msphost::validate
