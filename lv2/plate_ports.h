// SPDX-License-Identifier: GPL-3.0-or-later
// The controls of the plate's LV2 plug-ins and their limits, which the
// build writes into the bundle's Turtle too (lv2/CMakeLists.txt), and what
// the adapter takes of a host.
#pragma once

#include <stdint.h>

#if !defined(MSP_LV2_DECAY_DEFAULT) || !defined(MSP_LV2_MIX_MIN) || !defined(MSP_LV2_GAIN_MIN)
#error "the control limits are set by the build"
#endif

namespace msp_lv2 {

// After the audio inputs (one or two) and the two outputs.
enum PlateControl { control_decay, control_mix, control_gain, control_count };

constexpr double default_decay_ms = MSP_LV2_DECAY_DEFAULT;
constexpr double lowest_mix_percent = MSP_LV2_MIX_MIN, highest_mix_percent = MSP_LV2_MIX_MAX,
                 default_mix_percent = MSP_LV2_MIX_DEFAULT;
constexpr double lowest_gain_db = MSP_LV2_GAIN_MIN, highest_gain_db = MSP_LV2_GAIN_MAX,
                 default_gain_db = MSP_LV2_GAIN_DEFAULT;

// The sample rates msphost takes too, so that every LV2 render can be
// made again with msphost render.
constexpr double lowest_sample_rate = 1000.0, highest_sample_rate = 768000.0;
// The longest vector the class gets, when the host gives no shorter
// maximum block length.
constexpr int32_t longest_vector = 4096;

}  // namespace msp_lv2
