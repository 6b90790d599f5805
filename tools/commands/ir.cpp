// SPDX-License-Identifier: GPL-3.0-or-later
// msphost ir: the impulse response of a fresh instance and its decay time,
// measured by Schroeder backward integration, broadband and in octave bands.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "reverb/default_decay.h"
#include "tools/audio/output_file.h"
#include "tools/audio/pictures.h"
#include "tools/commands/commands.h"
#include "tools/core/assist.h"
#include "tools/core/isolate.h"
#include "tools/render/render_loop.h"

namespace msphost {

namespace {

// Both levels are relative to the energy of the whole response. The 30 dB between them give the
// slope, which measure extends to 60 dB; a curve that does not fall past the lower level gives no
// decay time.
constexpr double fit_top_db = -5.0, fit_bottom_db = -35.0;
constexpr double octave_centres[] = {125, 250, 500, 1000, 2000, 4000, 8000};

// A second-order section of the audio EQ cookbook, run in double precision.
struct Biquad {
    // The coefficients are already divided by a0, so step needs no a0 term. butterworth fills them
    // by position, so their order here is part of its contract.
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // Direct form I: the last two inputs and outputs are the whole state. The older value has to
    // be moved before the newer one overwrites it, and a section therefore serves one signal from
    // its start.
    double step(double x) {
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// With Q at sqrt(0.5) the response is maximally flat and 3 dB down at the corner, which must lie
// below half the sample rate. For a low-pass at a quarter of the rate, cos(w) is 0 and a0 is
// 1.7071, so b0 and b2 are 0.2929, b1 is 0.5858, a1 is 0 and a2 is 0.1716: a gain of 1 at DC.
Biquad butterworth(double corner, double sample_rate, bool high) {
    double w = 2.0 * M_PI * corner / sample_rate;
    double alpha = std::sin(w) / (2.0 * std::sqrt(0.5));
    double c = std::cos(w), a0 = 1.0 + alpha;
    double b1 = high ? -(1.0 + c) : 1.0 - c;
    double b0 = (high ? 1.0 + c : 1.0 - c) / 2.0;
    return {b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

// An octave band: two Butterworth high-passes at centre/sqrt(2) and two
// low-passes at centre*sqrt(2), 24 dB per octave outside the band.
std::vector<double> octave_band(const std::vector<double> &signal, double centre, double sample_rate) {
    // The sections are made anew for each call, so no filter state passes from one band or outlet
    // to the next. For a centre of 1000 Hz the corners are about 707 and 1414 Hz, where the
    // doubled section is 6 dB down.
    Biquad sections[] = {butterworth(centre / std::sqrt(2.0), sample_rate, true),
                         butterworth(centre / std::sqrt(2.0), sample_rate, true),
                         butterworth(centre * std::sqrt(2.0), sample_rate, false),
                         butterworth(centre * std::sqrt(2.0), sample_rate, false)};
    std::vector<double> out(signal.size());
    for (size_t i = 0; i < signal.size(); ++i) {
        double x = signal[i];
        for (Biquad &section : sections) x = section.step(x);
        out[i] = x;
    }
    return out;
}

// The result for one outlet, either broadband or in one band. curve_db has one value per sample of
// the response and stays at minus infinity for a silent one.
struct Decay {
    std::string name;
    std::vector<double> curve_db;  // the energy still to come, relative to all of it
    double t60_ms = NAN;           // NaN when the curve never reaches the fit's bottom
};

// Sums the squared samples from the end to the start, so that energy[i] is what is still to come
// at sample i; the extra last element is the zero the sum starts from. A response of 1, 0.5 gives
// energies 1.25, 0.25, 0 and a curve of 0 and about -7 dB.
Decay measure(std::string name, const std::vector<double> &response, double sample_rate) {
    Decay decay{std::move(name), std::vector<double>(response.size(), -INFINITY)};
    std::vector<double> energy(response.size() + 1, 0.0);
    for (size_t i = response.size(); i-- > 0;) energy[i] = energy[i + 1] + response[i] * response[i];
    // An empty or silent response has no energy to divide by and returns with t60_ms still NaN.
    // The negated comparison sends a NaN sum the same way.
    if (!(energy[0] > 0.0)) return decay;
    for (size_t i = 0; i < response.size(); ++i) decay.curve_db[i] = 10.0 * std::log10(energy[i] / energy[0]);

    // A least-squares line through the curve from its first fall below the
    // fit's top to its first fall below the bottom, time in seconds.
    auto first_below = [&decay](double level) {
        // Gives the curve's size when no value lies below the level. The energy still to come
        // cannot grow, so the first fall below a level is the one crossing.
        return std::find_if(decay.curve_db.begin(), decay.curve_db.end(), [level](double db) { return db < level; }) -
               decay.curve_db.begin();
    };
    size_t from = static_cast<size_t>(first_below(fit_top_db));
    size_t to = static_cast<size_t>(first_below(fit_bottom_db));
    // Without a fall below the bottom level there is nothing to fit, and with fewer than two
    // points the divisor of the slope would be zero. Both cases leave t60_ms at NaN.
    if (to >= decay.curve_db.size() || to <= from + 1) return decay;
    double count = static_cast<double>(to - from), st = 0, sd = 0, stt = 0, std_ = 0;
    for (size_t i = from; i < to; ++i) {
        double t = i / sample_rate, d = decay.curve_db[i];
        st += t;
        sd += d;
        stt += t * t;
        std_ += t * d;
    }
    // The slope is in dB per second, because t is in seconds. Only the slope is used, so it does
    // not matter that t counts from the start of the response and not from the start of the fit.
    double slope = (count * std_ - st * sd) / (count * stt - st * st);
    // A slope of -30 dB per second takes 2 s to fall 60 dB and gives 2000 ms.
    decay.t60_ms = -60.0 / slope * 1000.0;
    return decay;
}

std::string band_name(double centre) {
    char text[32];
    if (centre >= 1000)
        std::snprintf(text, sizeof text, "%g kHz", centre / 1000);
    else
        std::snprintf(text, sizeof text, "%g Hz", centre);
    return text;
}

// The decay curves as the picture library takes them: every outlet's
// broadband curve, and its bands after the outlet before it.
void draw_decay(const OutputFile &out, PictureFormat format, const std::string &title,
                const std::vector<Decay> &broadband, const std::vector<std::vector<Decay>> &bands, double sample_rate,
                double set_ms) {
    // The entries are made from c_str() and data(), so the Decay objects and both vectors have to
    // stay unchanged until the picture is drawn. Band b of outlet k lands at k * bands[0].size() +
    // b, which holds because ir_command gives every outlet the same bands.
    std::vector<MsphostDecayCurve> broadband_curves, band_curves;
    for (size_t k = 0; k < broadband.size(); ++k) {
        broadband_curves.push_back({broadband[k].name.c_str(), broadband[k].curve_db.data()});
        for (const Decay &band : bands[k]) band_curves.push_back({band.name.c_str(), band.curve_db.data()});
    }
    MsphostDecayPicture picture{picture_file(out, format),
                                title.c_str(),
                                broadband.size(),
                                bands.empty() ? 0 : bands[0].size(),
                                broadband.empty() ? 0 : broadband[0].curve_db.size(),
                                broadband_curves.data(),
                                band_curves.data(),
                                sample_rate,
                                set_ms};
    draw_decay_picture(picture);
}

struct IrOptions {
    std::string name;
    double decay_ms = PLATETANK_DEFAULT_DECAY_MS;  // platetank~'s own
    double sample_rate = 44100.0;
    int vector = 64;
    std::string out;
    std::string plot;
    bool force = false;
};

// The measurement keeps some twenty curves of doubles per outlet and
// sample of the response (each band's, its energy, the broadband's).
constexpr size_t most_response_samples = most_samples / 32;
constexpr double longest_decay_ms = 60000.0;

// Twice a decay time reaches -120 dB on its slope, so the curve's -5 to
// -35 dB stretch is untouched by where the response is cut off; a quarter
// second more lets the first arrival come late.
double set_decay_seconds(double decay_ms) {
    return 2.0 * decay_ms / 1000.0 + 0.25;
}

// The energy still to come where the response is cut off, relative to all
// of it. A class may sound longer than it is set to (a short decay time
// cannot shorten the paths a sound takes through it), so the set time
// alone does not say where that is.
constexpr double faded_energy = 1e-12;  // -120 dB

// The impulse into inlet 0, and the response taken from every outlet for
// at least `least` frames, then on, a vector at a time, until its second
// half holds no more than faded_energy of it all, or `most` frames.
class ImpulseResponse : public SampleSource, public SampleSink {
public:
    ImpulseResponse(int sample_rate, int outlets, size_t vector, size_t least, size_t most)
        : sink_(sample_rate, outlets, least), vector_(vector), least_(least), most_(std::max(most, least)) {
        energy_.reserve(least + 1);
        energy_.push_back(0.0);
    }
    std::vector<int> fed_inlets() const override { return {0}; }
    void fill(size_t position, size_t length, const std::vector<float *> &inlets) override {
        for (size_t i = 0; i < length; ++i) inlets[0][i] = position + i == 0 ? 1.0f : 0.0f;
        filled_ = position;
    }
    size_t positions(size_t) const override {
        if (filled_ + vector_ <= least_) return least_;
        // After a vector cut short by `least` nothing more can follow it.
        bool whole_vectors = filled_ % vector_ == 0;
        if (!whole_vectors || faded() || filled_ + vector_ > most_) return std::max(least_, filled_);
        return filled_ + vector_;
    }
    void take(size_t position, size_t count, const std::vector<const float *> &outlets) override {
        sink_.take(position, count, outlets);
        for (size_t i = 0; i < count; ++i) {
            double sum = 0.0;
            for (const float *out : outlets) sum += static_cast<double>(out[i]) * out[i];
            energy_.push_back(energy_.back() + sum);
        }
    }
    // No less than `least` frames; past them only as far as the energy
    // still to come exceeds faded_energy of all of it. That energy is summed
    // from the end, smallest first: the difference of two running sums near
    // all of it would be off by a few per cent of 10^-12.
    Audio response() {
        std::vector<std::vector<float>> &channels = sink_.audio.channels;
        size_t length = frames();
        double still_to_come = 0.0, all = energy_.back();
        while (length > least_) {
            double frame = 0.0;
            for (const std::vector<float> &channel : channels) {
                frame += static_cast<double>(channel[length - 1]) * channel[length - 1];
            }
            if (still_to_come + frame > faded_energy * all) break;
            still_to_come += frame;
            --length;
        }
        for (std::vector<float> &channel : channels) channel.resize(length);
        return std::move(sink_.audio);
    }
    size_t frames() const { return energy_.size() - 1; }
    // Ran on past `least` and stopped at `most` before it had faded.
    bool cut_short() const { return frames() > least_ && !faded(); }

private:
    // Whether the second half of the response so far holds no more than
    // faded_energy of it: a decaying response is then cut off in its first.
    bool faded() const {
        double all = energy_.back(), late = all - energy_[frames() / 2];
        return !std::isfinite(all) || late <= faded_energy * all;  // silence has faded
    }
    AudioSink sink_;
    std::vector<double> energy_;  // energy_[i]: the energy of all outlets' frames before frame i
    size_t vector_, least_, most_;
    size_t filled_ = 0;
};

void ir_command(const IrOptions &options) {
    if (!(options.decay_ms > 0.0 && options.decay_ms <= longest_decay_ms)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", options.decay_ms);
        throw UsageError(std::string("DECAY_MS ") + text + ": must be more than 0 and at most 60000 ms");
    }
    check_sample_rate_option("--sr", options.sample_rate, true);
    check_vector_option(options.vector);
    if (!options.out.empty() && !options.plot.empty()) {
        check_distinct_outputs({{"-o", options.out}, {"--plot", options.plot}});
    }
    int sample_rate = static_cast<int>(options.sample_rate);
    size_t frames = static_cast<size_t>(std::llround(set_decay_seconds(options.decay_ms) * sample_rate));
    // What the class prints from its main and constructor on is shown.
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.console().set_echo(printable);
    msp::PluginClass &plugin = load_class(options.name);
    // ir sets a decay time through the creation argument and measures it.
    if (plugin.argument_types.empty()) {
        throw UsageError(plugin.name + " takes no creation argument, so ir has no decay time to set and measure (" +
                         "it measures a class whose argument is its decay time in ms, as platetank~)");
    }
    char decay_text[32];
    std::snprintf(decay_text, sizeof decay_text, "%.17g", options.decay_ms);
    std::vector<double> arguments = creation_arguments(plugin, {decay_text});
    int format = options.out.empty() ? 0 : audio_format(options.out, 0);
    std::unique_ptr<OutputFile> out, plot;
    if (!options.out.empty()) out = std::make_unique<OutputFile>(options.out, options.force);
    PictureFormat plot_format = PictureFormat::Png;
    if (!options.plot.empty()) {
        plot_format = picture_format(options.plot, "--plot");
        plot = std::make_unique<OutputFile>(options.plot, options.force);
        ready_picture_library();
    }

    runtime.set_sample_rate(static_cast<float>(sample_rate));
    Instance instance(plugin, arguments);
    msp::Object &object = instance.object;
    if (object.signal_inlets() < 1 || object.outlets() < 1) {
        throw UsageError(plugin.name + ": needs a signal inlet and an outlet for an impulse response");
    }
    if (frames * static_cast<size_t>(object.outlets()) > most_response_samples) {
        throw UsageError("DECAY_MS " + std::to_string(std::lround(options.decay_ms)) + " at --sr " +
                         std::to_string(sample_rate) + ": a response of " + std::to_string(frames) + " frames of " +
                         std::to_string(object.outlets()) + " outlet(s); ir measures at most " +
                         std::to_string(most_response_samples) + " samples");
    }

    size_t outlets = static_cast<size_t>(object.outlets());
    size_t most_frames = std::min(static_cast<size_t>(std::llround(set_decay_seconds(longest_decay_ms) * sample_rate)),
                                  most_response_samples / outlets);
    ImpulseResponse impulse_response(sample_rate, object.outlets(), static_cast<size_t>(options.vector), frames,
                                     most_frames);
    SendSchedule no_sends({});
    Progress progress("ir " + plugin.name, sample_rate, most_frames);
    render(object, signal_plan(sample_rate, options.vector, frames, Tail{0.0}), impulse_response, impulse_response,
           no_sends, &progress);
    if (impulse_response.cut_short()) {
        std::fprintf(stderr,
                     "msphost: ir %s: the response had not faded 120 dB after %.2f s; measured from those seconds\n",
                     printable(plugin.name).c_str(), impulse_response.frames() / static_cast<double>(sample_rate));
    }
    const Audio response = impulse_response.response();
    frames = response.frames();

    std::vector<Decay> broadband;
    std::vector<std::vector<Decay>> band_table;
    for (int k = 0; k < object.outlets(); ++k) {
        std::vector<double> h(response.channels[k].begin(), response.channels[k].end());
        broadband.push_back(measure(printable(outlet_name(object, k)), h, sample_rate));
        std::vector<Decay> per_band;
        for (double centre : octave_centres) {
            if (centre * std::sqrt(2.0) >= sample_rate / 2.0) continue;
            per_band.push_back(measure(band_name(centre), octave_band(h, centre, sample_rate), sample_rate));
        }
        band_table.push_back(std::move(per_band));
    }

    std::printf("%s impulse response at %d Hz, %.2f s; decay time set: %g ms\n", printable(plugin.name).c_str(),
                sample_rate, frames / static_cast<double>(sample_rate), options.decay_ms);
    std::printf("decay time (ms) from a line fitted to the energy decay from %g to %g dB, extrapolated to -60 dB:\n",
                fit_top_db, fit_bottom_db);
    std::printf("%-10s %8s", "band", "set");
    for (const Decay &decay : broadband) std::printf(" %8s", decay.name.c_str());
    std::printf("\n");
    auto row = [&](const std::string &name, const std::vector<double> &values) {
        std::printf("%-10s %8.0f", name.c_str(), options.decay_ms);
        for (double value : values) {
            if (std::isnan(value))
                std::printf(" %8s", "-");
            else
                std::printf(" %8.1f", value);
        }
        std::printf("\n");
    };
    std::vector<double> values;
    for (const Decay &decay : broadband) values.push_back(decay.t60_ms);
    row("broadband", values);
    for (size_t b = 0; b < band_table[0].size(); ++b) {
        values.clear();
        for (const auto &per_band : band_table) values.push_back(per_band[b].t60_ms);
        row(band_table[0][b].name, values);
    }
    bool within = true;
    std::string deviations;
    for (const Decay &decay : broadband) {
        double off = (decay.t60_ms - options.decay_ms) / options.decay_ms * 100.0;
        within = within && std::fabs(off) <= 10.0;  // NaN fails
        char text[64];
        std::snprintf(text, sizeof text, "%s%s %+.1f %%", deviations.empty() ? "" : ", ", decay.name.c_str(), off);
        deviations += text;
    }
    std::printf("broadband decay %s within 10 %% of the %g ms set (%s)\n", within ? "is" : "is NOT", options.decay_ms,
                deviations.c_str());

    if (out) {
        write_audio(*out, format, response);
        out->commit();
    }
    if (plot) {
        char title[128];
        std::snprintf(title, sizeof title, "%s %g ms at %d Hz: energy decay", printable(plugin.name).c_str(),
                      options.decay_ms, sample_rate);
        draw_decay(*plot, plot_format, title, broadband, band_table, sample_rate, options.decay_ms);
        plot->commit();
    }
}

}  // namespace

void add_ir_command(CLI::App &app) {
    CLI::App *ir = app.add_subcommand("ir", "Measure the decay of a plug-in's impulse response");
    auto options = std::make_shared<IrOptions>();
    ir->add_option("CLASS", options->name, "class name or plug-in file")->required();
    ir->add_option("DECAY_MS", options->decay_ms, "the decay time to set, in ms (the creation argument)")
        ->capture_default_str();
    ir->add_option("--sr", options->sample_rate, "sample rate in Hz")->capture_default_str();
    ir->add_option("--vector", options->vector, "signal vector length")->capture_default_str();
    ir->add_option("-o,--output", options->out, "also write the impulse response to this audio file");
    ir->add_option("--plot", options->plot, "draw the energy decay curves into this file (.png, .svg or .pdf)");
    ir->add_flag("--force", options->force, "replace existing output files");
    ir->footer(
        "Octave bands from 125 Hz to 8 kHz, those below the Nyquist frequency; '-' where the decay never "
        "falls 35 dB.");
    ir->callback([options] {
        run_command_in_child(
            options->name, "ir", [&] { ir_command(*options); }, remove_uncommitted_temporaries);
    });
}

}  // namespace msphost
