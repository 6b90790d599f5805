// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/runtime.h"

namespace msp {

// Connects objects into a signal graph and runs it one vector at a time. The connections, feeds
// and taps are only recorded at first; compile sorts the objects, gives each inlet and outlet a
// sample vector and collects the perform routines that each object's dsp call adds. run then goes
// through those steps in order, filling inlets from their sources before calling the routines.
// Changing the format or the graph clears compiled_, so compile must come again before run, input
// or output.
SignalChain::SignalChain(int vector_length, float sample_rate) {
    set_format(vector_length, sample_rate);
}

void SignalChain::set_format(int vector_length, float sample_rate) {
    if (vector_length < 0) throw Error("vector length " + std::to_string(vector_length) + " is negative");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(sample_rate > 0.0f) || sample_rate == HUGE_VALF) {
        throw Error("sample rate " + std::to_string(sample_rate) + " is not a positive finite number");
    }
    vector_length_ = vector_length;
    sample_rate_ = sample_rate;
    compiled_ = false;
}

void SignalChain::add(Object &object) {
    // The chain keeps a bare pointer, so the object must stay alive as long as the chain uses it.
    // Adding it again leaves one entry.
    if (std::find(objects_.begin(), objects_.end(), &object) == objects_.end()) objects_.push_back(&object);
    compiled_ = false;
}

int SignalChain::inlet_count(const Object &object) const {
    return object.signal_inlets();
}

static void check_signal(const Object &object, int index, int count, const char *kind) {
    if (index < 0 || index >= count) {
        throw Error(object.name() + ": no signal " + kind + " " + std::to_string(index));
    }
}

void SignalChain::connect(Object &from, int outlet, Object &to, int inlet) {
    check_signal(from, outlet, from.outlets(), "outlet");
    check_signal(to, inlet, inlet_count(to), "inlet");
    add(from);
    add(to);
    // Duplicates are kept: the same connection made twice adds its signal twice at the inlet.
    connections_.push_back({&from, outlet, &to, inlet});
}

void SignalChain::feed(Object &to, int inlet) {
    check_signal(to, inlet, inlet_count(to), "inlet");
    add(to);
    std::pair<Object *, int> fed(&to, inlet);
    // One entry per inlet is enough, since compile gives a fed inlet a single caller vector.
    if (std::find(feeds_.begin(), feeds_.end(), fed) == feeds_.end()) feeds_.push_back(fed);
}

void SignalChain::tap(Object &from, int outlet) {
    check_signal(from, outlet, from.outlets(), "outlet");
    add(from);
    // A tap moves no samples; it raises the outlet's connection count, so that dsp sees the outlet
    // as connected.
    taps_.emplace_back(&from, outlet);
}

float *SignalChain::vector() {
    // Never a null pointer, even for vectors of length 0.
    size_t length = static_cast<size_t>(std::max(vector_length_, 1));
    // The trailing parentheses zero the samples. Each array is its own allocation, so pointers
    // handed out earlier stay valid while vectors_ grows.
    vectors_.push_back(std::unique_ptr<float[]>(new float[length]()));
    return vectors_.back().get();
}

void SignalChain::compile() {
    // Order the instances so that each runs after everything that feeds it.
    std::vector<Object *> order;
    std::map<const Object *, int> pending;
    for (Object *object : objects_) pending[object] = 0;
    // Counts connections, not distinct sources: two from A to B make B wait for 2, and the loop
    // below takes both off when A is placed.
    for (const Connection &c : connections_) ++pending[c.to];
    std::vector<Object *> ready;
    for (Object *object : objects_) {
        if (pending[object] == 0) ready.push_back(object);
    }
    while (!ready.empty()) {
        Object *next = ready.front();
        ready.erase(ready.begin());
        order.push_back(next);
        for (const Connection &c : connections_) {
            if (c.from == next && --pending[c.to] == 0) ready.push_back(c.to);
        }
    }
    // Objects on a loop, or downstream of one, never come down to 0 and so are missing from the
    // order.
    if (order.size() != objects_.size()) throw Error("the signal chain has a loop");

    vectors_.clear();
    signals_.clear();
    feed_vectors_.clear();
    routines_.clear();
    steps_.clear();
    compiled_ = false;
    Runtime &runtime = Runtime::get();
    // The sample rate stays the chain's through every dsp call.
    std::lock_guard<std::recursive_mutex> hold(runtime.mutex());
    runtime.set_sample_rate(sample_rate_);

    for (Object *object : order) {
        int inlets = inlet_count(*object);
        int outlets = object->outlets();
        Signals &signals = signals_[object];
        signals.inlets.assign(inlets, nullptr);
        signals.outlets.assign(outlets, nullptr);
        signals.sources.assign(inlets, {});
        signals.owned_inlet.assign(inlets, false);
        // Inlets come first, then outlets, the same order as the descriptors below: with 2 inlets,
        // outlet 0 is at index 2.
        std::vector<int16_t> counts(inlets + outlets, 0);

        for (const auto &f : feeds_) {
            if (f.first != object) continue;
            float *&fed = feed_vectors_[{object, f.second}];
            if (fed == nullptr) fed = vector();
            signals.sources[f.second].push_back(fed);
            ++counts[f.second];
        }
        for (const Connection &c : connections_) {
            if (c.to == object) {
                // The source's outlet vectors already exist, because the order places it before
                // this object.
                signals.sources[c.inlet].push_back(signals_[c.from].outlets[c.outlet]);
                ++counts[c.inlet];
            }
            if (c.from == object) ++counts[inlets + c.outlet];
        }
        for (const auto &t : taps_) {
            if (t.first == object) ++counts[inlets + t.second];
        }

        // An instance that allows in-place processing gets its outlet k in
        // the vector of its inlet k, as a real host would hand it over.
        bool in_place = !object->no_inplace();
        for (int k = 0; k < inlets; ++k) {
            bool shared_with_outlet = in_place && k < outlets;
            // A single source is read straight from its own vector without a copy. An inlet that
            // shares its vector with an outlet needs a private one, or the object's output would
            // overwrite samples that other readers of the source still need. With no source or
            // several, a private vector is needed to hold silence or the sum.
            if (signals.sources[k].size() == 1 && !shared_with_outlet) {
                signals.inlets[k] = const_cast<float *>(signals.sources[k][0]);
            } else {
                signals.inlets[k] = vector();
                signals.owned_inlet[k] = true;
            }
        }
        for (int k = 0; k < outlets; ++k) {
            signals.outlets[k] = in_place && k < inlets ? signals.inlets[k] : vector();
        }

        std::vector<SignalDescriptor> descriptors;
        for (float *samples : signals.inlets) descriptors.push_back({vector_length_, samples, sample_rate_});
        for (float *samples : signals.outlets) descriptors.push_back({vector_length_, samples, sample_rate_});
        std::vector<PerformCall> added = runtime.dsp(*object, descriptors, counts);
        // Taken before the new routines are appended: with 3 already stored and 2 added, the step
        // is first 3, count 2, and run calls 3 and 4.
        steps_.push_back({object, routines_.size(), added.size()});
        for (PerformCall &call : added) routines_.push_back(std::move(call));
    }
    compiled_ = true;
}

// The caller writes its samples here before run. The pointer lasts until the next compile, which
// frees all vectors.
float *SignalChain::input(Object &to, int inlet) {
    auto found = feed_vectors_.find({&to, inlet});
    if (!compiled_ || found == feed_vectors_.end()) {
        throw Error(to.name() + ": inlet " + std::to_string(inlet) + " is not fed by the caller");
    }
    return found->second;
}

const float *SignalChain::output(const Object &from, int outlet) const {
    auto found = signals_.find(&from);
    if (!compiled_ || found == signals_.end() || outlet < 0 ||
        outlet >= static_cast<int>(found->second.outlets.size())) {
        throw Error(from.name() + ": outlet " + std::to_string(outlet) + " is not in the compiled chain");
    }
    return found->second.outlets[outlet];
}

void SignalChain::run() {
    if (!compiled_) throw Error("the signal chain must be compiled before it runs");
    size_t length = static_cast<size_t>(vector_length_);
    for (const Step &step : steps_) {
        Signals &signals = signals_[step.object];
        for (size_t k = 0; k < signals.inlets.size(); ++k) {
            // A borrowed inlet already holds this vector's samples, since its source ran in an
            // earlier step.
            if (!signals.owned_inlet[k]) continue;
            float *in = signals.inlets[k];
            const std::vector<const float *> &sources = signals.sources[k];
            if (sources.empty()) {
                // Needed on every run, as an in-place object may have left its last output here.
                std::memset(in, 0, length * sizeof(float));
                continue;
            }
            // Overwrites what the last run left, then adds the rest: sources of 0.25 and 0.5 give
            // 0.75.
            std::memcpy(in, sources[0], length * sizeof(float));
            for (size_t s = 1; s < sources.size(); ++s) {
                for (size_t i = 0; i < length; ++i) in[i] += sources[s][i];
            }
        }
        for (size_t r = step.first; r < step.first + step.count; ++r) {
            try {
                routines_[r].run();
            } catch (...) {
                compiled_ = false;  // a routine that broke its contract runs no more
                throw;
            }
        }
    }
}

}  // namespace msp
