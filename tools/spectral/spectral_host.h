// SPDX-License-Identifier: GPL-3.0-or-later
// Spectral hosting as a pfft~ subpatch gives it: each input channel cut
// into windowed frames, transformed with FFTW and handed to the class one
// frame per vector of N/2 + 1 bins; spectra coming out are transformed back
// and overlap-added, levels coming out become spectrograms.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "tools/audio/pictures.h"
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
// A relative level is one measured against another bin of its frame
// (framelevel~'s), not against full scale.
enum class BinKind { Real, Imaginary, FrameIndex, Level, RelativeLevel, Phase };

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

// The frames of a level outlet, one vector of N/2 + 1 levels each,
// reduced as they come to the columns of its picture (see
// msphost_frame_group), so that its memory is bounded by the picture's.
struct Spectrogram {
    int sample_rate = 0;
    SpectralOptions options;
    bool relative = false;  // a RelativeLevel outlet's
    // What a full-scale sine on a bin reads at an absolute level outlet:
    // the transform is unnormalised, so 20·log10 of half the window's sum.
    double full_scale_db = 0.0;
    size_t frames = 0, bins = 0;  // every frame the render gives, known before the first
    // Per group, each bin's loudest level over the group's frames that
    // are heard: those with a bin of their input above -120 dBFS.
    std::vector<float> levels;
    std::vector<unsigned char> heard;
    // The finite levels of heard frames, as msphost_histogram_* count them.
    std::vector<size_t> level_counts;
    double loudest_db = -INFINITY;
    // Sets the frame and bin counts and clears the groups.
    void start(size_t frame_count, size_t bin_count);
    // Frame `frame`'s levels, `silent` when none of its input's bins is heard.
    void add(size_t frame, const float *frame_levels, bool silent);
    // The time of the middle of frame m's window in the input, in seconds.
    double frame_time(size_t m) const;
    double bin_frequency(size_t bin) const { return bin * static_cast<double>(sample_rate) / options.size; }
};

struct SpectralResult {
    Audio audio;                            // one channel per audio outlet pair
    std::vector<Spectrogram> spectrograms;  // one per level outlet
};

// `input` feeds one channel per entry of layout.channel_inlets(), by its
// index (those it does not feed stay unconnected). Renders `frames` of input and
// `tail_seconds` more, and the latency after them. With `csv`, the first
// level outlet's frames are written into it as they come: a header row of
// bin frequencies in Hz, then one row per frame, its time in seconds and
// its levels.
SpectralResult render_spectral(msp::Object &object, const SpectralLayout &layout, const SpectralOptions &options,
                               SampleSource &input, size_t frames, int sample_rate, SendSchedule &sends,
                               double tail_seconds, Progress &progress, const OutputFile *csv);

// Drawn by the picture library: one panel per spectrogram, stacked, named
// by `panels` when there are more than one; frequency up on a log (or
// linear) axis, time right, one colour scale beside them: dBFS for
// absolute levels, dB for relative ones.
void draw_spectrograms(const OutputFile &out, PictureFormat format, const std::vector<Spectrogram> &spectrograms,
                       const std::vector<std::string> &panels, const std::string &title, bool log_frequency);

}  // namespace msphost
