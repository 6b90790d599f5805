// SPDX-License-Identifier: GPL-3.0-or-later
// The floor under platetank~'s time per frame: its longest recursion from
// one sample to the next, run alone and beside platetank~.
//
// Each modulated allpass reads its ring through an interpolation that feeds
// back its own result (interp_value, reverb/modulated.h): the previous tap
// widened to double, subtracted from the upper neighbour, multiplied by
// the fraction, added to the lower neighbour and narrowed to float. No
// sample's tap can start before the one before it is done, so however the
// rest of a frame is scheduled, a frame takes at least the latency of that
// chain. plate_floor runs the two taps of a frame, side by side, as the
// plate's recursion loop does, and nothing else.
#include "bench/plate_peers.h"

#include <algorithm>
#include <vector>

#include "reverb/modulated.h"

namespace msp::bench {

std::unique_ptr<PerformBench> busy_platetank(int32_t vector_length) {
    auto bench = std::make_unique<PerformBench>("platetank~", std::vector<double>{1000.0}, vector_length,
                                                std::vector<int16_t>{1, 0});
    std::vector<float> x = noise((size_t)vector_length, 1);
    std::copy(x.begin(), x.end(), bench->inlet(0));
    return bench;
}

namespace {

// The two taps of a plate over vectors of their own: rings of noise, and
// the interpolation points of a read position that moves on by a sample
// per sample, as a tap's does between the LFO's sweeps.
class PlateFloor {
public:
    explicit PlateFloor(int32_t vector_length)
        : ring_a_(noise(RING, 5)), ring_b_(noise(RING, 6)), taps_a_((size_t)vector_length),
          taps_b_((size_t)vector_length), vector_length_(vector_length) {
        for (int32_t i = 0; i < vector_length; ++i) {
            points_a_.push_back(interp_point(position(i, 0.37f), (int32_t)RING));
            points_b_.push_back(interp_point(position(i, 0.61f), (int32_t)RING));
        }
    }

    void call() {
        float a = last_a_, b = last_b_;
        for (int32_t i = 0; i < vector_length_; ++i) {
            const InterpPoint &p = points_a_[(size_t)i], &q = points_b_[(size_t)i];
            a = interp_value(ring_a_.data(), p.k, p.j, p.f, a);
            b = interp_value(ring_b_.data(), q.k, q.j, q.f, b);
            taps_a_[(size_t)i] = a;
            taps_b_[(size_t)i] = b;
        }
        last_a_ = a;
        last_b_ = b;
    }
    const float *outlet(int k) const { return k == 0 ? taps_a_.data() : taps_b_.data(); }
    int32_t vector_length() const { return vector_length_; }

private:
    static constexpr size_t RING = 1000;
    static float position(int32_t i, float fraction) { return (float)(i % (int32_t)RING) + fraction; }
    std::vector<float> ring_a_, ring_b_, taps_a_, taps_b_;
    std::vector<InterpPoint> points_a_, points_b_;
    int32_t vector_length_;
    float last_a_ = 0.0f, last_b_ = 0.0f;
};

const bool registered = [] {
    register_lengths("plate_floor", [](benchmark::State &state) {
        PlateFloor floor((int32_t)state.range(0));
        run_each_vector(state, floor);
    });
    // platetank's time per frame as a multiple of the floor.
    register_lengths("platetank_vs_plate_floor", [](benchmark::State &state) {
        std::unique_ptr<PerformBench> plate = busy_platetank((int32_t)state.range(0));
        PlateFloor floor((int32_t)state.range(0));
        run_turns(state, *plate, floor);
    });
    return true;
}();

}  // namespace

}  // namespace msp::bench
