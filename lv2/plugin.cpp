// SPDX-License-Identifier: GPL-3.0-or-later
// The LV2 side of the adapter: platetank~ as two LV2 plug-ins, one with a
// mono input and one with a stereo input (the mean of its two channels
// into one instance of the class, or with true stereo each channel into an
// instance of its own), each with a decay control in ms that reaches the
// class as the float message at its decay inlet, and the wet stage after
// the class (wet/wet_stage.h): pre-delay, width, low and high cut, the
// automatic level, mix and output gain.
//
// instantiate runs the plug-in's main (once per process) and its
// constructor, and takes every buffer from the host's allocator; activate
// runs the dsp method; run hands the perform routine the host's frames in
// vectors of at most the host's maximum block length; cleanup runs the
// destructor. Nothing in run allocates, locks, prints or calls the system:
// the plug-in's console lines reach the host's log only from instantiate,
// activate, deactivate and cleanup, and a decay the adapter held to its
// range in run is reported at deactivate.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/host.h"
#include "lv2/log/log.h"
#include "lv2/options/options.h"
#include "lv2/plate_ports.h"
#include "lv2/urid/urid.h"
#include "wet/wet_stage.h"

namespace msp_lv2 {
namespace {

struct Variant {
    const char *uri;
    int inputs;
    int controls;  // the control inputs; the latency output follows them
};

const Variant variants[] = {
    {MSP_LV2_URI_MONO, 1, control_true_stereo},
    {MSP_LV2_URI_STEREO, 2, control_count},
};

// One instance of the class with its chain and four vectors: its input,
// its decay inlet (never written: the inlet is unconnected), its left and
// right outlets.
struct Tank {
    void *record;
    Chain chain;
    bool active;
    float *buffers;
};

struct Plate {
    const Variant *variant;
    const LV2_Log_Log *log;
    LV2_URID error_type;
    LV2_URID note_type;
    LV2_URID warning_type;
    Console console;
    double sample_rate;
    int32_t vector;
    // The left input's tank (or the one of the mean), and the right
    // input's in true stereo.
    Tank tanks[2];
    float *buffers;
    long buffer_bytes;
    bool active;
    bool ran;
    const float *inputs[2];
    float *outputs[2];
    const float *controls[control_count];
    float *latency;
    float delivered_decay;
    float held_decay;
    float held_to;
    bool held;
    float seen[control_count];
    bool settings_read;
    msp_wet::WetStage wet;
    bool true_stereo;
    // Samples the right input's tank still runs on silence after true
    // stereo went off, so that it is quiet when it comes back.
    int64_t second_tank_rings;
};

void log_line(const Plate *plate, LV2_URID type, const char *text) {
    if (plate->log != nullptr) {
        plate->log->printf(plate->log->handle, type, "%s\n", text);
    } else {
        fprintf(stderr, "%s\n", text);
    }
}

void console_line(void *context, bool is_error, const char *text) {
    const Plate *plate = static_cast<const Plate *>(context);
    log_line(plate, is_error ? plate->error_type : plate->note_type, text);
}

// What instantiate is given of the host: its log, its URID map and its
// options, of which only the maximum block length is read.
void read_features(Plate *plate, const LV2_Feature *const *features) {
    const LV2_URID_Map *map = nullptr;
    const LV2_Options_Option *options = nullptr;
    for (int k = 0; features != nullptr && features[k] != nullptr; ++k) {
        const char *uri = features[k]->URI;
        if (strcmp(uri, LV2_LOG__log) == 0) plate->log = static_cast<const LV2_Log_Log *>(features[k]->data);
        if (strcmp(uri, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map *>(features[k]->data);
        if (strcmp(uri, LV2_OPTIONS__options) == 0) {
            options = static_cast<const LV2_Options_Option *>(features[k]->data);
        }
    }
    plate->vector = longest_vector;
    if (map == nullptr) {
        plate->log = nullptr;
        return;
    }
    plate->error_type = map->map(map->handle, LV2_LOG__Error);
    plate->note_type = map->map(map->handle, LV2_LOG__Note);
    plate->warning_type = map->map(map->handle, LV2_LOG__Warning);
    const LV2_URID max_block = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID atom_int = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Int");
    for (int k = 0; options != nullptr && options[k].key != 0; ++k) {
        if (options[k].key != max_block || options[k].type != atom_int || options[k].size != sizeof(int32_t)) {
            continue;
        }
        const int32_t length = *static_cast<const int32_t *>(options[k].value);
        if (length >= 1 && length < plate->vector) plate->vector = length;
    }
}

void *wet_allocate(void *context, long bytes) {
    return allocate(static_cast<Plate *>(context)->console, bytes);
}

void wet_free(void *, void *block, long bytes) {
    release_block(block, bytes);
}

int tank_count(const Plate *plate) {
    return plate->variant->inputs;
}

void release_plate(Plate *plate) {
    for (int t = 0; t < tank_count(plate); ++t) {
        if (plate->tanks[t].record != nullptr) destruct(plate->console, plate->tanks[t].record);
    }
    msp_wet::wet_release(&plate->wet, wet_free, nullptr);
    if (plate->buffers != nullptr) release_block(plate->buffers, plate->buffer_bytes);
    release_block(plate, sizeof(Plate));
}

float *class_input(const Tank &tank) {
    return tank.buffers;
}
float *class_decay(const Plate *plate, const Tank &tank) {
    return tank.buffers + plate->vector;
}
float *class_left(const Plate *plate, const Tank &tank) {
    return tank.buffers + 2 * plate->vector;
}
float *class_right(const Plate *plate, const Tank &tank) {
    return tank.buffers + 3 * plate->vector;
}

bool make_records(Plate *plate) {
    bool made = true;
    for (int t = 0; t < tank_count(plate); ++t) {
        Tank &tank = plate->tanks[t];
        if (tank.record != nullptr) destruct(plate->console, tank.record);
        tank.record = construct(plate->console, plate->sample_rate, default_decay_ms);
        made = made && tank.record != nullptr;
    }
    plate->delivered_decay = static_cast<float>(default_decay_ms);
    plate->ran = false;
    return made;
}

LV2_Handle instantiate(const LV2_Descriptor *descriptor, double sample_rate, const char *bundle_path,
                       const LV2_Feature *const *features) {
    (void)bundle_path;
    Plate probe{};
    probe.console = Console{console_line, &probe};
    read_features(&probe, features);
    const char *why = nullptr;
    if (registration(&why) == nullptr) {
        char text[200];
        snprintf(text, sizeof text, "platetank~: the plug-in cannot be loaded: %s", why);
        log_line(&probe, probe.error_type, text);
        return nullptr;
    }
    if (!(sample_rate >= lowest_sample_rate && sample_rate <= highest_sample_rate)) {
        char text[200];
        snprintf(text, sizeof text, "platetank~: sample rate %g Hz refused; it runs at %g to %g Hz", sample_rate,
                 lowest_sample_rate, highest_sample_rate);
        log_line(&probe, probe.error_type, text);
        return nullptr;
    }
    Plate *plate = static_cast<Plate *>(allocate(probe.console, sizeof(Plate)));
    if (plate == nullptr) {
        log_line(&probe, probe.error_type, "platetank~: out of memory");
        return nullptr;
    }
    *plate = probe;
    plate->console = Console{console_line, plate};
    plate->variant = strcmp(descriptor->URI, variants[1].uri) == 0 ? &variants[1] : &variants[0];
    plate->sample_rate = sample_rate;
    plate->buffer_bytes = static_cast<long>(4 * sizeof(float)) * plate->vector * tank_count(plate);
    plate->buffers = static_cast<float *>(allocate(plate->console, plate->buffer_bytes));
    bool made = plate->buffers != nullptr;
    for (int t = 0; t < tank_count(plate) && made; ++t)
        plate->tanks[t].buffers = plate->buffers + 4 * t * plate->vector;
    made = made && msp_wet::wet_init(&plate->wet, sample_rate, 2, plate->vector, wet_allocate, plate);
    if (!made || !make_records(plate)) {
        log_line(plate, plate->error_type, "platetank~: could not create (out of memory)");
        release_plate(plate);
        return nullptr;
    }
    return plate;
}

void connect_port(LV2_Handle handle, uint32_t port, void *data) {
    Plate *plate = static_cast<Plate *>(handle);
    const uint32_t inputs = static_cast<uint32_t>(plate->variant->inputs);
    const uint32_t controls = static_cast<uint32_t>(plate->variant->controls);
    if (port < inputs) {
        plate->inputs[port] = static_cast<const float *>(data);
    } else if (port < inputs + 2) {
        plate->outputs[port - inputs] = static_cast<float *>(data);
    } else if (port < inputs + 2 + controls) {
        plate->controls[port - inputs - 2] = static_cast<const float *>(data);
    } else if (port == inputs + 2 + controls) {
        plate->latency = static_cast<float *>(data);
    }
}

void activate(LV2_Handle handle) {
    Plate *plate = static_cast<Plate *>(handle);
    plate->active = false;
    // LV2 asks activate to forget what the instance has heard: after a
    // deactivate, fresh instances of the class replace those that ran.
    if (plate->ran || plate->tanks[0].record == nullptr) {
        msp_wet::wet_clear(&plate->wet);
        if (!make_records(plate)) {
            log_line(plate, plate->error_type,
                     "platetank~: could not create (out of memory); the plug-in stays silent");
            return;
        }
    }
    plate->second_tank_rings = 0;
    // The class's signals: its input and its decay inlet, its left and
    // right outlets. The decay comes as numbers, so its inlet is
    // unconnected; every other signal is.
    const float rate = static_cast<float>(plate->sample_rate);
    bool active = true;
    for (int t = 0; t < tank_count(plate); ++t) {
        Tank &tank = plate->tanks[t];
        SignalDescriptor descriptors[4] = {
            {plate->vector, class_input(tank), rate},
            {plate->vector, class_decay(plate, tank), rate},
            {plate->vector, class_left(plate, tank), rate},
            {plate->vector, class_right(plate, tank), rate},
        };
        int16_t counts[4] = {1, 0, 1, 1};
        active = active && dsp(plate->console, tank.record, 4, descriptors, counts, &tank.chain);
    }
    plate->active = active;
    if (!plate->active) {
        log_line(plate, plate->error_type, "platetank~: its dsp method added no routine; the plug-in stays silent");
    }
}

float control_value(const Plate *plate, int control, double fallback) {
    const float *port = control < plate->variant->controls ? plate->controls[control] : nullptr;
    return port != nullptr ? *port : static_cast<float>(fallback);
}

// The controls: a NaN takes the default, a value out of range its nearest
// limit.
double bounded(float value, double low, double high, double fallback) {
    if (isnan(value)) return fallback;
    return value < low ? low : value > high ? high : static_cast<double>(value);
}

bool switched(const Plate *plate, int control, bool fallback) {
    const float value = control_value(plate, control, fallback ? 1.0 : 0.0);
    return isnan(value) ? fallback : value > 0.5f;
}

// A new decay time reaches the class as its float message at the decay
// inlet, held to the control's range (a NaN takes the default), so that
// the class never refuses it; deactivate reports a value that was held.
void deliver_decay(Plate *plate) {
    const float given = control_value(plate, control_decay, default_decay_ms);
    const float decay = static_cast<float>(bounded(given, lowest_decay_ms, highest_decay_ms, default_decay_ms));
    if (!(given == decay)) {
        plate->held_decay = given;
        plate->held_to = decay;
        plate->held = true;
    }
    if (decay == plate->delivered_decay) return;
    for (int t = 0; t < tank_count(plate); ++t) send_float(plate->tanks[t].record, 1, static_cast<double>(decay));
    plate->delivered_decay = decay;
}

// The wet stage's settings, when a control changed.
void read_settings(Plate *plate) {
    float now[control_count];
    for (int k = 0; k < control_count; ++k) now[k] = control_value(plate, k, NAN);
    if (plate->settings_read && memcmp(now, plate->seen, sizeof now) == 0) return;
    memcpy(plate->seen, now, sizeof now);
    plate->settings_read = true;
    msp_wet::WetSettings s;
    s.mix = bounded(now[control_mix], lowest_mix_percent, highest_mix_percent, default_mix_percent) / 100.0;
    s.gain_db = bounded(now[control_gain], lowest_gain_db, highest_gain_db, default_gain_db);
    s.predelay_ms = bounded(now[control_predelay], 0.0, highest_predelay_ms, default_predelay_ms);
    s.before_arrival = switched(plate, control_before_arrival, default_before_arrival);
    s.width = bounded(now[control_width], 0.0, highest_width_percent, default_width_percent) / 100.0;
    s.mono_safe = switched(plate, control_mono_safe, default_mono_safe);
    const double low = bounded(now[control_low_cut], lowest_low_cut_hz, highest_low_cut_hz, default_low_cut_hz);
    const double high = bounded(now[control_high_cut], lowest_high_cut_hz, highest_high_cut_hz, default_high_cut_hz);
    s.low_cut_hz = low > lowest_low_cut_hz ? low : 0.0;
    s.high_cut_hz = high < highest_high_cut_hz ? high : 0.0;
    s.auto_level = switched(plate, control_auto_level, default_auto_level);
    s.decay_ms = plate->delivered_decay;
    s.true_stereo = plate->variant->inputs == 2 && switched(plate, control_true_stereo, default_true_stereo);
    if (plate->true_stereo && !s.true_stereo) {
        // Three decay times: 180 dB, down to exact zeros.
        plate->second_tank_rings = llround(3.0 * plate->delivered_decay * 0.001 * plate->sample_rate);
    }
    plate->true_stereo = s.true_stereo;
    msp_wet::wet_set(&plate->wet, s);
}

// The class's inputs: the mono input, the mean of the stereo inputs, or
// in true stereo each side into its own tank; a null input is silence on
// its side. The tank of the right input gets silence while it still rings
// after true stereo went off.
void fill_inputs(Plate *plate, uint32_t offset, int32_t frames) {
    const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
    const float *a = plate->inputs[0] != nullptr ? plate->inputs[0] + offset : nullptr;
    const float *b = plate->variant->inputs == 2 && plate->inputs[1] != nullptr ? plate->inputs[1] + offset : nullptr;
    float *first = class_input(plate->tanks[0]);
    if (plate->variant->inputs == 1 || plate->true_stereo) {
        if (a != nullptr) {
            memcpy(first, a, bytes);
        } else {
            memset(first, 0, bytes);
        }
        if (plate->variant->inputs == 1) return;
        float *second = class_input(plate->tanks[1]);
        if (b != nullptr && plate->true_stereo) {
            memcpy(second, b, bytes);
        } else {
            memset(second, 0, bytes);
        }
        return;
    }
    // A non-finite sample counts as 0 on its side alone, as the class
    // takes its input. A null input reads the second tank's input, silent.
    float *silence = class_input(plate->tanks[1]);
    memset(silence, 0, bytes);
    const float *left_in = a != nullptr ? a : silence, *right_in = b != nullptr ? b : silence;
    for (int32_t i = 0; i < frames; ++i) {
        const double left = isfinite(left_in[i]) ? static_cast<double>(left_in[i]) : 0.0;
        const double right = isfinite(right_in[i]) ? static_cast<double>(right_in[i]) : 0.0;
        first[i] = static_cast<float>(0.5 * (left + right));
    }
}

void run_tank(Tank &tank, int32_t n) {
    // Every class's dsp method passes the vector length last; the vectors
    // are the adapter's own and stay put.
    tank.chain.list[tank.chain.count] = n;
    reinterpret_cast<PerformRoutine>(tank.chain.list[0])(tank.chain.list);
}

void run(LV2_Handle handle, uint32_t frames) {
    Plate *plate = static_cast<Plate *>(handle);
    if (!plate->active) {
        for (float *out : plate->outputs) {
            if (out != nullptr) memset(out, 0, static_cast<size_t>(frames) * sizeof(float));
        }
        if (plate->latency != nullptr) *plate->latency = 0.0f;
        return;
    }
    plate->ran = true;
    deliver_decay(plate);
    read_settings(plate);
    if (plate->latency != nullptr) *plate->latency = static_cast<float>(msp_wet::wet_latency(&plate->wet));
    const bool second = plate->variant->inputs == 2;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t left = frames - done;
        const int32_t n = left < static_cast<uint32_t>(plate->vector) ? static_cast<int32_t>(left) : plate->vector;
        fill_inputs(plate, done, n);
        run_tank(plate->tanks[0], n);
        const bool second_runs = second && (plate->true_stereo || plate->second_tank_rings > 0);
        if (second_runs) run_tank(plate->tanks[1], n);
        if (second && !plate->true_stereo && plate->second_tank_rings > 0) plate->second_tank_rings -= n;
        const Tank &a = plate->tanks[0], &b = plate->tanks[1];
        const float *tanks[4] = {class_left(plate, a), class_right(plate, a), nullptr, nullptr};
        if (plate->true_stereo) {
            tanks[2] = class_left(plate, b);
            tanks[3] = class_right(plate, b);
        }
        const float *dry[2], *in_left = plate->inputs[0], *in_right = plate->inputs[second ? 1 : 0];
        dry[0] = in_left != nullptr ? in_left + done : nullptr;
        dry[1] = in_right != nullptr ? in_right + done : nullptr;
        // An output left unconnected is written into the tank's own
        // vector, which the class writes afresh every vector.
        float *out[2] = {plate->outputs[0] != nullptr ? plate->outputs[0] + done : class_left(plate, a),
                         plate->outputs[1] != nullptr ? plate->outputs[1] + done : class_right(plate, a)};
        msp_wet::wet_process(&plate->wet, tanks, dry, out, n);
        done += static_cast<uint32_t>(n);
    }
}

void deactivate(LV2_Handle handle) {
    Plate *plate = static_cast<Plate *>(handle);
    plate->active = false;
    if (plate->held) {
        char text[200];
        snprintf(text, sizeof text, "platetank~: decay control %g outside %g to %g ms; held at %g ms",
                 static_cast<double>(plate->held_decay), lowest_decay_ms, highest_decay_ms,
                 static_cast<double>(plate->held_to));
        log_line(plate, plate->warning_type, text);
        plate->held = false;
    }
}

void cleanup(LV2_Handle handle) {
    release_plate(static_cast<Plate *>(handle));
}

const void *extension_data(const char *uri) {
    (void)uri;
    return nullptr;
}

const LV2_Descriptor descriptors[] = {
    {variants[0].uri, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data},
    {variants[1].uri, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data},
};

}  // namespace
}  // namespace msp_lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index < 2 ? &msp_lv2::descriptors[index] : nullptr;
}
