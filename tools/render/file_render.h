// SPDX-License-Identifier: GPL-3.0-or-later
// A render from audio files into an audio file without holding either:
// the inputs read, and the output levelled and written, a block at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/audio/audio_file.h"
#include "tools/render/render_loop.h"
#include "wet/wet_stage.h"

namespace msphost {

// What feeds one signal inlet.
struct Feed {
    AudioReader *reader = nullptr;  // null: the inlet stays unconnected
    static constexpr int mean = -1;
    int channel = 0;  // from 0, or `mean`: the mean of every channel of the file
};

// Inlet k fed from feeds[k], zeros after the end of its file. Each file is
// read once, a block at a time, however many inlets it feeds.
class FileSource : public SampleSource {
public:
    // With `hold`, what each inlet is filled with is kept for held().
    FileSource(std::vector<Feed> feeds, int vector, bool hold);
    std::vector<int> fed_inlets() const override;
    void fill(size_t position, size_t length, const std::vector<float *> &inlets) override;
    size_t positions(size_t planned) const override;
    // What inlet k was filled with last, kept until the next fill (zeros
    // for an unconnected inlet): the dry signal of a mix. Only with `hold`.
    const float *held(int inlet) const { return held_[static_cast<size_t>(inlet)].data(); }
    // For an inlet fed the mean of a file's channels: channel c of that
    // file at the last fill, kept as held() is; null for another inlet.
    const float *held_channel(int inlet, int channel) const;

private:
    // A file's frames from `start` on, `count` of them, interleaved.
    struct Stream {
        AudioReader *reader;
        std::vector<float> block;
        size_t start = 0, count = 0;
        bool ended = false;
        void cover(size_t position, size_t length);
    };
    std::vector<Feed> feeds_;
    bool hold_;
    std::vector<Stream> streams_;
    std::vector<int> stream_of_;  // per inlet, -1 when unconnected
    std::vector<std::vector<float>> held_;
    std::vector<std::vector<std::vector<float>>> held_channels_;  // per inlet fed a mean, per channel
};

// The host's stage after the class: the wet stage (wet/wet_stage.h), whose
// last step is out = gain · (mix · wet + (1 − mix) · dry), or the whole
// output scaled to a peak.
struct LevelOptions {
    double gain_db = 0.0;
    double mix = 1.0;  // the share of the class's output; 1 leaves it alone, 0 gives the dry input
    bool normalize = false;
    double normalize_dbfs = 0.0;  // with `normalize`: the output's peak
    // The rest of the wet stage (platetank~'s pre-delay, width, filters,
    // level); mix and gain are taken from above. A pre-delay below the
    // plate's own arrival moves the wet earlier.
    msp_wet::WetSettings wet;
};

// Every outlet a channel of an audio file, written as the render goes; with
// `normalize` the output is kept unscaled in an anonymous temporary file
// until its peak is known.
class FileSink : public SampleSink {
public:
    // dry[k] is outlet k's dry vector, read at each take; unused (and may
    // be null) at mix 1. `frames`: those the render surely writes.
    FileSink(const OutputFile &out, int format, int sample_rate, std::vector<const float *> dry,
             const LevelOptions &level, size_t frames, int vector);
    ~FileSink();
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;
    // The positions the render must run beyond its output: the output
    // starts this late, where the wet comes earlier than the plate's own
    // arrival (the dry delayed inside the stage, then dropped).
    size_t lead() const { return lead_; }
    void take(size_t position, size_t count, const std::vector<const float *> &outlets) override;
    // Writes the rest, closes the file, and prints one warning line for
    // each channel that went over full scale, named by channel_names.
    void finish(const std::vector<std::string> &channel_names);

private:
    void flush();
    std::string temporary_error(const std::string &what, int failure) const;
    struct CloseFile {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    const OutputFile &out_;
    int format_;
    std::vector<const float *> dry_;
    LevelOptions level_;
    size_t channels_;
    std::vector<msp_wet::WetStage> stages_;  // one per pair of channels
    size_t lead_ = 0, dropped_ = 0;
    AudioWriter writer_;
    std::vector<float> block_;            // interleaved, for the writer
    std::vector<float> levelled_;         // each channel of a vector, mixed and scaled
    std::vector<const float *> sources_;  // each channel's levelled samples, to interleave
    size_t block_frames_ = 0;
    std::string temporary_folder_;
    std::unique_ptr<std::FILE, CloseFile> unscaled_;
    // One channel's peak and samples over full scale or not finite, kept in lanes of four
    // (a register's width) so that no comparison waits for the one before.
    struct Levels {
        static constexpr size_t lanes = 4;
        float peak[lanes] = {};
        size_t overs[lanes] = {};  // finite ones
        size_t not_finite[lanes] = {};
        void note(const float *samples, size_t count);
        float highest() const;  // of the finite samples
        size_t over() const;
        size_t non_finite() const;
    };
    std::vector<Levels> levels_;
};

}  // namespace msphost
