// SPDX-License-Identifier: GPL-3.0-or-later
// Faust's Dattorro plate (re.dattorro_rev, compiled to C++ by faust at
// build time; faust/dattorro.dsp gives its parameters), timed alone and
// beside platetank~ on the same noise and vector lengths: faust_dattorro
// in faust's default scalar form, faust_dattorro_vec in its vector form
// (-vec, 32 samples a loop). A benchmark-only peer: nothing of it is
// installed.
#include <algorithm>
#include <memory>
#include <vector>

#include "bench/plate_peers.h"
#include "faust/faust_dattorro.h"
#include "faust/faust_dattorro_vec.h"

namespace msp::bench {

namespace {

// One faust plate at 44100 Hz with its own vectors: the same noise on
// both inputs (it sums them), as platetank~ takes one input.
template <typename Plate>
class FaustBench {
public:
    explicit FaustBench(int32_t vector_length)
        : plate_(std::make_unique<Plate>()), input_(noise((size_t)vector_length, 1)), left_((size_t)vector_length),
          right_((size_t)vector_length), vector_length_(vector_length) {
        plate_->init(44100);
        inputs_[0] = inputs_[1] = input_.data();
        outputs_[0] = left_.data();
        outputs_[1] = right_.data();
    }

    void call() { plate_->compute(vector_length_, inputs_, outputs_); }
    const float *outlet(int k) const { return k == 0 ? left_.data() : right_.data(); }
    int32_t vector_length() const { return vector_length_; }

private:
    std::unique_ptr<Plate> plate_;  // its rings make it large
    std::vector<float> input_, left_, right_;
    float *inputs_[2];
    float *outputs_[2];
    int32_t vector_length_;
};

template <typename Plate>
void register_peer(const std::string &name) {
    register_lengths(name, [](benchmark::State &state) {
        FaustBench<Plate> peer((int32_t)state.range(0));
        run_each_vector(state, peer);
    });
    // platetank's time per frame over the peer's.
    register_lengths("platetank_vs_" + name, [](benchmark::State &state) {
        std::unique_ptr<PerformBench> plate = busy_platetank((int32_t)state.range(0));
        FaustBench<Plate> peer((int32_t)state.range(0));
        run_turns(state, *plate, peer);
    });
}

const bool registered = [] {
    register_peer<FaustDattorro>("faust_dattorro");
    register_peer<FaustDattorroVec>("faust_dattorro_vec");
    return true;
}();

}  // namespace

}  // namespace msp::bench
