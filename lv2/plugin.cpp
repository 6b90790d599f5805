// SPDX-License-Identifier: GPL-3.0-or-later
// The LV2 side of the adapter: platetank~ as two LV2 plug-ins, one with a
// mono input and one with a stereo input (the mean of its two channels),
// each with a decay control in ms that reaches the class as the float
// message at its decay inlet, and a mix and an output gain of the adapter's
// own.
//
// instantiate runs the plug-in's main (once per process) and its
// constructor, and takes every buffer from the host's allocator; activate
// runs the dsp method; run hands the perform routine the host's frames in
// vectors of at most the host's maximum block length; cleanup runs the
// destructor. Nothing in run allocates, locks, prints or calls the system:
// the plug-in's console lines reach the host's log only from instantiate,
// activate, deactivate and cleanup, and a value the class would refuse with
// a line is held back in run and reported at deactivate.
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

namespace msp_lv2 {
namespace {

struct Variant {
    const char *uri;
    int inputs;
};

const Variant variants[] = {
    {MSP_LV2_URI_MONO, 1},
    {MSP_LV2_URI_STEREO, 2},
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
    // One block of four vectors: the class's input, its decay inlet (never
    // written: the inlet is unconnected), its left and right outlets.
    float *buffers;
    long buffer_bytes;
    void *record;
    Chain chain;
    bool active;
    bool ran;
    const float *inputs[2];
    float *outputs[2];
    const float *controls[control_count];
    float delivered_decay;
    float refused_decay;
    float kept_decay;
    bool refused;
    float seen_mix;
    float seen_gain;
    double wet;
    double gain;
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

void release_plate(Plate *plate) {
    if (plate->record != nullptr) destruct(plate->console, plate->record);
    if (plate->buffers != nullptr) release_block(plate->buffers, plate->buffer_bytes);
    release_block(plate, sizeof(Plate));
}

float *class_input(Plate *plate) {
    return plate->buffers;
}
float *class_decay(Plate *plate) {
    return plate->buffers + plate->vector;
}
float *class_left(Plate *plate) {
    return plate->buffers + 2 * plate->vector;
}
float *class_right(Plate *plate) {
    return plate->buffers + 3 * plate->vector;
}

bool make_record(Plate *plate) {
    plate->record = construct(plate->console, plate->sample_rate, default_decay_ms);
    plate->delivered_decay = static_cast<float>(default_decay_ms);
    plate->ran = false;
    return plate->record != nullptr;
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
    plate->buffer_bytes = static_cast<long>(4 * sizeof(float)) * plate->vector;
    plate->buffers = static_cast<float *>(allocate(plate->console, plate->buffer_bytes));
    if (plate->buffers == nullptr || !make_record(plate)) {
        log_line(plate, plate->error_type, "platetank~: could not create (out of memory)");
        release_plate(plate);
        return nullptr;
    }
    plate->seen_mix = static_cast<float>(default_mix_percent);
    plate->seen_gain = static_cast<float>(default_gain_db);
    plate->wet = 1.0;
    plate->gain = 1.0;
    return plate;
}

void connect_port(LV2_Handle handle, uint32_t port, void *data) {
    Plate *plate = static_cast<Plate *>(handle);
    const uint32_t inputs = static_cast<uint32_t>(plate->variant->inputs);
    if (port < inputs) {
        plate->inputs[port] = static_cast<const float *>(data);
    } else if (port < inputs + 2) {
        plate->outputs[port - inputs] = static_cast<float *>(data);
    } else if (port < inputs + 2 + control_count) {
        plate->controls[port - inputs - 2] = static_cast<const float *>(data);
    }
}

void activate(LV2_Handle handle) {
    Plate *plate = static_cast<Plate *>(handle);
    plate->active = false;
    // LV2 asks activate to forget what the instance has heard: after a
    // deactivate, a fresh instance of the class replaces the one that ran.
    if (plate->ran || plate->record == nullptr) {
        if (plate->record != nullptr) destruct(plate->console, plate->record);
        if (!make_record(plate)) {
            log_line(plate, plate->error_type,
                     "platetank~: could not create (out of memory); the plug-in stays silent");
            return;
        }
    }
    // The class's signals: its input and its decay inlet, its left and
    // right outlets. The decay comes as numbers, so its inlet is
    // unconnected; every other signal is.
    const float rate = static_cast<float>(plate->sample_rate);
    SignalDescriptor descriptors[4] = {
        {plate->vector, class_input(plate), rate},
        {plate->vector, class_decay(plate), rate},
        {plate->vector, class_left(plate), rate},
        {plate->vector, class_right(plate), rate},
    };
    int16_t counts[4] = {1, 0, 1, 1};
    plate->active = dsp(plate->console, plate->record, 4, descriptors, counts, &plate->chain);
    if (!plate->active) {
        log_line(plate, plate->error_type, "platetank~: its dsp method added no routine; the plug-in stays silent");
    }
}

float control_value(const Plate *plate, int control, double fallback) {
    const float *port = plate->controls[control];
    return port != nullptr ? *port : static_cast<float>(fallback);
}

// A new decay time reaches the class as its float message at the decay
// inlet. One it would refuse (not greater than 0, or NaN) would make it
// print in run, so it is held back: the class keeps its decay time, as it
// would, and deactivate reports the value.
void deliver_decay(Plate *plate) {
    const float decay = control_value(plate, control_decay, default_decay_ms);
    if (decay == plate->delivered_decay) return;
    if (decay > 0.0f) {
        send_float(plate->record, 1, static_cast<double>(decay));
        plate->delivered_decay = decay;
    } else {
        plate->refused_decay = decay;
        plate->kept_decay = plate->delivered_decay;
        plate->refused = true;
    }
}

// The mix and the gain: a NaN takes the default, a value out of range its
// nearest limit.
double bounded(float value, double low, double high, double fallback) {
    if (isnan(value)) return fallback;
    return value < low ? low : value > high ? high : static_cast<double>(value);
}

void read_mix(Plate *plate) {
    const float mix = control_value(plate, control_mix, default_mix_percent);
    const float gain = control_value(plate, control_gain, default_gain_db);
    if (memcmp(&mix, &plate->seen_mix, sizeof mix) == 0 && memcmp(&gain, &plate->seen_gain, sizeof gain) == 0) {
        return;
    }
    plate->seen_mix = mix;
    plate->seen_gain = gain;
    plate->wet = bounded(mix, lowest_mix_percent, highest_mix_percent, default_mix_percent) / 100.0;
    const double db = bounded(gain, lowest_gain_db, highest_gain_db, default_gain_db);
    plate->gain = db == 0.0 ? 1.0 : pow(10.0, db / 20.0);
}

void fill_input(Plate *plate, uint32_t offset, int32_t frames) {
    float *in = class_input(plate);
    const float *a = plate->inputs[0];
    const float *b = plate->variant->inputs == 2 ? plate->inputs[1] : nullptr;
    if (a == nullptr) {
        memset(in, 0, static_cast<size_t>(frames) * sizeof(float));
    } else if (b == nullptr) {
        memcpy(in, a + offset, static_cast<size_t>(frames) * sizeof(float));
    } else {
        for (int32_t i = 0; i < frames; ++i) {
            in[i] = static_cast<float>(0.5 * (static_cast<double>(a[offset + i]) + static_cast<double>(b[offset + i])));
        }
    }
}

// With the mix fully wet and the gain at 0 dB the outputs are the class's
// samples as they are.
void write_output(const Plate *plate, int side, const float *wet, uint32_t offset, int32_t frames) {
    float *out = plate->outputs[side];
    if (out == nullptr) return;
    out += offset;
    if (plate->wet == 1.0 && plate->gain == 1.0) {
        memcpy(out, wet, static_cast<size_t>(frames) * sizeof(float));
        return;
    }
    const float *dry = plate->inputs[plate->variant->inputs == 2 ? side : 0];
    const double w = plate->wet, g = plate->gain;
    for (int32_t i = 0; i < frames; ++i) {
        const double d = dry != nullptr ? static_cast<double>(dry[offset + i]) : 0.0;
        out[i] = static_cast<float>(g * (w * static_cast<double>(wet[i]) + (1.0 - w) * d));
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    Plate *plate = static_cast<Plate *>(handle);
    if (!plate->active) {
        for (float *out : plate->outputs) {
            if (out != nullptr) memset(out, 0, static_cast<size_t>(frames) * sizeof(float));
        }
        return;
    }
    plate->ran = true;
    deliver_decay(plate);
    read_mix(plate);
    const PerformRoutine routine = reinterpret_cast<PerformRoutine>(plate->chain.list[0]);
    for (uint32_t done = 0; done < frames;) {
        const uint32_t left = frames - done;
        const int32_t n = left < static_cast<uint32_t>(plate->vector) ? static_cast<int32_t>(left) : plate->vector;
        fill_input(plate, done, n);
        // Every class's dsp method passes the vector length last; the
        // vectors are the adapter's own and stay put.
        plate->chain.list[plate->chain.count] = n;
        routine(plate->chain.list);
        write_output(plate, 0, class_left(plate), done, n);
        write_output(plate, 1, class_right(plate), done, n);
        done += static_cast<uint32_t>(n);
    }
}

void deactivate(LV2_Handle handle) {
    Plate *plate = static_cast<Plate *>(handle);
    plate->active = false;
    if (plate->refused) {
        char text[200];
        snprintf(text, sizeof text,
                 "platetank~: decay control %g refused: decay time must be greater than zero; it stayed %g ms",
                 static_cast<double>(plate->refused_decay), static_cast<double>(plate->kept_decay));
        log_line(plate, plate->warning_type, text);
        plate->refused = false;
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
