// Spectral hosting as a pfft~ subpatch gives it: each input channel cut
// into windowed frames, transformed with FFTW and handed to the class one
// frame per vector of N/2 + 1 bins; spectra coming out are transformed back
// and overlap-added, levels coming out become spectrograms.
#pragma once

#include <string>
#include <vector>

#include "tools/audio/png_plot.h"
#include "tools/render/render_loop.h"

namespace msphost {

struct SpectralOptions {
    int size = 0;  // N, the FFT size
    int overlap = 2;
    std::string window = "hann";
    int hop() const { return size / overlap; }
    // Output sample p + latency() comes from input sample p.
    int latency() const { return size - hop(); }
};
// UsageError naming the option that is wrong.
void check_spectral_options(const SpectralOptions &options);

// What a signal inlet or outlet carries, read from its assist text.
enum class BinKind { Real, Imaginary, FrameIndex, Level, Phase };

struct SpectralLayout {
    std::vector<BinKind> inlets, outlets;
    // The first inlet of each real/imaginary or level/phase pair: each
    // takes one input channel.
    std::vector<int> channel_inlets() const;
    // The real outlet of each real/imaginary pair: each gives one channel.
    std::vector<int> audio_outlets() const;
    std::vector<int> level_outlets() const;
};
// UsageError when an inlet or outlet has no meaning in a spectrum.
SpectralLayout spectral_layout(msp::Object &object);

// The frames of a level outlet, one vector of N/2 + 1 levels each.
struct Spectrogram {
    int sample_rate = 0;
    SpectralOptions options;
    std::vector<std::vector<float>> frames;
    // The time of the middle of frame m's window in the input, in seconds.
    double frame_time(size_t m) const;
    double bin_frequency(size_t bin) const { return bin * static_cast<double>(sample_rate) / options.size; }
};

struct SpectralResult {
    Audio audio;  // one channel per audio outlet pair
    std::vector<Spectrogram> spectrograms;  // one per level outlet
};

// `channels` holds one input per entry of layout.channel_inlets() (null:
// that pair stays unconnected). Renders `frames` of input and
// `tail_seconds` more, and the latency after them.
SpectralResult render_spectral(msp::Object &object, const SpectralLayout &layout, const SpectralOptions &options,
                               const std::vector<const std::vector<float> *> &channels, size_t frames,
                               int sample_rate, SendSchedule &sends, double tail_seconds, Progress &progress);

Image spectrogram_picture(const Spectrogram &spectrogram, const std::string &title);
// A header row of bin frequencies in Hz, then one row per frame: its time
// in seconds and its levels.
void write_spectrogram_csv(const OutputFile &out, const Spectrogram &spectrogram);

}  // namespace msphost
