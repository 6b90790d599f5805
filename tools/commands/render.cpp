// SPDX-License-Identifier: GPL-3.0-or-later
// msphost render: audio files in, through a class, audio files (or a
// spectrogram) out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "tools/audio/output_file.h"
#include "tools/commands/commands.h"
#include "tools/core/assist.h"
#include "tools/core/isolate.h"
#include "tools/render/file_render.h"
#include "reverb/default_decay.h"
#include "tools/spectral/spectral_host.h"

namespace msphost {

namespace {

// Filled by CLI11 through the bindings in add_render_command, then checked and partly rewritten by
// render_command and its helpers. The *_given flags are set in the callback from option counts,
// because a value equal to its default can't show whether the user typed it.
struct RenderOptions {
    std::string name;
    std::vector<std::string> operands;  // [ARG] IN...
    std::string out;
    std::vector<std::string> inlets;
    std::vector<std::string> sends;
    // Negative stands for "not given". The option's own check admits 0 to 3600, so a user can't
    // enter this value, and an explicit 0 still means no tail.
    double tail = -1.0;
    int vector = 64;
    int bits = 0;
    bool force = false;
    SpectralOptions spectral;
    bool fft_given = false, overlap_given = false, window_given = false;
    std::string csv;
    std::string freq_axis = "log";
    bool freq_axis_given = false;
    LevelOptions level;
    bool gain_given = false, mix_given = false;
    // The wet stage's own options, for platetank~.
    bool predelay_given = false, width_given = false, low_cut_given = false, high_cut_given = false;
};

// Opens each file once, however many inlets it feeds, and checks that all
// share one sample rate.
class InputFiles {
public:
    // The reference stays valid as more files are added, since the map owns each reader through a
    // unique_ptr; Feeds keep raw pointers to these readers, so this object must outlive them. The
    // first file sets the sample rate for all later ones. The key is the path as written, so two
    // spellings of one path give two readers.
    AudioReader &get(const std::string &path) {
        auto found = files_.find(path);
        if (found != files_.end()) return *found->second;
        auto reader = std::make_unique<AudioReader>(path);
        if (!files_.empty() && reader->sample_rate() != sample_rate_) {
            throw UsageError(path + ": sample rate " + std::to_string(reader->sample_rate()) + " Hz, but " + first_ +
                             " has " + std::to_string(sample_rate_) + " Hz");
        }
        if (files_.empty()) {
            first_ = path;
            sample_rate_ = reader->sample_rate();
        }
        // A running maximum over the files opened so far, so frames() is complete only after the
        // last get() of a new path. render_command therefore opens the IN files and the --inlet
        // files before it uses the count.
        frames_ = std::max(frames_, reader->header_frames());
        return *files_.emplace(path, std::move(reader)).first->second;
    }
    int sample_rate() const { return sample_rate_; }
    // Reading a stream (its length not known until its end) past `frames`
    // is an msp::Error "NAME: " + why.
    void limit_streams(size_t frames, const std::string &why) {
        // Acts on the readers already opened; a file added later would carry no limit. Readers
        // that know their length are passed over, as the caller checks the header lengths with
        // check_render_size.
        for (auto &entry : files_) {
            if (!entry.second->length_known()) entry.second->limit_frames(frames, why);
        }
    }
    // The longest input by the headers.
    size_t frames() const { return frames_; }

private:
    std::map<std::string, std::unique_ptr<AudioReader>> files_;
    std::string first_;
    int sample_rate_ = 0;
    size_t frames_ = 0;
};

// One parsed --inlet option. The text is kept as given so that later errors can quote what the
// user typed.
struct InletChoice {
    std::string text;  // as given
    int inlet;
    std::string file;
    int channel;  // from 1
};

// Splits at the first '=', so the file name may itself contain one. "2=take.wav:3" gives inlet 2,
// file take.wav, channel 3; "2=take.wav" gives channel 1. Whether the class has that inlet and the
// file that channel is left to assign_inputs.
InletChoice parse_inlet(const std::string &text) {
    size_t equals = text.find('=');
    InletChoice choice{text, 0, "", 1};
    double inlet = 0;
    // The comparison with floor refuses fractions and NaN, and the bound of 1e6 keeps the later
    // cast within int.
    if (equals == std::string::npos || !parse_double(text.substr(0, equals), inlet) || inlet < 0 ||
        inlet != std::floor(inlet) || inlet > 1e6) {
        throw UsageError("--inlet '" + text + "': expected K=FILE[:CHANNEL] with K an inlet number");
    }
    choice.inlet = static_cast<int>(inlet);
    choice.file = text.substr(equals + 1);
    // The last colon starts a channel only when a number follows it; otherwise it belongs to the
    // name. "0=a:b.wav" is the file a:b.wav, channel 1. A file really named "a:2" has to be
    // written "0=a:2:1", because "0=a:2" means channel 2 of a.
    size_t colon = choice.file.rfind(':');
    double channel = 0;
    if (colon != std::string::npos && parse_double(choice.file.substr(colon + 1), channel)) {
        if (channel < 1 || channel != std::floor(channel) || channel > 1e6) {
            throw UsageError("--inlet '" + text + "': channel must be a whole number from 1");
        }
        choice.channel = static_cast<int>(channel);
        choice.file = choice.file.substr(0, colon);
    }
    // Tested after the channel is cut off, so that "0=:2" is refused as well as "0=".
    if (choice.file.empty()) throw UsageError("--inlet '" + text + "': no file");
    return choice;
}

// Where the inputs may go: `targets` are the inputs --inlet may feed (a
// signal inlet, or in spectral hosting an inlet pair, named by its first
// inlet), `slots` those of them the channels of the IN files fill, in
// order, after the --inlet choices. `slot_kind` names the slots in errors.
struct InputTargets {
    std::vector<int> targets, slots;
    std::string slot_kind;
    // True for a time-domain render, false for spectral hosting, where a Feed::mean would have no
    // channel number to look up in the files read whole.
    bool mix_down;  // a file of several channels for a class of one slot: their mean
};

// One Feed per target.
std::vector<Feed> assign_inputs(const InputTargets &where, const std::vector<std::string> &files,
                                const std::vector<InletChoice> &choices, InputFiles &inputs,
                                const std::string &class_name) {
    // Indexed by position in where.targets, not by inlet number. An entry whose reader stays null
    // is an unconnected input, and the rest of the code tests for that.
    std::vector<Feed> assigned(where.targets.size());
    // Gives targets.size() for an inlet that isn't a target, which the --inlet loop turns into an
    // error. The slots are looked up without that test, so every slot must also be in targets.
    auto index_of = [&where](int inlet) {
        return static_cast<size_t>(std::find(where.targets.begin(), where.targets.end(), inlet) -
                                   where.targets.begin());
    };
    for (const InletChoice &choice : choices) {
        const std::string &text = choice.text;
        size_t target = index_of(choice.inlet);
        if (target == where.targets.size()) {
            throw UsageError("--inlet '" + text + "': " + class_name + " takes no input channel at inlet " +
                             std::to_string(choice.inlet));
        }
        AudioReader &reader = inputs.get(choice.file);
        if (static_cast<size_t>(choice.channel) > reader.channels()) {
            throw UsageError("--inlet '" + text + "': " + choice.file + " has " + std::to_string(reader.channels()) +
                             " channel(s)");
        }
        // Channels count from 1 on the command line and from 0 in a Feed. A later --inlet for the
        // same inlet replaces the earlier one.
        assigned[target] = Feed{&reader, choice.channel - 1};
    }
    // Positions in `assigned` of the slots that no --inlet took, in slot order. With targets 0, 1,
    // 2, slots 0, 1 and one --inlet for 0, this is {1}: target 2 isn't a slot, so the IN files
    // can't reach it.
    std::vector<size_t> free;
    for (int slot : where.slots) {
        if (assigned[index_of(slot)].reader == nullptr) free.push_back(index_of(slot));
    }
    size_t channels = 0;
    for (const std::string &file : files) channels += inputs.get(file).channels();
    // Mixing down needs one slot, still free, and exactly one IN file with several channels. Two
    // mono files for one slot don't qualify: they go on to the loop below, which refuses the
    // second instead of summing unrelated files.
    if (where.mix_down && where.slots.size() == 1 && free.size() == 1 && files.size() == 1 && channels > 1) {
        assigned[free[0]] = Feed{&inputs.get(files[0]), Feed::mean};
        std::fprintf(stderr,
                     "msphost: notice: %s: %zu channels mixed to mono (their mean) for the one audio inlet of %s; "
                     "--inlet %d=%s:N takes channel N alone\n",
                     printable(files[0]).c_str(), channels, printable(class_name).c_str(), where.slots[0],
                     printable(files[0]).c_str());
        return assigned;
    }
    size_t next = 0;
    for (const std::string &file : files) {
        AudioReader &reader = inputs.get(file);
        for (size_t c = 0; c < reader.channels(); ++c) {
            // Too many channels is an error, too few is not: slots left over keep a null reader. A
            // stereo and a mono file with two free slots fill both from the stereo file, then
            // throw on the third channel, reporting 3 in all.
            if (next == free.size()) {
                throw UsageError(file + ": " + std::to_string(channels) + " input channel(s) in all, but " +
                                 class_name + " has " + std::to_string(free.size()) + " free " + where.slot_kind +
                                 "; --inlet K=FILE:CHANNEL feeds inlet K from one channel");
            }
            assigned[free[next++]] = Feed{&reader, static_cast<int>(c)};
        }
    }
    return assigned;
}

// The level options are the host's, for audio out of a time-domain render.
void check_level_options(const RenderOptions &options) {
    const LevelOptions &level = options.level;
    auto number = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return std::string(text);
    };
    // Written as a negated "in range" test so that NaN, which fails every comparison, is refused
    // too. The --mix and --normalize checks do the same.
    if (options.gain_given && !(std::fabs(level.gain_db) <= 200.0)) {
        throw UsageError("--gain " + number(level.gain_db) + ": must be from -200 to 200 dB");
    }
    if (options.mix_given && !(level.mix >= 0.0 && level.mix <= 1.0)) {
        throw UsageError("--mix " + number(level.mix) + ": must be from 0 (the input alone) to 1 (the output alone)");
    }
    if (level.normalize && !(std::fabs(level.normalize_dbfs) <= 200.0)) {
        throw UsageError("--normalize " + number(level.normalize_dbfs) + ": must be from -200 to 200 dBFS");
    }
    if (level.normalize && options.gain_given) throw UsageError("--gain: not with --normalize, which sets the level");
    // Reports the first offending option in this order. These values act in the FileSink, which
    // the spectral path doesn't use, so accepting them with --fft would silently do nothing.
    for (auto [given, option] : {std::pair{options.gain_given, "--gain"}, std::pair{options.mix_given, "--mix"},
                                 std::pair{level.normalize, "--normalize"}}) {
        if (given && options.fft_given) {
            throw UsageError(std::string(option) +
                             ": only without --fft (it levels the output of a time-domain render)");
        }
    }
}

// The wet stage's options are platetank~'s: its pre-delay is counted from
// its own first arrival, its width from its own image.
void check_wet_options(RenderOptions &options, const std::string &class_name, const std::vector<double> &arguments,
                       const std::vector<InletChoice> &choices) {
    // A reference into the options: the changes made below (width as a ratio, the predelay marker,
    // the decay time) are what the FileSink later receives through options.level.
    msp_wet::WetSettings &wet = options.level.wet;
    const struct {
        bool given;
        const char *option;
        double value, low, high;
        const char *range;
    } checks[] = {
        {options.predelay_given, "--predelay", wet.predelay_ms, 0.0, msp_wet::longest_predelay_ms, "0 to 500 ms"},
        {options.width_given, "--width", wet.width, 0.0, 100.0 * msp_wet::widest, "0 to 300 %"},
        {options.low_cut_given, "--low-cut", wet.low_cut_hz, 10.0, 40000.0, "10 to 40000 Hz"},
        {options.high_cut_given, "--high-cut", wet.high_cut_hz, 10.0, 40000.0, "10 to 40000 Hz"},
    };
    // Names of the wet options in use, in a fixed order. The errors below quote the first one, and
    // an empty list means that the class needn't be platetank~ and the settings stay as they are.
    std::vector<std::string> given;
    for (const auto &check : checks) {
        if (!check.given) continue;
        given.push_back(check.option);
        // Tests the value in the unit the user typed, so it has to come before the width is
        // divided by 100. NaN fails both comparisons and is refused.
        if (!(check.value >= check.low && check.value <= check.high)) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", check.value);
            throw UsageError(std::string(check.option) + " " + text + ": must be from " + check.range);
        }
    }
    if (wet.mono_safe) given.push_back("--mono-safe");
    if (wet.auto_level) given.push_back("--auto-level");
    if (given.empty()) return;
    if (options.fft_given) throw UsageError(given[0] + ": only without --fft (it shapes platetank~'s wet signal)");
    if (class_name != "platetank~") {
        throw UsageError(given[0] + ": only for platetank~ (the wet stage after the plate), not " + class_name);
    }
    // From percent to a ratio: --width 150 becomes 1.5. This changes the options in place, so the
    // function must run once per command; a second pass would make it 0.015.
    if (options.width_given) wet.width /= 100.0;
    // -1 lies outside the accepted 0 to 500 ms, so it can mark "not given" and stay distinct from
    // an explicit --predelay 0.
    if (!options.predelay_given) wet.predelay_ms = -1.0;
    // The level correction is worked out from one decay time known before the render. A decay time
    // arriving at inlet 1 while it runs would make that figure wrong, so both ways of feeding the
    // inlet are refused, --send here and --inlet below.
    if (wet.auto_level) {
        for (const std::string &text : options.sends) {
            if (parse_send(text, true).inlet == 1) {
                throw UsageError(
                    "--auto-level: follows the decay time of the creation argument, not one sent "
                    "with --send '" +
                    printable(text) + "'");
            }
        }
        for (const InletChoice &choice : choices) {
            if (choice.inlet == 1) {
                throw UsageError(
                    "--auto-level: follows the decay time of the creation argument, not one fed "
                    "with --inlet " +
                    printable(choice.text));
            }
        }
        // An argument of 3000 gives 3000 ms; no argument, zero or a negative one gives the default
        // decay.
        wet.decay_ms = !arguments.empty() && arguments[0] > 0.0 ? arguments[0] : PLATETANK_DEFAULT_DECAY_MS;
    }
}

// The dry signal of each outlet for --mix: the input of the class's one
// audio inlet (where that is the mean of a file's channels, the file's
// channel of the outlet's index, as far as there is one), or of the audio
// inlet of the outlet's own index (null without `mixing`, when nothing
// reads it).
std::vector<const float *> dry_signals(msp::Object &object, const std::vector<int> &audio_inlets,
                                       const FileSource &source, bool mixing) {
    // One entry per outlet, pointing to samples the source holds, so the source must outlive
    // whatever reads them. Without mixing the entries stay null and the missing-inlet error below
    // can't arise.
    std::vector<const float *> dry(static_cast<size_t>(object.outlets()), nullptr);
    for (int k = 0; k < object.outlets() && mixing; ++k) {
        // Pairs by position among the audio inlets, not by inlet number. With audio inlets 0 and
        // 2, outlet 1 gets the input of inlet 2 and outlet 2 is an error. With a single audio
        // inlet, all outlets share it.
        size_t index = audio_inlets.size() == 1 ? 0 : static_cast<size_t>(k);
        if (index >= audio_inlets.size()) {
            throw UsageError("--mix: " + object.name() + " has no audio inlet " + std::to_string(k) +
                             " to mix with its outlet " + std::to_string(k));
        }
        // With a stereo file mixed into one inlet, outlet 0 gets the file's first channel and
        // outlet 1 its second; where held_channel gives null, the signal the inlet itself received
        // is used.
        const float *own_side = audio_inlets.size() == 1 ? source.held_channel(audio_inlets[0], k) : nullptr;
        dry[static_cast<size_t>(k)] = own_side != nullptr ? own_side : source.held(audio_inlets[index]);
    }
    return dry;
}

// Works from cheap checks to costly steps: options, class, input files, instance, then one of two
// paths. The time-domain path returns early and the rest is spectral hosting. Outputs are opened
// late and committed last, so an error on the way throws before anything is committed.
void render_command(RenderOptions &options) {
    bool spectral = options.fft_given;
    check_vector_option(options.vector);
    if (spectral) check_spectral_options(options.spectral);
    if (!spectral && options.overlap_given) throw UsageError("--overlap: only with --fft");
    if (!spectral && options.window_given) throw UsageError("--window: only with --fft");
    if (!options.csv.empty() && !spectral) throw UsageError("--csv: only with --fft, for a level outlet");
    if (options.freq_axis_given && !spectral) throw UsageError("--freq-axis: only with --fft, for a level outlet");
    check_level_options(options);
    if (!options.csv.empty()) check_distinct_outputs({{"-o", options.out}, {"--csv", options.csv}});
    // Built from the option text before the class is loaded; whether its messages suit the class
    // can only be checked once the object exists, with sends.check below.
    SendSchedule sends(options.sends);

    // What the class prints from its main and constructor on is shown.
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.console().set_echo(printable);
    msp::PluginClass &plugin = load_class(options.name);
    // A leading number is the creation argument when the class takes one.
    std::vector<std::string> given, files = options.operands;
    double number;
    // At most one operand is taken as the argument: "250 in.wav" gives argument 250 and file
    // in.wav. If the class takes no arguments, "250" stays a file name. A file with a numeric name
    // can be given as "./250", which isn't a number.
    if (!plugin.argument_types.empty() && !files.empty() && parse_double(files[0], number)) {
        given.push_back(files[0]);
        files.erase(files.begin());
    }
    std::vector<double> arguments = creation_arguments(plugin, given);
    // Comes after the argument is removed, so a number alone doesn't count as an input. From here
    // on either files or choices has an entry, which first_input below relies on.
    if (files.empty() && options.inlets.empty()) throw UsageError("no input file (IN... or --inlet K=FILE)");

    InputFiles inputs;
    // Opening everything now sets the common sample rate and the longest length before the
    // instance is made. An --inlet file is compared with the first IN file, if there is one.
    for (const std::string &file : files) inputs.get(file);
    std::vector<InletChoice> choices;
    for (const std::string &text : options.inlets) {
        choices.push_back(parse_inlet(text));
        inputs.get(choices.back().file);
    }
    std::vector<std::string> input_paths = files;
    for (const InletChoice &choice : choices) input_paths.push_back(choice.file);
    std::vector<std::pair<std::string, std::string>> outputs{{"-o", options.out}};
    if (!options.csv.empty()) outputs.push_back({"--csv", options.csv});
    // Must come before any OutputFile is made, so that an output path that is also an input is
    // caught before writing starts.
    check_outputs_spare_inputs(outputs, input_paths);
    check_wet_options(options, plugin.name, arguments, choices);
    // Set before the Instance is made, so that a constructor asking the runtime for the sample
    // rate gets that of the files.
    runtime.set_sample_rate(static_cast<float>(inputs.sample_rate()));
    Instance instance(plugin, arguments);
    msp::Object &object = instance.object;
    sends.check(object);

    Tail tail{options.tail};
    // The spectral classes keep nothing from one frame to the next that
    // could ring on, so spectral hosting renders no tail unless asked.
    double tail_bound = tail.seconds >= 0 ? tail.seconds : spectral ? 0.0 : Tail::longest_seconds;
    // An upper bound on the tail, used for sizes and progress. --tail 2 at 48000 Hz gives 96000
    // frames. Without --tail a time-domain render counts the longest tail allowed, though it may
    // stop sooner, and spectral hosting counts 0.
    size_t tail_frames = static_cast<size_t>(std::llround(tail_bound * inputs.sample_rate()));
    std::string first_input = files.empty() ? choices[0].file : files[0];
    std::string tail_option = tail.seconds >= 0 ? "--tail" : "the default tail (up to 60 s)";
    Progress progress("render " + plugin.name, inputs.sample_rate(), inputs.frames() + tail_frames);
    if (!spectral) {
        // Input files feed the audio inlets; a control inlet (a decay
        // time) only what --inlet or --send gives it.
        InputTargets where{{}, {}, "audio inlet(s)", true};
        for (int k = 0; k < object.signal_inlets(); ++k) {
            where.targets.push_back(k);
            // All signal inlets are targets for --inlet, but only audio inlets become slots.
            // Without this split, the second channel of a stereo file could land on a control
            // inlet such as a decay time.
            if (is_audio_inlet(object, k)) where.slots.push_back(k);
        }
        std::vector<Feed> feeds = assign_inputs(where, files, choices, inputs, plugin.name);
        int format = audio_format(options.out, options.bits);
        size_t outlets = static_cast<size_t>(object.outlets());
        check_render_size(inputs.frames(), inputs.frames() + tail_frames, outlets, "channel(s)", first_input,
                          tail_option);
        if (outlets > 0) {
            // The sample limit is shared by the outlets, and the tail comes off each outlet's
            // share before the input gets the rest. With two outlets, the input may have
            // most_samples / 2 frames less the tail. The guard above avoids dividing by zero for a
            // class without outlets.
            size_t most_frames = most_samples / outlets;
            inputs.limit_streams(most_frames - tail_frames,
                                 "longer than the " + std::to_string(most_frames - tail_frames) +
                                     " frames whose output (" + std::to_string(outlets) + " channel(s), with " +
                                     tail_option + ") msphost can hold: at most " + std::to_string(most_samples) +
                                     " samples");
        }
        // At a mix of 1 the output stands alone and no dry signal is needed. The source and
        // dry_signals must get the same flag, since the pointers are taken from what the source
        // was told to hold.
        bool mixing = options.level.mix != 1.0;
        FileSource source(feeds, options.vector, mixing);
        std::vector<const float *> dry = dry_signals(object, where.slots, source, mixing);
        // Opened only once the inlets are assigned, the format is chosen and the size is accepted.
        // The source and dry pointers made above are used by the sink, so they have to live as
        // long as it does.
        OutputFile out(options.out, options.force);
        // A tail until quiet may end anywhere: only the input's frames are sure.
        size_t sure_frames = inputs.frames() + (tail.seconds >= 0 ? tail_frames : 0);
        FileSink sink(out, format, inputs.sample_rate(), dry, options.level, sure_frames, options.vector);
        // The render runs on by the frames the stage's dry is late, which
        // it drops at the start.
        RenderPlan plan = signal_plan(inputs.sample_rate(), options.vector, inputs.frames(), tail);
        plan.tail += sink.lead();
        render(object, plan, source, sink, sends, &progress);
        std::vector<std::string> names;
        for (int k = 0; k < object.outlets(); ++k) names.push_back(outlet_name(object, k));
        // The sink must finish before the commit. The names let it refer to outlets in its
        // messages.
        sink.finish(names);
        out.commit();
        return;
    }

    SpectralLayout layout = spectral_layout(object);
    bool audio_out = !layout.audio_outlets().empty();
    size_t levels_out = layout.level_outlets().size();
    if (audio_out && levels_out > 0) {
        throw UsageError(plugin.name + ": has both spectrum and level outlets; msphost writes one or the other");
    }
    if (levels_out > 1) throw UsageError(plugin.name + ": has more than one level outlet; msphost draws one");
    if (levels_out == 0 && !options.csv.empty()) throw UsageError("--csv: " + plugin.name + " has no level outlet");
    if (levels_out == 0 && options.freq_axis_given) {
        throw UsageError("--freq-axis: " + plugin.name + " has no level outlet");
    }
    if (options.freq_axis != "log" && options.freq_axis != "linear") {
        throw UsageError("--freq-axis " + options.freq_axis + ": must be log or linear");
    }
    // A class that takes one input channel runs one instance per channel
    // of the input files, each giving its own channels or panel.
    std::vector<std::vector<Feed>> run_feeds;
    size_t given_channels = 0;
    for (const std::string &file : files) given_channels += inputs.get(file).channels();
    // Two stereo files into a class with one inlet pair make four runs of one Feed each. Any
    // --inlet choice, or a class with more pairs, leads to a single run with the channels spread
    // over its pairs.
    if (layout.channel_inlets().size() == 1 && choices.empty() && given_channels > 1) {
        for (const std::string &file : files) {
            AudioReader &reader = inputs.get(file);
            for (size_t c = 0; c < reader.channels(); ++c) run_feeds.push_back({Feed{&reader, static_cast<int>(c)}});
        }
    } else {
        InputTargets where{layout.channel_inlets(), layout.channel_inlets(), "inlet pair(s)", false};
        run_feeds.push_back(assign_inputs(where, files, choices, inputs, plugin.name));
    }
    constexpr size_t most_panels = 16;
    // Each run of a class with a level outlet draws one panel, so the run count is the panel
    // count. Audio output has no such limit here.
    if (levels_out == 1 && run_feeds.size() > most_panels) {
        throw UsageError(first_input + ": " + std::to_string(run_feeds.size()) +
                         " channels; a spectrogram has at most " + std::to_string(most_panels) + " panels");
    }
    if (levels_out == 1 && run_feeds.size() > 1 && !options.csv.empty()) {
        throw UsageError("--csv: one channel only; pick it with --inlet 0=FILE:CHANNEL");
    }
    // Spectral hosting reads its inputs a block at a time, as a render
    // does, when their lengths are known to the frame before reading: a
    // spectrogram's columns need the count of frames before the first.
    // Each run after the first reads its files anew. A stream, or a file
    // whose header only estimates its length, is read whole first: of
    // each file the channels that feed a run.
    bool streamed = true;
    size_t input_frames = 0;
    for (const std::vector<Feed> &feeds : run_feeds) {
        for (const Feed &feed : feeds) {
            if (feed.reader == nullptr) continue;
            // One unsuitable feed switches all runs to reading whole, so the loop below handles a
            // single kind of source. Standard input ("-") can be streamed for one run but not for
            // several, because it can't be opened again from the start.
            streamed = streamed && feed.reader->length_exact() && (run_feeds.size() == 1 || feed.reader->path() != "-");
            input_frames = std::max(input_frames, feed.reader->header_frames());
        }
    }
    std::map<AudioReader *, Audio> whole;
    if (!streamed) {
        // Gathers the channels needed over all runs, so that each reader is consumed once. For a
        // stereo file split over two runs, the first marks {true, false} and the second makes it
        // {true, true}.
        std::map<AudioReader *, std::vector<bool>> wanted;
        for (const std::vector<Feed> &feeds : run_feeds) {
            for (const Feed &feed : feeds) {
                if (feed.reader == nullptr) continue;
                std::vector<bool> &keep = wanted[feed.reader];
                keep.resize(feed.reader->channels(), false);
                // Needs a real channel number. Feed::mean can't occur here, as the spectral path
                // assigns its inputs with mix_down off.
                keep[static_cast<size_t>(feed.channel)] = true;
            }
        }
        // The header lengths collected above may be estimates or unknown, so they are dropped and
        // replaced with the frames actually read. The size check and the renders below use this
        // count.
        input_frames = 0;
        for (const auto &[reader, keep] : wanted) {
            whole.emplace(reader, read_audio(*reader, keep));
            input_frames = std::max(input_frames, reader->frames_read());
        }
    }
    // Both formats are settled before the render and before the output is opened, so an unsuitable
    // one is found early. The value for the kind not written is a placeholder.
    PictureFormat picture = levels_out == 1 ? picture_format(options.out, "-o") : PictureFormat::Png;
    int format = audio_out ? audio_format(options.out, options.bits) : 0;
    // The overlap-added sums are doubles, held whole; a spectrogram is
    // held reduced to its picture's columns.
    size_t latency = static_cast<size_t>(options.spectral.latency());
    std::string frame_options = "--fft " + std::to_string(options.spectral.size) + " --overlap " +
                                std::to_string(options.spectral.overlap) + (tail_frames > 0 ? " --tail" : "");
    // The factor 2 counts a double as two float samples. One audio outlet pair entry over two runs
    // counts as 2 * 1 * 2 = 4 channels; a class with only a level outlet counts 0, as it holds no
    // audio sums.
    check_render_size(input_frames, input_frames + latency + tail_frames,
                      2 * layout.audio_outlets().size() * run_feeds.size(), "channel(s) of doubles", first_input,
                      frame_options);
    OutputFile out(options.out, options.force);
    std::unique_ptr<OutputFile> csv;
    if (!options.csv.empty()) csv = std::make_unique<OutputFile>(options.csv, options.force);

    SpectralResult result;
    std::vector<std::string> panels;
    for (size_t r = 0; r < run_feeds.size(); ++r) {
        // The first channel runs on the instance made above, the others
        // each on a fresh one with the same messages.
        std::unique_ptr<Instance> fresh;
        std::unique_ptr<SendSchedule> fresh_sends;
        std::unique_ptr<Progress> channel_progress;
        std::string panel = "channel " + std::to_string(r + 1);
        if (r > 0) {
            fresh = std::make_unique<Instance>(plugin, arguments);
            fresh_sends = std::make_unique<SendSchedule>(options.sends);
        }
        if (run_feeds.size() > 1) {
            channel_progress = std::make_unique<Progress>("render " + plugin.name + " " + panel, inputs.sample_rate(),
                                                          input_frames + tail_frames);
        }
        // A copy, because its readers may be redirected below while run_feeds keeps the original
        // ones. The reopened readers are declared before `input`, so they are destroyed after the
        // source that reads from them.
        std::vector<Feed> feeds = run_feeds[r];
        std::vector<std::unique_ptr<AudioReader>> reopened;
        std::unique_ptr<SampleSource> input;
        if (streamed) {
            for (Feed &feed : feeds) {
                // The first run uses the readers already open; later runs need new ones, since the
                // earlier run has read those to their end.
                if (feed.reader == nullptr || r == 0) continue;
                reopened.push_back(std::make_unique<AudioReader>(feed.reader->path(), false));
                feed.reader = reopened.back().get();
            }
            input = std::make_unique<FileSource>(feeds, options.spectral.size, false);
        } else {
            // Pointers into `whole`, which outlives the loop, so no samples are copied. The index
            // is the file's own channel number, and null stands for an unconnected input.
            std::vector<const std::vector<float> *> held;
            for (const Feed &feed : feeds) {
                held.push_back(
                    feed.reader == nullptr ? nullptr : &whole[feed.reader].channels[static_cast<size_t>(feed.channel)]);
            }
            input = std::make_unique<ChannelSource>(held);
        }
        // The CSV goes to the first run alone, which loses nothing: --csv with a level outlet and
        // more than one run was refused above. The fresh instance, messages and progress are used
        // where they exist, otherwise the shared ones.
        SpectralResult one =
            render_spectral(fresh ? fresh->object : object, layout, options.spectral, *input, input_frames,
                            inputs.sample_rate(), fresh_sends ? *fresh_sends : sends, tail_bound,
                            channel_progress ? *channel_progress : progress, r == 0 ? csv.get() : nullptr);
        result.audio.sample_rate = one.audio.sample_rate;
        // Results are appended in run order, so output channels and panels follow the input
        // channels. Two mono-in runs with two outputs each give run 1 as channels 1 and 2, and run
        // 2 as channels 3 and 4.
        for (std::vector<float> &channel : one.audio.channels) result.audio.channels.push_back(std::move(channel));
        for (Spectrogram &spectrogram : one.spectrograms) result.spectrograms.push_back(std::move(spectrogram));
        panels.push_back(panel);
    }
    if (audio_out) {
        write_audio(out, format, result.audio);
    } else {
        std::string names;
        for (const std::string &file : files) names += (names.empty() ? "" : ", ") + base_name(file);
        for (const InletChoice &choice : choices) names += (names.empty() ? "" : ", ") + base_name(choice.file);
        const SpectralOptions &spectral_options = options.spectral;
        std::string title = names + ": " + plugin.name + ", FFT " + std::to_string(spectral_options.size) + ", " +
                            spectral_options.window + " window, hop " + std::to_string(spectral_options.hop());
        draw_spectrograms(out, picture, result.spectrograms, panels, printable(title), options.freq_axis == "log");
    }
    // Both files are complete before either is committed, so a failure while drawing or writing
    // leaves neither in place.
    out.commit();
    if (csv) csv->commit();
}

}  // namespace

// Binds each option straight to a field of RenderOptions. The struct is held by a shared_ptr that
// the callback also captures, because parsing and the callback happen after this function has
// returned.
void add_render_command(CLI::App &app) {
    CLI::App *render = app.add_subcommand("render", "Render audio files through a plug-in into an audio file");
    auto options = std::make_shared<RenderOptions>();
    render->add_option("CLASS", options->name, "class name or plug-in file")->required();
    render->add_option("INPUT", options->operands, "[ARG] IN...: a creation argument (a number), then the input files");
    render->add_option("-o,--output", options->out, "the output file; its extension gives the format")->required();
    render->add_option("--inlet", options->inlets, "K=FILE[:CHANNEL]: feed inlet K from a channel (from 1) of FILE");
    render->add_option("--send", options->sends, "'float|int INLET VALUE[@SECONDS]': a number at a time (default 0)");
    render
        ->add_option("--tail", options->tail,
                     "seconds to render past the end of the input (default: until the output stays below "
                     "-120 dBFS for one second, at most 60 s)")
        ->check(CLI::Range(0.0, 3600.0));
    render->add_option("--vector", options->vector, "signal vector length")->capture_default_str();
    render->add_option("--bits", options->bits, "16, 24 or 32 (32: float; the default where the format has it)");
    render->add_flag("--force", options->force, "replace an existing output");
    render->add_option("--fft", options->spectral.size,
                       "spectral hosting with FFT size N (a power of two, 16 to 65536)");
    render->add_option("--overlap", options->spectral.overlap, "frames per FFT size (spectral hosting)")
        ->capture_default_str();
    render->add_option("--window", options->spectral.window, "hann, sine or rect (spectral hosting)")
        ->capture_default_str();
    render->add_option("--csv", options->csv, "also write a level outlet's numbers to this CSV file");
    render->add_option("--freq-axis", options->freq_axis, "log or linear: the spectrogram's frequency axis")
        ->capture_default_str();
    // The limits of the level and wet options aren't given to CLI11; check_level_options and
    // check_wet_options test them, along with the combinations that are refused.
    render->add_option("--gain", options->level.gain_db,
                       "DB: the host's gain on the output, after --mix (default 0: the samples as they come)");
    render->add_option("--mix", options->level.mix,
                       "WET: the host's mix of the class's output with the dry input, sample for sample: 0 the input "
                       "(per outlet: a file's channel of its index where they were mixed to mono), 1 the output "
                       "alone (default)");
    render->add_option("--predelay", options->level.wet.predelay_ms,
                       "MS: platetank~'s wet this long after the dry, 0 to 500 (default: the plate's own first "
                       "arrival, 4217 samples; earlier moves the wet earlier)");
    render->add_option("--width", options->level.wet.width,
                       "PCT: platetank~'s image, 0 mono (the two outputs equal), 100 its own (default), up to 300");
    render->add_flag("--mono-safe", options->level.wet.mono_safe,
                     "platetank~'s right output turned in polarity, so that the mono sum keeps the energy");
    render->add_option("--low-cut", options->level.wet.low_cut_hz,
                       "HZ: a second-order Butterworth high-pass on platetank~'s wet (default: none)");
    render->add_option("--high-cut", options->level.wet.high_cut_hz,
                       "HZ: a second-order Butterworth low-pass on platetank~'s wet (default: none)");
    render->add_flag("--auto-level", options->level.wet.auto_level,
                     "a gain on platetank~'s wet that holds its level across decay times (from the creation "
                     "argument's) and makes up what the filters take");
    render->add_option("--normalize", options->level.normalize_dbfs,
                       "DBFS: the host scales the whole output so that its peak is at this level (not with --gain)");
    render->footer(
        "The channels of the IN files feed the audio inlets in order (with --fft: the inlet pairs); a control\n"
        "inlet, as the decay time of platetank~, takes only --inlet or --send. A file of several channels into a\n"
        "class of one audio inlet is mixed to mono (their mean). Inlets left over are unconnected. Shorter inputs\n"
        "are padded with zeros to the longest; all must share one sample rate. --gain, --mix and --normalize are\n"
        "the host's, not the class's, and refused with --fft; a channel that goes over full scale gets a warning\n"
        "with the --gain that would fit. --predelay, --width, --mono-safe, --low-cut, --high-cut and --auto-level\n"
        "shape platetank~'s wet signal before --mix and --gain, as its LV2 plug-ins do; --mix takes each side's\n"
        "dry from its own channel of a stereo file. With --fft, a class with one inlet pair runs once per input\n"
        "channel: an output channel or a spectrogram panel each. A level outlet's OUT is a picture: .png, .svg or\n"
        ".pdf.");
    // Runs after parsing, when the option counts are known. The names passed to count must match
    // those registered above, so renaming an option means changing both places.
    render->callback([options, render] {
        options->fft_given = render->count("--fft") > 0;
        options->overlap_given = render->count("--overlap") > 0;
        options->window_given = render->count("--window") > 0;
        options->freq_axis_given = render->count("--freq-axis") > 0;
        options->gain_given = render->count("--gain") > 0;
        options->mix_given = render->count("--mix") > 0;
        options->predelay_given = render->count("--predelay") > 0;
        options->width_given = render->count("--width") > 0;
        options->low_cut_given = render->count("--low-cut") > 0;
        options->high_cut_given = render->count("--high-cut") > 0;
        // The option's value is the level itself, and 0 dBFS is a valid one, so whether to
        // normalize needs this separate flag.
        options->level.normalize = render->count("--normalize") > 0;
        // The render goes through run_command_in_child, with remove_uncommitted_temporaries as its
        // cleanup: an OutputFile that was opened but didn't reach commit is what that cleanup is
        // about.
        run_command_in_child(
            options->name, "render", [&] { render_command(*options); }, remove_uncommitted_temporaries);
    });
}

}  // namespace msphost
