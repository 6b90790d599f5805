// SPDX-License-Identifier: GPL-3.0-or-later
// The controls of the plate's LV2 plug-ins and their limits, which the
// build writes into the bundle's Turtle too (lv2/CMakeLists.txt), and what
// the adapter takes of a host.
#pragma once

#include <stdint.h>

#if !defined(MSP_LV2_DECAY_DEFAULT) || !defined(MSP_LV2_MIX_MIN) || !defined(MSP_LV2_GAIN_MIN) || \
    !defined(MSP_LV2_WIDTH_DEFAULT) || !defined(MSP_LV2_LOW_CUT_MIN) || !defined(MSP_LV2_HIGH_CUT_MAX)
#error "the control limits are set by the build"
#endif

namespace msp_lv2 {

// After the audio inputs (one or two) and the two outputs, in this order;
// the mono-in plug-in has no true_stereo. The latency output comes last.
enum PlateControl {
    control_decay,
    control_mix,
    control_gain,
    control_predelay,
    control_before_arrival,
    control_width,
    control_mono_safe,
    control_low_cut,
    control_high_cut,
    control_auto_level,
    control_true_stereo,
    control_count
};

constexpr double lowest_decay_ms = MSP_LV2_DECAY_MIN, highest_decay_ms = MSP_LV2_DECAY_MAX,
                 default_decay_ms = MSP_LV2_DECAY_DEFAULT;
constexpr double lowest_mix_percent = MSP_LV2_MIX_MIN, highest_mix_percent = MSP_LV2_MIX_MAX,
                 default_mix_percent = MSP_LV2_MIX_DEFAULT;
constexpr double lowest_gain_db = MSP_LV2_GAIN_MIN, highest_gain_db = MSP_LV2_GAIN_MAX,
                 default_gain_db = MSP_LV2_GAIN_DEFAULT;
constexpr double highest_predelay_ms = MSP_LV2_PREDELAY_MAX, default_predelay_ms = MSP_LV2_PREDELAY_DEFAULT;
constexpr double highest_width_percent = MSP_LV2_WIDTH_MAX, default_width_percent = MSP_LV2_WIDTH_DEFAULT;
// A low cut at its lowest and a high cut at its highest are off.
constexpr double lowest_low_cut_hz = MSP_LV2_LOW_CUT_MIN, highest_low_cut_hz = MSP_LV2_LOW_CUT_MAX,
                 default_low_cut_hz = MSP_LV2_LOW_CUT_DEFAULT;
constexpr double lowest_high_cut_hz = MSP_LV2_HIGH_CUT_MIN, highest_high_cut_hz = MSP_LV2_HIGH_CUT_MAX,
                 default_high_cut_hz = MSP_LV2_HIGH_CUT_DEFAULT;
constexpr bool default_before_arrival = MSP_LV2_BEFORE_ARRIVAL_DEFAULT, default_mono_safe = MSP_LV2_MONO_SAFE_DEFAULT,
               default_auto_level = MSP_LV2_AUTO_LEVEL_DEFAULT, default_true_stereo = MSP_LV2_TRUE_STEREO_DEFAULT;

// The sample rates msphost takes too, so that every LV2 render can be
// made again with msphost render.
constexpr double lowest_sample_rate = 1000.0, highest_sample_rate = 768000.0;
// The longest vector the class gets, when the host gives no shorter
// maximum block length.
constexpr int32_t longest_vector = 4096;

}  // namespace msp_lv2
