// SPDX-License-Identifier: GPL-3.0-or-later
// Audio files through libsndfile: read and written a block at a time, or
// whole.
#pragma once

#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/audio/output_file.h"

namespace msphost {

struct Audio {
    int sample_rate = 0;
    std::vector<std::vector<float>> channels;  // all of the same length
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

struct CloseSndfile {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, CloseSndfile>;

// An input file read from its start to its end, a block at a time; "-" is
// standard input. Opening checks what the header says: a missing,
// unreadable, truncated or non-audio file, a sample rate outside 1000 to
// 768000 Hz or more than most_samples samples is an msp::Error naming it.
// A WAV written to a pipe (its sizes 0xFFFFFFFF) is read to its end; one
// whose header gives its audio 0 bytes is read to its end too, with a
// notice; an Ogg stream without its last page is read as far as it goes,
// with a warning at its end.
class AudioReader {
public:
    // `notices`: false for a file opened again, whose notice was given.
    explicit AudioReader(std::string path, bool notices = true);
    ~AudioReader();
    AudioReader(const AudioReader &) = delete;
    AudioReader &operator=(const AudioReader &) = delete;
    const std::string &path() const { return path_; }
    int sample_rate() const { return sample_rate_; }
    size_t channels() const { return channels_; }
    // The frames the header gives; for a compressed stream whose header
    // only estimates them (MP3) the decoder may give a few more or fewer.
    size_t header_frames() const { return header_frames_; }
    // False for a stream whose header leaves its length open.
    bool length_known() const { return length_known_; }
    // True when header_frames() are the frames the file holds (or it is
    // an error): not for a stream, nor for a header that only estimates.
    bool length_exact() const { return length_known_ && !length_estimated_; }
    // Reads up to `frames` frames, interleaved, into `interleaved`; fewer
    // only at the end of the audio. A decoder's error, audio that stops
    // before the length its header states, or more than most_samples
    // samples are an msp::Error naming the file and the position.
    size_t read(float *interleaved, size_t frames);
    // Makes reading past `most` frames an msp::Error "NAME: " + why, when
    // that is fewer than before: for a stream, whose length is not known
    // before it ends, what its output can hold.
    void limit_frames(size_t most, const std::string &why);
    size_t frames_read() const { return frames_read_; }

    // The audio of a WAV whose header gives it 0 bytes: the file from the
    // data chunk's start on, read as raw samples through libsndfile's
    // virtual I/O.
    struct Span {
        int descriptor = -1;
        int64_t offset = 0, length = 0, at = 0;
    };

private:
    void open_headerless_audio(SF_INFO &info, int64_t data_offset, int64_t file_size);
    std::string path_;
    std::string name_;  // in messages: the path, or "stdin"
    Span span_;
    Sndfile file_;
    int sample_rate_ = 0;
    size_t channels_ = 0;
    size_t header_frames_ = 0;
    bool length_known_ = true;
    bool length_estimated_ = false;
    bool last_page_missing_ = false;
    bool notices_ = true;
    bool plain_samples_ = false;  // not decoded: read in one request
    bool ended_ = false;
    size_t frames_read_ = 0;
    size_t most_frames_ = 0;
    std::string past_most_frames_;
};

// The samples of a block read at a time, whatever the channel count.
constexpr size_t read_block_samples = 65536;

// Reads every frame of a file, with the checks of AudioReader: the
// channels whose `keep` is true (every channel when `keep` is empty); the
// others stay empty.
Audio read_audio(AudioReader &reader, const std::vector<bool> &keep);
Audio read_audio(const std::string &path);

// Checks that OUT's extension names a format libsndfile writes with `bits`
// (0: the format's default, 32-bit float where it has one); UsageError if not.
int audio_format(const std::string &path, int bits);

// True for the formats that hold samples beyond full scale (32-bit float);
// the others clip them.
bool format_holds_overs(int format);

// Writes interleaved frames to the temporary name of `out` in `format`, a
// block at a time; close() finishes the file, and the caller commits it.
// `frames`, the frames surely to come, lets the file system set aside
// their room at once where the format gives their size.
class AudioWriter {
public:
    AudioWriter(const OutputFile &out, int format, int sample_rate, size_t channels, size_t frames);
    ~AudioWriter();
    AudioWriter(const AudioWriter &) = delete;
    AudioWriter &operator=(const AudioWriter &) = delete;
    void write(const float *interleaved, size_t frames);
    void close();

private:
    const OutputFile &out_;
    int descriptor_ = -1;
    bool reserved_ = false;
    Sndfile file_;
};

// Writes `audio` whole.
void write_audio(const OutputFile &out, int format, const Audio &audio);

}  // namespace msphost
