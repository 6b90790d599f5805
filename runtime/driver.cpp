// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/driver.h"

#include <algorithm>
#include <cstring>

namespace msp {

namespace {

// A signalling NaN with a payload no arithmetic produces.
constexpr uint32_t guard_bits = 0x7fa5a5a5u;
// Length of each zone, one before and one after the vector: a write up to 16 samples outside it
// lands in a zone.
constexpr size_t guard_samples = 16;

// Copies the bit pattern as it is; a cast would convert the integer's numeric value instead.
float guard_value() {
    float value;
    std::memcpy(&value, &guard_bits, sizeof value);
    return value;
}

}  // namespace

// The object must already have its inlets and outlets, because the number of vectors is settled
// here. Only Fixed storage gets its samples now; the other kinds keep null sample pointers until
// dsp() makes them.
InstanceDriver::InstanceDriver(Object &object, VectorStorage storage, size_t capacity, float fill)
    : object_(object), storage_(storage), capacity_(capacity) {
    vectors_.resize(static_cast<size_t>(object.signal_inlets() + object.outlets()));
    alias_.assign(static_cast<size_t>(object.outlets()), -1);
    if (storage_ != VectorStorage::Fixed) return;
    for (Vector &v : vectors_) {
        v.storage.assign(capacity_, fill);
        v.samples = v.storage.data();
    }
}

// Both length checks come before any member changes, so a refused setup leaves the previous
// routines and vectors in use.
const std::vector<PerformCall> &InstanceDriver::dsp(const DspSetup &setup) {
    if (setup.length < 0) throw Error("vector length " + std::to_string(setup.length) + " is negative");
    size_t length = static_cast<size_t>(setup.length);
    if (storage_ == VectorStorage::Fixed && length > capacity_) {
        throw Error("vector length " + std::to_string(length) + " is more than the " + std::to_string(capacity_) +
                    " samples the vectors hold");
    }
    size_t inlets = static_cast<size_t>(object_.signal_inlets());
    length_ = setup.length;
    alias_ = setup.alias;
    alias_.resize(static_cast<size_t>(object_.outlets()), -1);
    std::vector<SignalDescriptor> descriptors;
    std::vector<int16_t> counts = setup.counts;
    // An empty list means every signal counts 1, but a short one is filled with 0: with three
    // signals, {1} becomes {1, 0, 0}.
    counts.resize(vectors_.size(), setup.counts.empty() ? 1 : 0);
    for (size_t k = 0; k < vectors_.size(); ++k) {
        Vector &v = vectors_[k];
        if (storage_ == VectorStorage::Guarded) {
            // For a length of 64 this makes 96 samples, with the vector at indices 16 to 79.
            v.storage.assign(length + 2 * guard_samples, guard_value());
            v.samples = v.storage.data() + guard_samples;
            std::fill(v.samples, v.samples + length, 0.0f);
        } else if (storage_ == VectorStorage::Exact) {
            v.exact.reset(new float[length]());
            v.samples = v.exact.get();
        }
        float rate = k < setup.rates.size() && setup.rates[k] > 0.0f ? setup.rates[k] : setup.sample_rate;
        // Inlets come first in the loop, so an aliased inlet's vector exists by the time an outlet
        // asks for it. With two inlets, k = 3 is outlet 1, and alias_[1] = 0 hands it inlet 0's
        // vector.
        float *samples = k >= inlets && alias_[k - inlets] >= 0 ? in(alias_[k - inlets]) : v.samples;
        descriptors.push_back({setup.length, samples, rate});
    }
    Runtime &runtime = Runtime::get();
    runtime.set_sample_rate(setup.sample_rate);
    // The descriptors die with this function; the vectors they point to live on in the driver
    // until the next dsp() replaces them.
    calls_ = runtime.dsp(object_, descriptors, counts);
    if (setup.substitute != nullptr) {
        // Entry 0 is the routine's address; the arguments after it stay as the dsp method gave
        // them.
        for (PerformCall &call : calls_) call.list[0] = reinterpret_cast<intptr_t>(setup.substitute);
    }
    return calls_;
}

float *InstanceDriver::out(int k) const {
    int shared = alias_[static_cast<size_t>(k)];
    return shared >= 0 ? in(shared) : signal(static_cast<size_t>(object_.signal_inlets() + k));
}

const std::vector<float> &InstanceDriver::fixed(size_t k) const {
    if (storage_ != VectorStorage::Fixed) throw Error("the driver's vectors are not of fixed storage");
    return vectors_[k].storage;
}

std::vector<float> &InstanceDriver::fixed(size_t k) {
    return const_cast<std::vector<float> &>(static_cast<const InstanceDriver &>(*this).fixed(k));
}

// Scans each signal's whole storage and reports the first damaged sample only. An aliased outlet's
// own vector is scanned too, though no routine was handed it.
std::string InstanceDriver::damaged_guard() const {
    if (storage_ != VectorStorage::Guarded) return "";
    size_t inlets = static_cast<size_t>(object_.signal_inlets());
    for (size_t k = 0; k < vectors_.size(); ++k) {
        const std::vector<float> &storage = vectors_[k].storage;
        for (size_t i = 0; i < storage.size(); ++i) {
            if (i >= guard_samples && i < guard_samples + static_cast<size_t>(length_)) continue;
            uint32_t bits;
            // Compares bits, since a NaN is unequal even to itself as a float.
            std::memcpy(&bits, &storage[i], sizeof bits);
            if (bits == guard_bits) continue;
            bool inlet = k < inlets;
            size_t index = inlet ? k : k - inlets;
            long offset = static_cast<long>(i) - static_cast<long>(guard_samples);
            // Past the end, the offset counts from the first sample after the vector. With length
            // 64, index 80 gives +0 and index 15 gives -1.
            if (offset >= 0) offset -= length_;
            return "wrote " + std::string(offset < 0 ? "before the start" : "past the end") + " of " +
                   (inlet ? "inlet " : "outlet ") + std::to_string(index) + "'s vector of " + std::to_string(length_) +
                   " samples (at " + (offset < 0 ? "" : "+") + std::to_string(offset) + ")";
        }
    }
    return "";
}

// Runs the routines in the order they were added. A wrong returned pointer throws from inside the
// loop, so the checks for host calls and guard damage are reached only when every routine returned
// properly.
void InstanceDriver::run() {
    Runtime &runtime = Runtime::get();
    // What messages and the dsp method did before this vector is not the
    // routine's doing.
    if (watch_host_calls_) runtime.calls().clear();
    for (const PerformCall &call : calls_) {
        if (watch_host_calls_) {
            call.run_watched();
        } else {
            call.run();
        }
    }
    if (watch_host_calls_ && !runtime.calls().empty()) {
        std::string first = runtime.calls().front();
        runtime.calls().clear();
        throw Error("the perform routine called the host (" + first + ")");
    }
    std::string damage = damaged_guard();
    if (!damage.empty()) throw Error("the perform routine " + damage);
}

}  // namespace msp
