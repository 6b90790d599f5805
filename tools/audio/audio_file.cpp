// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/audio/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "tools/core/tool.h"

namespace msphost {

namespace {

// libsndfile shortens the frame count of a WAV or AIFF whose data chunk
// runs past the end of the file instead of failing; its log says so.
bool data_chunk_cut_short(SNDFILE *file) {
    char log[16384] = {0};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log - 1);
    for (const char *chunk : {"data :", "SSND :"}) {
        const char *found = std::strstr(log, chunk);
        if (found == nullptr) continue;
        const char *line_end = std::strchr(found, '\n');
        const char *should = std::strstr(found, "should be");
        if (should != nullptr && (line_end == nullptr || should < line_end)) return true;
    }
    return false;
}

}  // namespace

AudioReader::AudioReader(std::string path) : path_(std::move(path)) {
    struct stat status;
    if (::stat(path_.c_str(), &status) != 0) throw msp::Error(path_ + ": cannot read: " + std::strerror(errno));
    if (S_ISDIR(status.st_mode)) throw msp::Error(path_ + ": is a folder, not an audio file");
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    file_.reset(sf_open(path_.c_str(), SFM_READ, &info));
    if (!file_) throw msp::Error(path_ + ": not a readable audio file: " + sf_strerror(nullptr));
    if (data_chunk_cut_short(file_.get())) throw msp::Error(path_ + ": truncated: the file ends inside its audio data");
    if (!(info.samplerate >= lowest_sample_rate && info.samplerate <= highest_sample_rate)) {
        throw msp::Error(path_ + ": sample rate " + std::to_string(info.samplerate) +
                         " Hz in its header; msphost takes 1000 to 768000 Hz");
    }
    sample_rate_ = info.samplerate;
    channels_ = static_cast<size_t>(info.channels);
    size_t most_frames = most_samples / channels_;
    // A stream's header may leave its length open (libsndfile then gives a
    // huge count): it is read to its end. A file's stated length is checked
    // before reading.
    length_known_ = S_ISREG(status.st_mode) || static_cast<uint64_t>(info.frames) <= most_frames;
    if (length_known_ && static_cast<uint64_t>(info.frames) > most_frames) {
        throw msp::Error(path_ + ": " + std::to_string(info.frames) + " frames of " + std::to_string(channels_) +
                         " channel(s) in its header; msphost holds at most " + std::to_string(most_samples) +
                         " samples");
    }
    header_frames_ = length_known_ ? static_cast<size_t>(info.frames) : 0;
    // An MP3 header gives the length from the bit rate and the file size
    // when no encoder wrote it down: the decoder has the last word.
    length_estimated_ = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    // Plain samples are copied, not decoded: nothing can fail within them
    // to place, so they are read in requests as large as the caller asks.
    int container = info.format & SF_FORMAT_TYPEMASK, encoding = info.format & SF_FORMAT_SUBMASK;
    bool coded_container = container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG;
    bool plain_encoding = encoding == SF_FORMAT_PCM_S8 || encoding == SF_FORMAT_PCM_U8 ||
                          encoding == SF_FORMAT_PCM_16 || encoding == SF_FORMAT_PCM_24 ||
                          encoding == SF_FORMAT_PCM_32 || encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE;
    plain_samples_ = plain_encoding && !coded_container;
}

size_t AudioReader::read(float *interleaved, size_t frames) {
    size_t got_total = 0;
    // A decoder that fails within a request gives nothing of it: short
    // requests keep what came before the failure and place it closely.
    size_t request_frames = plain_samples_ ? frames : 4096;
    while (got_total < frames && !ended_) {
        sf_count_t got = sf_readf_float(file_.get(), interleaved + got_total * channels_,
                                        static_cast<sf_count_t>(std::min(request_frames, frames - got_total)));
        if (got <= 0) {
            ended_ = true;
            break;
        }
        got_total += static_cast<size_t>(got);
        if ((frames_read_ + got_total) > most_samples / channels_) {
            throw msp::Error(path_ + ": longer than the " + std::to_string(most_samples) + " samples msphost holds");
        }
    }
    frames_read_ += got_total;
    if (!ended_) return got_total;
    char at[96];
    std::snprintf(at, sizeof at, "frame %zu (%.3f s)", frames_read_, static_cast<double>(frames_read_) / sample_rate_);
    if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
        throw msp::Error(path_ + ": cannot decode after " + at + ": " + sf_strerror(file_.get()));
    }
    if (length_known_ && !length_estimated_ && frames_read_ != header_frames_) {
        throw msp::Error(path_ + ": truncated or damaged: read " + std::to_string(frames_read_) + " of " +
                         std::to_string(header_frames_) + " frames");
    }
    return got_total;
}

Audio read_audio(AudioReader &reader) {
    Audio audio;
    audio.sample_rate = reader.sample_rate();
    size_t channels = reader.channels();
    audio.channels.assign(channels, {});
    for (std::vector<float> &channel : audio.channels) channel.reserve(reader.header_frames());
    constexpr size_t block_frames = 65536;
    std::vector<float> interleaved(block_frames * channels);
    while (size_t got = reader.read(interleaved.data(), block_frames)) {
        for (size_t c = 0; c < channels; ++c) {
            std::vector<float> &channel = audio.channels[c];
            size_t start = channel.size();
            channel.resize(start + got);
            for (size_t i = 0; i < got; ++i) channel[start + i] = interleaved[i * channels + c];
        }
    }
    return audio;
}

Audio read_audio(const std::string &path) {
    AudioReader reader(path);
    return read_audio(reader);
}

int audio_format(const std::string &path, int bits) {
    std::string extension = extension_of(path);
    int container = 0;
    if (extension == "wav")
        container = SF_FORMAT_WAV;
    else if (extension == "aif" || extension == "aiff")
        container = SF_FORMAT_AIFF;
    else if (extension == "caf")
        container = SF_FORMAT_CAF;
    else if (extension == "flac")
        container = SF_FORMAT_FLAC;
    else if (extension == "ogg")
        container = SF_FORMAT_OGG;
    else
        throw UsageError(path + ": unknown audio format '." + extension + "' (wav, aif, aiff, caf, flac, ogg)");

    if (container == SF_FORMAT_OGG) {
        if (bits != 0) throw UsageError("--bits: Ogg Vorbis has no bit depth");
        return container | SF_FORMAT_VORBIS;
    }
    // FLAC holds integers only; 24 bits is its best.
    if (bits == 0) bits = container == SF_FORMAT_FLAC ? 24 : 32;
    if (bits != 16 && bits != 24 && bits != 32)
        throw UsageError("--bits " + std::to_string(bits) + ": must be 16, 24 or 32");
    int encoding = bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
    SF_INFO probe;
    std::memset(&probe, 0, sizeof probe);
    probe.samplerate = 44100;
    probe.channels = 1;
    probe.format = container | encoding;
    if (!sf_format_check(&probe)) {
        throw UsageError("--bits " + std::to_string(bits) + ": ." + extension + " files cannot hold it");
    }
    return probe.format;
}

bool format_holds_overs(int format) {
    return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
}

namespace {

// Bytes per sample of the formats whose size follows from the frames; 0
// for the compressed ones.
size_t sample_bytes(int format) {
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC || (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) return 0;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_FLOAT:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

AudioWriter::AudioWriter(const OutputFile &out, int format, int sample_rate, size_t channels, size_t frames)
    : out_(out) {
    // The temporary is new and empty: opened without truncating it, as a
    // freshly created file is, so that ext4 does not take it for a file
    // rewritten in place and start writing it to disk when it is closed.
    descriptor_ = ::open(out.temporary().c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor_ < 0) throw msp::Error(out.path() + ": cannot write: " + std::strerror(errno));
    // Room set aside in one step costs the file system less than growing
    // the file a write at a time; it is only a hint (a file system without
    // it, or a full disk, fails the writes as it would have).
    size_t bytes = sample_bytes(format);
    if (bytes > 0 && frames > 0 && frames <= most_samples / channels) {
        constexpr off_t header_room = 4096;
        off_t room = static_cast<off_t>(frames * channels * bytes) + header_room;
        reserved_ = ::fallocate(descriptor_, FALLOC_FL_KEEP_SIZE, 0, room) == 0;
    }
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = sample_rate;
    info.channels = static_cast<int>(channels);
    info.format = format;
    file_.reset(sf_open_fd(descriptor_, SFM_WRITE, &info, SF_FALSE));
    if (!file_) {
        // No destructor runs for a constructor that throws.
        std::string reason = sf_strerror(nullptr);
        ::close(descriptor_);
        throw msp::Error(out.path() + ": cannot write: " + reason);
    }
    // Integer formats clip what lies beyond full scale instead of wrapping.
    sf_command(file_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The PEAK chunk holds the time of writing: without it the same render
    // gives the same bytes.
    sf_command(file_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

AudioWriter::~AudioWriter() {
    file_.reset();
    if (descriptor_ >= 0) ::close(descriptor_);
}

void AudioWriter::write(const float *interleaved, size_t frames) {
    sf_count_t written = sf_writef_float(file_.get(), interleaved, static_cast<sf_count_t>(frames));
    if (written != static_cast<sf_count_t>(frames)) {
        throw msp::Error(out_.path() + ": cannot write: " + sf_strerror(file_.get()));
    }
}

void AudioWriter::close() {
    if (sf_close(file_.release()) != 0) throw msp::Error(out_.path() + ": cannot write: closing failed");
    // Truncating to the length written gives back the room set aside
    // beyond it.
    struct stat status;
    bool trimmed = !reserved_ || (::fstat(descriptor_, &status) == 0 && ::ftruncate(descriptor_, status.st_size) == 0);
    int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (!trimmed || closed != 0) throw msp::Error(out_.path() + ": cannot write: " + std::strerror(errno));
}

void write_audio(const OutputFile &out, int format, const Audio &audio) {
    size_t channels = audio.channels.size();
    size_t frames = audio.frames();
    AudioWriter writer(out, format, audio.sample_rate, channels, frames);
    constexpr size_t block_frames = 65536;
    std::vector<float> interleaved(block_frames * channels);
    for (size_t first = 0; first < frames; first += block_frames) {
        size_t count = std::min(block_frames, frames - first);
        for (size_t i = 0; i < count; ++i) {
            for (size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = audio.channels[c][first + i];
        }
        writer.write(interleaved.data(), count);
    }
    writer.close();
}

}  // namespace msphost
