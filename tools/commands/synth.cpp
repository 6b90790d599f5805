// SPDX-License-Identifier: GPL-3.0-or-later
// msphost synth: the built-in sound the demo renders, made here so that
// nothing has to be downloaded: a few plucked-string notes and a hand clap,
// dry, with silence after them for the reverb to ring into.
#include <cmath>
#include <cstdint>
#include <memory>

#include "tools/audio/audio_file.h"
#include "tools/commands/commands.h"

namespace msphost {

namespace {

// A fixed generator, so that the sound is the same on every machine.
class Noise {
public:
    float next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(static_cast<double>(state_ >> 40) / 8388608.0 - 1.0);
    }

private:
    uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// Karplus-Strong: a burst of noise circulating in a delay of one period,
// averaged on every pass.
void pluck(std::vector<float> &out, double start_seconds, double hz, float gain, int sample_rate, Noise &noise) {
    size_t period = static_cast<size_t>(std::lround(sample_rate / hz));
    std::vector<float> loop(period);
    for (float &sample : loop) sample = noise.next() * gain;
    size_t start = static_cast<size_t>(start_seconds * sample_rate);
    size_t length = static_cast<size_t>(1.2 * sample_rate);
    // The player damps the string over the last 0.2 s: cutting it off
    // would click.
    size_t damping = static_cast<size_t>(0.2 * sample_rate);
    for (size_t i = 0; i < length && start + i < out.size(); ++i) {
        size_t k = i % period;
        float value = loop[k];
        size_t left = length - i;
        double fade = left < damping ? 0.5 - 0.5 * std::cos(M_PI * left / damping) : 1.0;
        out[start + i] += static_cast<float>(value * fade);
        loop[k] = 0.498f * (value + loop[(k + 1) % period]);
    }
}

void clap(std::vector<float> &out, double start_seconds, int sample_rate, Noise &noise) {
    size_t start = static_cast<size_t>(start_seconds * sample_rate);
    double high = 0.0, previous = 0.0;
    // Three quick bursts and a longer one, as the hands of a clap meet.
    for (double offset : {0.0, 0.011, 0.022, 0.033}) {
        double length = offset < 0.03 ? 0.008 : 0.12;
        size_t first = start + static_cast<size_t>(offset * sample_rate);
        size_t count = static_cast<size_t>(length * sample_rate);
        for (size_t i = 0; i < count && first + i < out.size(); ++i) {
            double x = noise.next();
            high = 0.7 * (high + x - previous);  // a gentle high-pass
            previous = x;
            out[first + i] += static_cast<float>(0.5 * high * std::exp(-6.0 * i / static_cast<double>(count)));
        }
    }
}

struct SynthOptions {
    std::string out;
    double sample_rate = 44100.0;
    bool force = false;
};

void synth_command(const SynthOptions &options) {
    check_sample_rate_option("--sr", options.sample_rate, true);
    int format = audio_format(options.out, 0);
    OutputFile out(options.out, options.force);
    Audio audio;
    audio.sample_rate = static_cast<int>(options.sample_rate);
    audio.channels.assign(1, std::vector<float>(static_cast<size_t>(3.0 * audio.sample_rate), 0.0f));
    Noise noise;
    const struct { double at, hz; } notes[] = {{0.0, 196.00}, {0.25, 246.94}, {0.5, 293.66}, {0.75, 392.00}};
    for (const auto &note : notes) pluck(audio.channels[0], note.at, note.hz, 0.5f, audio.sample_rate, noise);
    clap(audio.channels[0], 1.4, audio.sample_rate, noise);
    write_audio(out, format, audio);
    out.commit();
}

}  // namespace

void add_synth_command(CLI::App &app) {
    CLI::App *synth = app.add_subcommand("synth", "Write the built-in test sound: plucked notes and a clap, 3 s, mono");
    auto options = std::make_shared<SynthOptions>();
    synth->add_option("OUT", options->out, "the audio file to write; its extension gives the format")->required();
    synth->add_option("--sr", options->sample_rate, "sample rate in Hz")->capture_default_str();
    synth->add_flag("--force", options->force, "replace an existing file");
    synth->callback([options] { synth_command(*options); });
}

}  // namespace msphost
