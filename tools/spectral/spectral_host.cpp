// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/spectral/spectral_host.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/core/assist.h"

namespace msphost {

namespace {

// Hosts an object that works on spectra: its inlet and outlet descriptions tell which part of a
// spectrum each one carries, and it is then run on overlapping windowed FFT frames.
// spectral_layout finds the parts; render_spectral makes one vector one frame of bins and passes a
// single SpectralFrames to render as both source and sink. Its fill turns input into spectra, its
// take turns spectra back into overlap-added audio and enters levels in a Spectrogram, and finish
// cuts the audio to length. They share FFT buffers and a silence flag, so each take must follow
// the fill of its frame.
struct KindText {
    const char *text;  // without "(signal) " and an operand number
    BinKind kind;
};
const KindText inlet_texts[] = {{"real input", BinKind::Real},
                                {"imaginary input", BinKind::Imaginary},
                                {"frame index", BinKind::FrameIndex},
                                {"bin amplitude in dB input", BinKind::Level},
                                {"phase input", BinKind::Phase}};
const KindText outlet_texts[] = {{"real output", BinKind::Real},
                                 {"imaginary output", BinKind::Imaginary},
                                 {"bin amplitude in dB", BinKind::Level},
                                 {"normalized bin amplitude in dB", BinKind::RelativeLevel}};

// The text has to equal a table entry once signal_meaning has reduced it; one inlet or outlet
// without a match refuses the whole object.
template <size_t N>
BinKind kind_of(msp::Object &object, Side side, int index, const KindText (&table)[N]) {
    std::string assist = assist_text(object, side, index);
    std::string meaning = signal_meaning(assist);
    for (const auto &entry : table) {
        if (meaning == entry.text) return entry.kind;
    }
    throw UsageError(object.name() + ": " + (side == Side::Inlet ? "inlet " : "outlet ") + std::to_string(index) +
                     " ('" + assist + "') carries nothing msphost can host in a spectrum");
}

// Frame windows are periodic (the period is the frame), so that they
// overlap-add evenly.
std::vector<double> make_window(const SpectralOptions &options) {
    // Starts as all ones, which is what a rect window stays. An unknown name would give the same,
    // so check_spectral_options tests the name before it builds a window.
    std::vector<double> window(static_cast<size_t>(options.size), 1.0);
    for (size_t n = 0; n < window.size(); ++n) {
        // Divides by the size, not the size less one: a hann window of 16 is 0 at n = 0 and 1 at n
        // = 8, and would reach 0 again at n = 16, where the period starts over.
        double phase = static_cast<double>(n) / options.size;
        if (options.window == "hann") window[n] = 0.5 - 0.5 * std::cos(2.0 * M_PI * phase);
        if (options.window == "sine") window[n] = std::sin(M_PI * phase);
    }
    return window;
}

// The window is applied before the forward and after the inverse
// transform; the overlapping squares of the window sum to this at each
// position within a hop, and dividing by it makes an identity exact.
std::vector<double> overlap_gain(const SpectralOptions &options, const std::vector<double> &window) {
    std::vector<double> gain(static_cast<size_t>(options.hop()), 0.0);
    // Folds the frame onto one hop: with a hop of 256, sample 300 adds to position 44. Sine
    // windows half a frame apart sum to sin^2 + cos^2 = 1 at each position.
    for (size_t n = 0; n < window.size(); ++n) gain[n % gain.size()] += window[n] * window[n];
    return gain;
}

struct FftwfFree {
    void operator()(void *memory) const { fftwf_free(memory); }
};
template <typename T>
std::unique_ptr<T[], FftwfFree> fftw_array(size_t count) {
    auto *memory = static_cast<T *>(fftwf_malloc(sizeof(T) * count));
    if (memory == nullptr) throw msp::Error("out of memory for the FFT");
    return std::unique_ptr<T[], FftwfFree>(memory);
}

// Owns one FFTW plan. Copying is deleted because two owners would destroy the same plan twice.
struct Plan {
    explicit Plan(fftwf_plan plan) : plan(plan) {
        if (plan == nullptr) throw msp::Error("FFTW could not plan the transform");
    }
    ~Plan() { fftwf_destroy_plan(plan); }
    Plan(const Plan &) = delete;
    Plan &operator=(const Plan &) = delete;
    fftwf_plan plan;
};

}  // namespace

void check_spectral_options(const SpectralOptions &options) {
    int n = options.size;
    if (n < 16 || n > 65536 || (n & (n - 1)) != 0) {
        throw UsageError("--fft " + std::to_string(n) + ": must be a power of two from 16 to 65536");
    }
    if (options.overlap < 1 || n % options.overlap != 0) {
        throw UsageError("--overlap " + std::to_string(options.overlap) + ": must divide the FFT size " +
                         std::to_string(n));
    }
    if (options.window != "hann" && options.window != "sine" && options.window != "rect") {
        throw UsageError("--window " + options.window + ": must be hann, sine or rect");
    }
    // Needs the checks above, since window and hop are computed from these options. take divides
    // by this gain, so it must not come near zero anywhere: hann with overlap 1 has gain 0 at
    // position 0 and is refused, while with overlap 2 its gain stays between 0.5 and 1.
    std::vector<double> gain = overlap_gain(options, make_window(options));
    if (*std::min_element(gain.begin(), gain.end()) < 1e-3 * *std::max_element(gain.begin(), gain.end())) {
        throw UsageError("--overlap " + std::to_string(options.overlap) + ": the " + options.window +
                         " window is zero at the frame's start, which no other frame covers; use --overlap 2 or more");
    }
}

// Gives the first inlet of each pair. A channel's number is its index in this list, and its
// partner is taken to be the next inlet, which spectral_layout has checked.
std::vector<int> SpectralLayout::channel_inlets() const {
    std::vector<int> first;
    for (size_t k = 0; k < inlets.size(); ++k) {
        if (inlets[k] == BinKind::Real || inlets[k] == BinKind::Level) first.push_back(static_cast<int>(k));
    }
    return first;
}

std::vector<int> SpectralLayout::audio_outlets() const {
    std::vector<int> first;
    for (size_t k = 0; k < outlets.size(); ++k) {
        if (outlets[k] == BinKind::Real) first.push_back(static_cast<int>(k));
    }
    return first;
}

std::vector<int> SpectralLayout::level_outlets() const {
    std::vector<int> levels;
    for (size_t k = 0; k < outlets.size(); ++k) {
        if (outlets[k] == BinKind::Level || outlets[k] == BinKind::RelativeLevel) levels.push_back(static_cast<int>(k));
    }
    return levels;
}

SpectralLayout spectral_layout(msp::Object &object) {
    SpectralLayout layout;
    for (int k = 0; k < object.signal_inlets(); ++k)
        layout.inlets.push_back(kind_of(object, Side::Inlet, k, inlet_texts));
    for (int k = 0; k < object.outlets(); ++k) layout.outlets.push_back(kind_of(object, Side::Outlet, k, outlet_texts));
    // Each real part must have its imaginary part right after it, and on
    // the inlet side each level its phase; a level outlet stands alone.
    auto check_pairs = [&object](const std::vector<BinKind> &kinds, const char *side, bool levels_paired) {
        // After an opener the walk jumps over its partner, so a closing kind met here has no
        // opener before it. Real, Imaginary, FrameIndex passes: 0 opens, 1 is skipped, 2 neither
        // opens nor closes. Real, FrameIndex is refused at 0.
        for (size_t k = 0; k < kinds.size(); ++k) {
            bool opens = kinds[k] == BinKind::Real || (levels_paired && kinds[k] == BinKind::Level);
            bool closes = kinds[k] == BinKind::Imaginary || kinds[k] == BinKind::Phase;
            BinKind partner = kinds[k] == BinKind::Real ? BinKind::Imaginary : BinKind::Phase;
            if (closes || (opens && (k + 1 >= kinds.size() || kinds[k + 1] != partner))) {
                throw UsageError(object.name() + ": " + side + " " + std::to_string(k) +
                                 " is not one of a real/imaginary or level/phase pair");
            }
            if (opens) ++k;
        }
    };
    check_pairs(layout.inlets, "inlet", true);
    check_pairs(layout.outlets, "outlet", false);
    return layout;
}
void Spectrogram::start(size_t frame_count, size_t bin_count) {
    frames = frame_count;
    bins = bin_count;
    // In a long render several frames share a group, which keeps the loudest level of each bin, so
    // memory is bounded by the column count and not by the length.
    size_t groups = std::min<size_t>(frames, msphost_spectrogram_columns);
    levels.assign(groups * bins, -INFINITY);
    heard.assign(groups, 0);
    level_counts.assign(msphost_histogram_highest_db - msphost_histogram_lowest_db + 1, 0);
    loudest_db = -INFINITY;
}

void Spectrogram::add(size_t frame, const float *frame_levels, bool silent) {
    // A silent frame leaves no mark on the levels, the counts or loudest_db, and its group stays
    // unheard unless another frame in it sounds.
    if (silent) return;
    size_t group = msphost_frame_group(frame, frames);
    heard[group] = 1;
    float *loudest = levels.data() + group * bins;
    for (size_t b = 0; b < bins; ++b) {
        float level = frame_levels[b];
        // NaN levels fail the comparison and are passed over.
        loudest[b] = static_cast<float>(std::max<double>(loudest[b], level));
        if (!std::isfinite(level)) continue;
        double db = level - full_scale_db;
        loudest_db = std::max(loudest_db, db);
        // Each step takes the levels above the whole decibel below it and up to its own: -12.3 and
        // -12 both count at -12. Levels beyond the range go to the end steps.
        double step =
            std::clamp(std::ceil(db), double(msphost_histogram_lowest_db), double(msphost_histogram_highest_db));
        ++level_counts[static_cast<size_t>(step - msphost_histogram_lowest_db)];
    }
}

double Spectrogram::frame_time(size_t m) const {
    // The time of the frame's centre, counted from the input's first sample. With a size of 1024,
    // a hop of 256 and a latency of 768, frame 0 is centred 256 samples before the input starts,
    // so its time is negative.
    return (static_cast<double>(m) * options.hop() + options.size / 2.0 - options.latency()) / sample_rate;
}

namespace {

// The frames of spectral hosting: each input channel windowed and
// transformed into its inlet pair, the frame index counted out, spectra
// coming out transformed back and overlap-added, levels kept.
class SpectralFrames : public SampleSource, public SampleSink {
public:
    // Members are initialised in the order they are declared, whatever the order here, and several
    // need earlier ones: the gain needs the window, the buffers need the sizes, the plans need the
    // buffers.
    SpectralFrames(const SpectralLayout &layout, const SpectralOptions &options, SampleSource &input, int sample_rate,
                   size_t out_length, const OutputFile *csv)
        : layout_(layout), input_(input), n_(static_cast<size_t>(options.size)),
          hop_(static_cast<size_t>(options.hop())), bins_(n_ / 2 + 1), latency_(static_cast<size_t>(options.latency())),
          window_(make_window(options)), gain_(overlap_gain(options, window_)),
          channel_inlets_(layout.channel_inlets()), audio_outlets_(layout.audio_outlets()),
          level_outlets_(layout.level_outlets()), time_data_(fftw_array<float>(n_)),
          spectrum_(fftw_array<fftwf_complex>(bins_)),
          forward_(fftwf_plan_dft_r2c_1d(static_cast<int>(n_), time_data_.get(), spectrum_.get(), FFTW_ESTIMATE)),
          inverse_(fftwf_plan_dft_c2r_1d(static_cast<int>(n_), spectrum_.get(), time_data_.get(), FFTW_ESTIMATE)) {
        // Rounded up: 1000 positions at a hop of 256 make 4 frames, as many as render will run.
        // positions() is not overridden in this class, so render keeps to the planned length and
        // the sums stay large enough.
        size_t frame_count = (out_length + hop_ - 1) / hop_;
        sums_.resize(audio_outlets_.size());
        for (std::vector<double> &sum : sums_) sum.assign(frame_count * hop_ + n_, 0.0);
        double window_sum = 0.0;
        for (double w : window_) window_sum += w;
        for (int outlet : level_outlets_) {
            Spectrogram spectrogram;
            spectrogram.sample_rate = sample_rate;
            spectrogram.options = options;
            spectrogram.relative = layout.outlets[static_cast<size_t>(outlet)] == BinKind::RelativeLevel;
            // A full-scale sine centred on a bin has a magnitude of half the window's sum: a hann
            // window of 1024 sums to 512, which gives 256, or about 48.2 dB. Relative levels are
            // taken as they come.
            spectrogram.full_scale_db = spectrogram.relative ? 0.0 : 20.0 * std::log10(window_sum / 2.0);
            spectrogram.start(frame_count, bins_);
            result.spectrograms.push_back(std::move(spectrogram));
        }
        // Has to follow the set-up of the spectrograms, since the header row takes its frequencies
        // from the first one.
        if (csv != nullptr && !result.spectrograms.empty()) start_csv(*csv);
        // A bin of a sine at the quiet level of a render's tail.
        double quiet_magnitude = Tail::quiet_level * window_sum / 2.0;
        quiet_power_ = quiet_magnitude * quiet_magnitude;
        result.audio.sample_rate = sample_rate;
        fed_channels_ = input_.fed_inlets();
        windows_.assign(channel_inlets_.size(), {});
        window_starts_.assign(channel_inlets_.size(), nullptr);
        for (int c : fed_channels_) {
            windows_[static_cast<size_t>(c)].assign(n_, 0.0f);
            window_starts_[static_cast<size_t>(c)] = windows_[static_cast<size_t>(c)].data();
        }
    }

    std::vector<int> fed_inlets() const override {
        std::vector<int> fed;
        for (int c : fed_channels_) {
            fed.push_back(channel_inlets_[static_cast<size_t>(c)]);
            fed.push_back(channel_inlets_[static_cast<size_t>(c)] + 1);
        }
        for (size_t k = 0; k < layout_.inlets.size(); ++k) {
            if (layout_.inlets[k] == BinKind::FrameIndex) fed.push_back(static_cast<int>(k));
        }
        return fed;
    }

    // `position` is where the frame starts in the output.
    void fill(size_t position, size_t, const std::vector<float *> &inlets) override {
        // Stays true until some bin of a fed channel reaches the quiet power; with no channel fed,
        // every frame counts as silent.
        frame_silent_ = true;
        // The frame's input, input sample p - latency at position p: the
        // first frames start with zeros before the input's first sample.
        size_t before = position < latency_ ? latency_ - position : 0;
        // With a latency of 768 and a size of 1024, position 256 has 512 zeros in front and asks
        // for 512 samples from input sample 0; position 1024 asks for 1024 from sample 256.
        // Requests can overlap, so the input must be able to give the same samples again.
        input_.fill(position + before - latency_, n_ - before, window_starts_);
        for (int fed : fed_channels_) {
            size_t c = static_cast<size_t>(fed);
            const float *samples = windows_[c].data();
            for (size_t i = 0; i < n_; ++i) {
                time_data_[i] = i >= before ? static_cast<float>(samples[i - before] * window_[i]) : 0.0f;
            }
            fftwf_execute(forward_.plan);
            float *first = inlets[static_cast<size_t>(channel_inlets_[c])];
            float *second = inlets[static_cast<size_t>(channel_inlets_[c] + 1)];
            bool polar = layout_.inlets[static_cast<size_t>(channel_inlets_[c])] == BinKind::Level;
            for (size_t b = 0; b < bins_; ++b) {
                float re = spectrum_[b][0], im = spectrum_[b][1];
                double power = static_cast<double>(re) * re + static_cast<double>(im) * im;
                frame_silent_ = frame_silent_ && power < quiet_power_;
                if (!polar) {
                    first[b] = re;
                    second[b] = im;
                    continue;
                }
                // Ten times the logarithm of the power is the magnitude's level: re 3 and im 4
                // give a power of 25, about 14 dB. Zero power has no finite logarithm and gets a
                // fixed level.
                first[b] = power > 0.0 ? static_cast<float>(10.0 * std::log10(power)) : -76.0f;
                second[b] = static_cast<float>(std::atan2(static_cast<double>(im), static_cast<double>(re)));
            }
        }
        for (size_t k = 0; k < layout_.inlets.size(); ++k) {
            if (layout_.inlets[k] != BinKind::FrameIndex) continue;
            float *index = inlets[k];
            for (size_t b = 0; b < bins_; ++b) index[b] = static_cast<float>(b);
        }
    }

    void take(size_t position, size_t, const std::vector<const float *> &outlets) override {
        for (size_t o = 0; o < audio_outlets_.size(); ++o) {
            const float *re = outlets[static_cast<size_t>(audio_outlets_[o])];
            const float *im = outlets[static_cast<size_t>(audio_outlets_[o] + 1)];
            // The complex-to-real transform may overwrite its input, so the spectrum is filled
            // anew for each outlet pair.
            for (size_t b = 0; b < bins_; ++b) {
                spectrum_[b][0] = re[b];
                spectrum_[b][1] = im[b];
            }
            fftwf_execute(inverse_.plan);
            // The inverse transform, like the forward one, is unnormalised.
            for (size_t i = 0; i < n_; ++i) {
                // Frames start at multiples of the hop, so i % hop_ finds the gain for the output
                // position. With a rect window, a size of 1024 and overlap 2, the transforms scale
                // by 1024 and the gain is 2, so each of the two overlapping frames adds half the
                // sample.
                sums_[o][position + i] += time_data_[i] * window_[i] / (static_cast<double>(n_) * gain_[i % hop_]);
            }
        }
        for (size_t l = 0; l < level_outlets_.size(); ++l) {
            const float *level = outlets[static_cast<size_t>(level_outlets_[l])];
            result.spectrograms[l].add(frames_taken_, level, frame_silent_);
            // Only the first level outlet is written, silent frames included, and its levels stay
            // as the object gave them, not referred to full scale.
            if (l == 0 && csv_) write_csv_row(result.spectrograms[0], level);
        }
        ++frames_taken_;
    }

    // The overlap-added channels, cut to `out_length`.
    void finish(size_t out_length) {
        for (const std::vector<double> &sum : sums_) {
            result.audio.channels.emplace_back(sum.begin(), sum.begin() + static_cast<std::ptrdiff_t>(out_length));
        }
        // Flushing and the error flag come first, so that a failed write is noticed. release gives
        // up the file before fclose, so the deleter cannot close it a second time; if an earlier
        // test fails, the deleter still closes it.
        if (csv_ && (std::fflush(csv_.get()) != 0 || std::ferror(csv_.get()) || std::fclose(csv_.release()) != 0)) {
            throw msp::Error(*csv_path_ + ": cannot write");
        }
    }

    SpectralResult result;

private:
    void start_csv(const OutputFile &csv) {
        csv_path_ = &csv.path();
        csv_.reset(std::fopen(csv.temporary().c_str(), "w"));
        if (!csv_) throw msp::Error(csv.path() + ": cannot write");
        std::fprintf(csv_.get(), "time_s");
        for (size_t b = 0; b < bins_; ++b) std::fprintf(csv_.get(), ",%.9g", result.spectrograms[0].bin_frequency(b));
        std::fprintf(csv_.get(), "\n");
    }
    void write_csv_row(const Spectrogram &spectrogram, const float *levels) {
        std::fprintf(csv_.get(), "%.9g", spectrogram.frame_time(frames_taken_));
        for (size_t b = 0; b < bins_; ++b) std::fprintf(csv_.get(), ",%.9g", static_cast<double>(levels[b]));
        std::fprintf(csv_.get(), "\n");
    }
    struct CloseFile {
        void operator()(FILE *file) const { std::fclose(file); }
    };
    std::unique_ptr<FILE, CloseFile> csv_;
    const std::string *csv_path_ = nullptr;
    size_t frames_taken_ = 0;
    const SpectralLayout &layout_;
    SampleSource &input_;
    std::vector<int> fed_channels_;            // the channel inlet pairs fed, by index
    std::vector<std::vector<float>> windows_;  // each one's input of the frame
    std::vector<float *> window_starts_;
    size_t n_, hop_, bins_, latency_;
    std::vector<double> window_, gain_;
    std::vector<int> channel_inlets_, audio_outlets_, level_outlets_;
    std::vector<std::vector<double>> sums_;
    double quiet_power_;
    bool frame_silent_ = true;
    std::unique_ptr<float[], FftwfFree> time_data_;
    std::unique_ptr<fftwf_complex[], FftwfFree> spectrum_;
    // Declared after the buffers they were planned for, so that they are destroyed before them.
    Plan forward_, inverse_;
};

}  // namespace

SpectralResult render_spectral(msp::Object &object, const SpectralLayout &layout, const SpectralOptions &options,
                               SampleSource &input, size_t frames, int sample_rate, SendSchedule &sends,
                               double tail_seconds, Progress &progress, const OutputFile *csv) {
    RenderPlan plan;
    plan.sample_rate = sample_rate;
    // A real transform of n samples has n / 2 + 1 distinct bins: a size of 1024 gives vectors of
    // 513, while the position moves on by the hop.
    plan.vector = options.size / 2 + 1;
    plan.advance = static_cast<size_t>(options.hop());
    // Output position p holds input sample p - latency: the input is
    // preceded by latency zeros, so that the first frame ends with its first hop.
    plan.latency = static_cast<size_t>(options.latency());
    plan.positions = frames + plan.latency;
    // The tail has a fixed length here and until_quiet stays false, as the outlets carry bins and
    // not samples in time. tail_seconds has to be 0 or more.
    plan.tail = static_cast<size_t>(std::llround(tail_seconds * sample_rate));
    size_t out_length = plan.positions + plan.tail;
    SpectralFrames spectral(layout, options, input, sample_rate, out_length, csv);
    render(object, plan, spectral, spectral, sends, &progress);
    spectral.finish(out_length);
    // A member is not moved from by a plain return; without the move the audio and spectrograms
    // would be copied.
    return std::move(spectral.result);
}

void draw_spectrograms(const OutputFile &out, PictureFormat format, const std::vector<Spectrogram> &spectrograms,
                       const std::vector<std::string> &panels, const std::string &title, bool log_frequency) {
    // The entries hold bare pointers into `panels` and `spectrograms`, which have to stay
    // unchanged until the picture is drawn. `panels` needs a name for each spectrogram.
    std::vector<MsphostSpectrogramPanel> drawn;
    for (size_t k = 0; k < spectrograms.size(); ++k) {
        const Spectrogram &spectrogram = spectrograms[k];
        size_t frames = spectrogram.frames;
        double half_frame = spectrogram.options.hop() / 2.0 / spectrogram.sample_rate;
        // Frame times are centres, so half a hop is added at both ends. With no frames the last
        // one is taken as 0, since frames - 1 would wrap.
        drawn.push_back({panels[k].c_str(), frames, frames == 0 ? 0 : spectrogram.bins, spectrogram.heard.size(),
                         spectrogram.levels.data(), spectrogram.heard.data(), spectrogram.level_counts.data(),
                         spectrogram.loudest_db, spectrogram.full_scale_db, spectrogram.bin_frequency(1),
                         spectrogram.sample_rate / 2.0, spectrogram.frame_time(0) - half_frame,
                         spectrogram.frame_time(frames == 0 ? 0 : frames - 1) + half_frame});
    }
    // The first spectrogram decides for the whole picture, so those drawn together should be of
    // one kind.
    bool relative = !spectrograms.empty() && spectrograms[0].relative;
    MsphostSpectrogramPicture picture{
        picture_file(out, format), title.c_str(), drawn.size(), drawn.data(), relative, log_frequency};
    draw_spectrogram_picture(picture);
}

}  // namespace msphost
