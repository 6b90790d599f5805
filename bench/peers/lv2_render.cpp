// SPDX-License-Identifier: GPL-3.0-or-later
// lv2_render: an audio file through an LV2 plug-in, offline, as lv2apply
// does, with what lv2apply lacks for some peers: the options feature (sample
// rate and block lengths, which DPF plug-ins such as Dragonfly and ZamVerb
// refuse to start without), a worker (run at once, in the plug-in's run, as
// a host does offline) and an empty event sequence on each atom port.
//
//   lv2_render -i IN.wav -o OUT.wav [-b FRAMES] [--time] [-c SYMBOL VALUE]... URI
//   lv2_render --preset PRESET_URI URI     prints the preset's "SYMBOL=VALUE"
//
// A mono input feeds every audio input of the plug-in (a mono source sent
// to a stereo reverb); otherwise the file's channels feed the inputs in
// order and must be as many. OUT is 32-bit float with one channel per
// audio output. Control outputs are read and dropped; latency is not
// compensated (the onset measured includes it). --time prints the time
// the plug-in's run took, per frame: "run: N ns per frame".
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Renders a sound file through one LV2 plug-in block by block, or prints the port values of a
// preset. The command line becomes an Options, and main then finds the plug-in, sorts its ports by
// type and connects each to a buffer that stays in place while its contents change from block to
// block. One UridTable backs both directions of the URI mapping for the preset and the render
// path. Work the plug-in schedules is executed on the spot, but its responses queue in the Worker
// until finish_run delivers them after the run. Errors end the process through fail.
struct UridTable {
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
};

// An id is the URI's position in uris plus one, so the first URI gets 1 and 0 stays free, which
// LV2 reserves for "no id". Asking again for a known URI returns the same id.
LV2_URID map_uri(LV2_URID_Map_Handle handle, const char *uri) {
    UridTable &table = *static_cast<UridTable *>(handle);
    auto found = table.ids.find(uri);
    if (found != table.ids.end()) return found->second;
    table.uris.push_back(uri);
    LV2_URID id = static_cast<LV2_URID>(table.uris.size());
    table.ids[uri] = id;
    return id;
}

const char *unmap_uri(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    UridTable &table = *static_cast<UridTable *>(handle);
    // Id 1 is uris[0]; 0 and ids not yet handed out give null.
    return urid >= 1 && urid <= table.uris.size() ? table.uris[urid - 1].c_str() : nullptr;
}

// Since this does not return, the code after a failed check can rely on what was checked.
[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "lv2_render: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    std::string in, out, uri, preset;
    int block = 256;
    bool time = false;
    std::vector<std::pair<std::string, float>> controls;
};

constexpr const char *usage =
    "usage: lv2_render -i IN -o OUT [-b FRAMES] [--time] [-c SYMBOL VALUE]... URI | --preset PRESET_URI URI";

// A flag without its value, an unknown flag or a second URI matches no earlier branch and ends in
// the usage message.
Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "-i" && has_value) {
            options.in = argv[++i];
        } else if (arg == "-o" && has_value) {
            options.out = argv[++i];
        } else if (arg == "-b" && has_value) {
            // Text that is not a number gives 0 here, which the check on the block size below
            // rejects.
            options.block = std::atoi(argv[++i]);
        } else if (arg == "--time") {
            options.time = true;
        } else if (arg == "--preset" && has_value) {
            options.preset = argv[++i];
        } else if (arg == "-c" && i + 2 < argc) {
            options.controls.emplace_back(argv[i + 1], static_cast<float>(std::atof(argv[i + 2])));
            // Skips the symbol and the value. With -c at index 3 they are 4 and 5, and the loop
            // goes on at 6.
            i += 2;
        } else if (arg[0] != '-' && options.uri.empty()) {
            options.uri = arg;
        } else {
            fail(usage);
        }
    }
    // A preset needs only the plug-in's URI beside it; a render needs both files.
    if (options.uri.empty() || (options.preset.empty() && (options.in.empty() || options.out.empty()))) {
        fail(usage);
    }
    // The block is the step of the render loop, which would not advance with 0.
    if (options.block < 1) fail("-b: a block of at least one frame");
    return options;
}

void print_port_value(const char *symbol, void *, const void *value, uint32_t size, uint32_t) {
    // Nine significant digits are enough to read back the same float.
    if (size == sizeof(float))
        std::printf("%s=%.9g\n", symbol, static_cast<double>(*static_cast<const float *>(value)));
}

// The plug-in's work is done as soon as it asks; its responses wait for
// the end of its run.
struct Worker {
    // Null if the plug-in offers no worker interface, and until main has asked for it after
    // instantiation. Scheduling is refused meanwhile, and finish_run does nothing.
    const LV2_Worker_Interface *interface = nullptr;
    LV2_Handle handle = nullptr;
    std::vector<std::vector<char>> responses;
};

LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void *data) {
    const char *bytes = static_cast<const char *>(data);
    // Copies the bytes, because they are delivered only after the call that brought them has
    // ended.
    static_cast<Worker *>(handle)->responses.emplace_back(bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void *data) {
    Worker &worker = *static_cast<Worker *>(handle);
    if (worker.interface == nullptr) return LV2_WORKER_ERR_UNKNOWN;
    // Runs on the calling thread and returns when the work is finished. The Worker is passed as
    // the handle that respond gets back.
    return worker.interface->work(worker.handle, respond, &worker, size, data);
}

// To be called after each run: hands over the queued responses in the order they came, then tells
// the plug-in that the cycle is over.
void finish_run(Worker &worker) {
    if (worker.interface == nullptr) return;
    for (const std::vector<char> &response : worker.responses) {
        worker.interface->work_response(worker.handle, static_cast<uint32_t>(response.size()), response.data());
    }
    // Without this the next block would deliver the same responses again.
    worker.responses.clear();
    // end_run is optional in the interface, and is called even when no response was waiting.
    if (worker.interface->end_run != nullptr) worker.interface->end_run(worker.handle);
}

struct AtomBuffer {
    std::vector<uint64_t> words = std::vector<uint64_t>(1024);  // 8 KiB, 64-bit aligned
    LV2_Atom_Sequence *sequence() { return reinterpret_cast<LV2_Atom_Sequence *>(words.data()); }
};

}  // namespace

int main(int argc, char **argv) {
    Options options = parse(argc, argv);
    LilvWorld *world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode *uri = lilv_new_uri(world, options.uri.c_str());
    const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    if (plugin == nullptr) fail(options.uri + ": no such plug-in in the LV2 path");

    // The plug-in keeps using the mapping through these structures, so they must outlive the
    // instance.
    UridTable table;
    LV2_URID_Map map{&table, map_uri};
    LV2_URID_Unmap unmap{&table, unmap_uri};

    if (!options.preset.empty()) {
        LilvNode *preset = lilv_new_uri(world, options.preset.c_str());
        // Loading the world does not read the preset's own data, so it is loaded here before the
        // state is built from it.
        lilv_world_load_resource(world, preset);
        LilvState *state = lilv_state_new_from_world(world, &map, preset);
        if (state == nullptr) fail(options.preset + ": no such preset");
        // With no instance given, restoring only passes each port value to the callback.
        lilv_state_restore(state, nullptr, print_port_value, nullptr, 0, nullptr);
        return 0;
    }

    SF_INFO in_info{};
    SNDFILE *in = sf_open(options.in.c_str(), SFM_READ, &in_info);
    // There is no handle after a failed open; null asks libsndfile for the error of that open.
    if (in == nullptr) fail(options.in + ": " + sf_strerror(nullptr));
    // The plug-in runs at the file's own rate, and the output is written with the same one.
    const double rate = in_info.samplerate;

    LilvNode *audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode *control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode *atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode *input = lilv_new_uri(world, LV2_CORE__InputPort);
    uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(ports), controls(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    // Port indices in port order, which is also the order of the file's channels.
    std::vector<uint32_t> audio_in, audio_out;
    // One buffer per port, used or not, so that a port's index finds its buffer directly.
    std::vector<AtomBuffer> atoms(ports);
    std::vector<bool> atom_in(ports, false), atom_out(ports, false);
    for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort *port = lilv_plugin_get_port_by_index(plugin, p);
        bool is_input = lilv_port_is_a(plugin, port, input);
        if (lilv_port_is_a(plugin, port, audio)) {
            (is_input ? audio_in : audio_out).push_back(p);
        } else if (lilv_port_is_a(plugin, port, control)) {
            // A port without a default reports NaN, the one value unequal to itself, and starts at
            // 0.
            controls[p] = defaults[p] == defaults[p] ? defaults[p] : 0.0f;
        } else if (lilv_port_is_a(plugin, port, atom)) {
            (is_input ? atom_in : atom_out)[p] = true;
        } else if (!lilv_port_has_property(plugin, port, lilv_new_uri(world, LV2_CORE__connectionOptional))) {
            fail("port " + std::to_string(p) + " is of a type lv2_render does not feed");
        }
    }
    // Runs after the defaults are in, so that -c overrides them; for a repeated symbol the last
    // value holds.
    for (const auto &[symbol, value] : options.controls) {
        LilvNode *name = lilv_new_string(world, symbol.c_str());
        const LilvPort *port = lilv_plugin_get_port_by_symbol(plugin, name);
        if (port == nullptr) fail("-c " + symbol + ": the plug-in has no such port");
        controls[lilv_port_get_index(plugin, port)] = value;
    }
    size_t channels = static_cast<size_t>(in_info.channels);
    // A stereo file fits a plug-in with two audio inputs but not one with a single input, while a
    // mono file passes either way.
    if (channels != 1 && channels != audio_in.size()) {
        fail(options.in + ": " + std::to_string(channels) + " channels for " + std::to_string(audio_in.size()) +
             " audio inputs");
    }

    // The option list below points at these two variables, so their types must match the types it
    // declares and they must live as long as the instance.
    const int32_t block = options.block;
    const float sample_rate = static_cast<float>(rate);
    LV2_URID int_type = map_uri(&table, LV2_ATOM__Int), float_type = map_uri(&table, LV2_ATOM__Float);
    LV2_Options_Option option_list[] = {
        {LV2_OPTIONS_INSTANCE, 0, map_uri(&table, LV2_PARAMETERS__sampleRate), sizeof(float), float_type, &sample_rate},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(&table, LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), int_type, &block},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(&table, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), int_type, &block},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(&table, LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), int_type, &block},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    LV2_Feature map_feature{LV2_URID__map, &map}, unmap_feature{LV2_URID__unmap, &unmap};
    LV2_Feature options_feature{LV2_OPTIONS__options, option_list};
    LV2_Feature bounded{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    // The schedule feature has to exist before the instance does, so the worker is passed on empty
    // and filled in after instantiation.
    Worker worker;
    LV2_Worker_Schedule schedule{&worker, schedule_work};
    LV2_Feature schedule_feature{LV2_WORKER__schedule, &schedule};
    const LV2_Feature *features[] = {&map_feature, &unmap_feature,    &options_feature,
                                     &bounded,     &schedule_feature, nullptr};
    LilvInstance *instance = lilv_plugin_instantiate(plugin, rate, features);
    if (instance == nullptr) fail(options.uri + ": the plug-in did not instantiate");
    worker.interface =
        static_cast<const LV2_Worker_Interface *>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
    // The worker functions belong to the plug-in and expect its own handle, not lilv's wrapper.
    worker.handle = lilv_instance_get_handle(instance);

    size_t frames = static_cast<size_t>(in_info.frames);
    // The whole file is read before the first run.
    std::vector<float> interleaved_in(frames * channels);
    if (sf_readf_float(in, interleaved_in.data(), in_info.frames) != in_info.frames) fail(options.in + ": short read");
    sf_close(in);
    // Allocated once at full block size. The ports keep pointers to this storage, so the render
    // loop refills it in place and must not resize it.
    std::vector<std::vector<float>> in_blocks(audio_in.size(), std::vector<float>(block));
    std::vector<std::vector<float>> out_blocks(audio_out.size(), std::vector<float>(block));
    for (size_t k = 0; k < audio_in.size(); ++k) lilv_instance_connect_port(instance, audio_in[k], in_blocks[k].data());
    for (size_t k = 0; k < audio_out.size(); ++k) {
        lilv_instance_connect_port(instance, audio_out[k], out_blocks[k].data());
    }
    for (uint32_t p = 0; p < ports; ++p) {
        if (atom_in[p] || atom_out[p]) {
            lilv_instance_connect_port(instance, p, atoms[p].sequence());
        } else if (std::find(audio_in.begin(), audio_in.end(), p) == audio_in.end() &&
                   std::find(audio_out.begin(), audio_out.end(), p) == audio_out.end()) {
            // A control port reads or writes its own element of controls, so that vector must not
            // be reallocated from here on.
            lilv_instance_connect_port(instance, p, &controls[p]);
        }
    }

    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = static_cast<int>(audio_out.size());
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *out = sf_open(options.out.c_str(), SFM_WRITE, &out_info);
    if (out == nullptr) fail(options.out + ": " + sf_strerror(nullptr));
    std::vector<float> interleaved_out(static_cast<size_t>(block) * audio_out.size());
    LV2_URID sequence_type = map_uri(&table, LV2_ATOM__Sequence), chunk_type = map_uri(&table, LV2_ATOM__Chunk);

    std::chrono::steady_clock::duration running{};
    // Activation comes before the first run, and deactivation after the last.
    lilv_instance_activate(instance);
    for (size_t at = 0; at < frames; at += static_cast<size_t>(block)) {
        // The last block takes what is left: 1000 frames in blocks of 256 run as 256, 256, 256 and
        // 232.
        size_t n = std::min(frames - at, static_cast<size_t>(block));
        for (size_t k = 0; k < audio_in.size(); ++k) {
            // A mono file has only channel 0, which goes to every input.
            size_t c = channels == 1 ? 0 : k;
            // For a stereo file, at = 256, i = 3 and k = 1 read sample 259 * 2 + 1 = 519.
            for (size_t i = 0; i < n; ++i) in_blocks[k][i] = interleaved_in[(at + i) * channels + c];
        }
        // Both kinds of header are set again before every run, since a plug-in writes its own
        // sequence over the one on an output port.
        for (uint32_t p = 0; p < ports; ++p) {
            LV2_Atom_Sequence *sequence = atoms[p].sequence();
            if (atom_in[p]) {
                // The size leaves out the atom header itself, so a sequence without events counts
                // just its 8-byte body.
                sequence->atom = {sizeof(LV2_Atom_Sequence_Body), sequence_type};
                sequence->body = {0, 0};
            } else if (atom_out[p]) {
                // An output port announces its room instead: 1024 words * 8 - 8 = 8184 bytes after
                // the header.
                sequence->atom = {static_cast<uint32_t>(atoms[p].words.size() * 8 - sizeof(LV2_Atom)), chunk_type};
            }
        }
        // Times the run with any work done inside it and the delivery of responses, but not the
        // copying or the file writes.
        auto start = std::chrono::steady_clock::now();
        lilv_instance_run(instance, static_cast<uint32_t>(n));
        finish_run(worker);
        running += std::chrono::steady_clock::now() - start;
        for (size_t i = 0; i < n; ++i) {
            // Interleaves the outputs: with two of them, frame 3 of output 1 lands at 3 * 2 + 1 =
            // 7.
            for (size_t k = 0; k < audio_out.size(); ++k) interleaved_out[i * audio_out.size() + k] = out_blocks[k][i];
        }
        if (sf_writef_float(out, interleaved_out.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
            fail(options.out + ": short write");
        }
    }
    lilv_instance_deactivate(instance);
    if (options.time) {
        double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(running).count());
        // An empty input file runs no block, and reports 0 rather than dividing by zero.
        std::printf("run: %.2f ns per frame\n", frames > 0 ? ns / static_cast<double>(frames) : 0.0);
    }
    lilv_instance_free(instance);
    // Closing can still fail while the file is being completed, so its result decides whether the
    // render succeeded.
    if (sf_close(out) != 0) fail(options.out + ": not written");
    lilv_world_free(world);
    return 0;
}
