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

// libsndfile's message for a failure, without the prefix it gives those
// of the system ("System error : ...").
std::string sndfile_reason(SNDFILE *file) {
    std::string reason = sf_strerror(file);
    const std::string system_prefix = "System error : ";
    if (reason.compare(0, system_prefix.size(), system_prefix) == 0) reason.erase(0, system_prefix.size());
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
    return reason;
}

// The size the header of a WAV or AIFF gives its audio data, from
// libsndfile's log ("data : 352800" or "data : 352800 (should be 176360)"),
// and whether libsndfile found less than that in the file.
struct DataChunk {
    bool found = false;
    uint64_t size = 0;
    bool cut_short = false;
};
DataChunk data_chunk(SNDFILE *file) {
    char log[16384] = {0};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log - 1);
    DataChunk chunk;
    for (const char *marker : {"\ndata :", "\nSSND :"}) {
        const char *found = std::strstr(log, marker);
        if (found == nullptr) continue;
        const char *line_end = std::strchr(found + 1, '\n');
        const char *should = std::strstr(found, "should be");
        chunk.found = true;
        chunk.size = std::strtoull(found + std::strlen(marker), nullptr, 10);
        chunk.cut_short = should != nullptr && (line_end == nullptr || should < line_end);
        return chunk;
    }
    return chunk;
}

// The size a WAV writer gives its RIFF and data chunks when it writes to
// a pipe and cannot go back to set them.
constexpr uint64_t unknown_chunk_size = 0xFFFFFFFFu;

// A chunk header at `at` in a RIFF file: its size, or false when the
// bytes there are none (an identifier of four printable characters and a
// size within the file).
bool riff_chunk_at(int descriptor, int64_t at, int64_t file_size, uint32_t &size, bool &is_data) {
    unsigned char header[8];
    if (at + 8 > file_size || ::pread(descriptor, header, sizeof header, at) != static_cast<ssize_t>(sizeof header)) {
        return false;
    }
    size = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
    is_data = std::memcmp(header, "data", 4) == 0;
    for (int k = 0; k < 4; ++k) {
        if (header[k] < 0x20 || header[k] > 0x7e) return false;
    }
    return at + 8 + static_cast<int64_t>(size) <= file_size;
}

// Where the audio of a RIFF file's data chunk of size 0 starts, or -1:
// its chunks walked from the start. -1 too when another chunk follows it,
// as in a file that holds no audio.
int64_t riff_data_offset(int descriptor, int64_t file_size) {
    int64_t at = 12;
    uint32_t size = 0;
    bool is_data = false;
    for (int chunks = 0; chunks < 1000 && riff_chunk_at(descriptor, at, file_size, size, is_data); ++chunks) {
        at += 8 + static_cast<int64_t>(size) + (size & 1);
        if (!is_data) continue;
        return size == 0 && !riff_chunk_at(descriptor, at, file_size, size, is_data) ? at : -1;
    }
    return -1;
}

sf_count_t span_length(void *span) {
    return static_cast<AudioReader::Span *>(span)->length;
}
sf_count_t span_seek(sf_count_t offset, int whence, void *user) {
    AudioReader::Span &span = *static_cast<AudioReader::Span *>(user);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? span.at : span.length;
    span.at = std::clamp<int64_t>(base + offset, 0, span.length);
    return span.at;
}
sf_count_t span_read(void *to, sf_count_t count, void *user) {
    AudioReader::Span &span = *static_cast<AudioReader::Span *>(user);
    count = std::min<sf_count_t>(count, span.length - span.at);
    ssize_t got = count > 0 ? ::pread(span.descriptor, to, static_cast<size_t>(count), span.offset + span.at) : 0;
    if (got <= 0) return 0;
    span.at += got;
    return got;
}
sf_count_t span_write(const void *, sf_count_t, void *) {
    return 0;
}
sf_count_t span_tell(void *span) {
    return static_cast<AudioReader::Span *>(span)->at;
}

bool plain_encoding(int format) {
    int encoding = format & SF_FORMAT_SUBMASK;
    return encoding == SF_FORMAT_PCM_S8 || encoding == SF_FORMAT_PCM_U8 || encoding == SF_FORMAT_PCM_16 ||
           encoding == SF_FORMAT_PCM_24 || encoding == SF_FORMAT_PCM_32 || encoding == SF_FORMAT_FLOAT ||
           encoding == SF_FORMAT_DOUBLE;
}

}  // namespace

AudioReader::AudioReader(std::string path, bool notices) : path_(std::move(path)), notices_(notices) {
    bool standard_input = path_ == "-";
    name_ = standard_input ? "stdin" : path_;
    int descriptor =
        standard_input ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw msp::Error(name_ + ": cannot read: " + std::strerror(errno));
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        throw msp::Error(name_ + ": is a folder, not an audio file");
    }
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    file_.reset(sf_open_fd(descriptor, SFM_READ, &info, SF_TRUE));
    if (!file_) throw msp::Error(name_ + ": not a readable audio file: " + sndfile_reason(nullptr));
    int container = info.format & SF_FORMAT_TYPEMASK;
    bool riff = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
    DataChunk chunk = data_chunk(file_.get());
    if (riff && chunk.found && chunk.size == 0 && info.frames == 0 && S_ISREG(status.st_mode) &&
        plain_encoding(info.format)) {
        open_headerless_audio(info, riff_data_offset(descriptor, status.st_size), status.st_size);
    }
    if (chunk.cut_short && !(riff && chunk.size == unknown_chunk_size)) {
        throw msp::Error(name_ + ": truncated: the file ends inside its audio data");
    }
    if (!(info.samplerate >= lowest_sample_rate && info.samplerate <= highest_sample_rate)) {
        throw msp::Error(name_ + ": sample rate " + std::to_string(info.samplerate) +
                         " Hz in its header; msphost takes 1000 to 768000 Hz");
    }
    sample_rate_ = info.samplerate;
    channels_ = static_cast<size_t>(info.channels);
    size_t most_frames = most_samples / channels_;
    // An Ogg file's length is the position of its last page: a file cut
    // short has none that libsndfile finds, and gives the largest count.
    last_page_missing_ = container == SF_FORMAT_OGG && S_ISREG(status.st_mode) && info.frames == SF_COUNT_MAX;
    // A stream's header may leave its length open (libsndfile then gives a
    // huge count): it is read to its end. A file's stated length is checked
    // before reading.
    length_known_ =
        (S_ISREG(status.st_mode) && !last_page_missing_) || static_cast<uint64_t>(info.frames) <= most_frames;
    if (length_known_ && static_cast<uint64_t>(info.frames) > most_frames) {
        throw msp::Error(name_ + ": " + std::to_string(info.frames) + " frames of " + std::to_string(channels_) +
                         " channel(s) in its header; msphost holds at most " + std::to_string(most_samples) +
                         " samples");
    }
    header_frames_ = length_known_ ? static_cast<size_t>(info.frames) : 0;
    // An MP3 header gives the length from the bit rate and the file size
    // when no encoder wrote it down: the decoder has the last word.
    length_estimated_ = container == SF_FORMAT_MPEG;
    // Plain samples are copied, not decoded: nothing can fail within them
    // to place, so they are read in requests as large as the caller asks.
    bool coded_container = container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG;
    plain_samples_ = plain_encoding(info.format) && !coded_container;
    limit_frames(most_frames, "longer than the " + std::to_string(most_samples) + " samples msphost holds");
}

void AudioReader::limit_frames(size_t most, const std::string &why) {
    if (most >= most_frames_ && !past_most_frames_.empty()) return;
    most_frames_ = most;
    past_most_frames_ = why;
}

void AudioReader::open_headerless_audio(SF_INFO &info, int64_t data_offset, int64_t file_size) {
    if (data_offset < 0 || data_offset >= file_size) return;
    span_.descriptor = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (span_.descriptor < 0) throw msp::Error(name_ + ": cannot read: " + std::strerror(errno));
    span_.offset = data_offset;
    span_.length = file_size - data_offset;
    SF_VIRTUAL_IO io = {span_length, span_seek, span_read, span_write, span_tell};
    SF_INFO raw = info;
    raw.format = SF_FORMAT_RAW | (info.format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
    raw.frames = 0;
    Sndfile samples(sf_open_virtual(&io, SFM_READ, &raw, &span_));
    if (!samples) throw msp::Error(name_ + ": not a readable audio file: " + sndfile_reason(nullptr));
    if (notices_) {
        std::fprintf(
            stderr,
            "msphost: notice: %s: its header gives its audio 0 bytes, but %lld bytes follow; read as its audio "
            "(%lld frames)\n",
            printable(name_).c_str(), static_cast<long long>(span_.length), static_cast<long long>(raw.frames));
    }
    file_ = std::move(samples);
    info = raw;
}

AudioReader::~AudioReader() {
    file_.reset();
    if (span_.descriptor >= 0) ::close(span_.descriptor);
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
        if (frames_read_ + got_total > most_frames_) throw msp::Error(name_ + ": " + past_most_frames_);
    }
    frames_read_ += got_total;
    if (!ended_) return got_total;
    char at[96];
    std::snprintf(at, sizeof at, "frame %zu (%.3f s)", frames_read_, static_cast<double>(frames_read_) / sample_rate_);
    if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
        throw msp::Error(name_ + ": cannot decode after " + at + ": " + sndfile_reason(file_.get()));
    }
    if (length_known_ && !length_estimated_ && frames_read_ != header_frames_) {
        throw msp::Error(name_ + ": truncated or damaged: read " + std::to_string(frames_read_) + " of " +
                         std::to_string(header_frames_) + " frames");
    }
    if (last_page_missing_) {
        std::fprintf(stderr, "msphost: warning: %s: truncated (its last Ogg page is missing): the audio stops at %s\n",
                     printable(name_).c_str(), at);
    }
    return got_total;
}

Audio read_audio(AudioReader &reader, const std::vector<bool> &keep) {
    Audio audio;
    audio.sample_rate = reader.sample_rate();
    size_t channels = reader.channels();
    audio.channels.assign(channels, {});
    auto kept = [&keep](size_t c) { return keep.empty() || keep[c]; };
    for (size_t c = 0; c < channels; ++c) {
        if (kept(c)) audio.channels[c].reserve(reader.header_frames());
    }
    // Blocks of a fixed number of samples, however many channels.
    size_t block_frames = std::max<size_t>(1, read_block_samples / channels);
    std::vector<float> interleaved(block_frames * channels);
    while (size_t got = reader.read(interleaved.data(), block_frames)) {
        for (size_t c = 0; c < channels; ++c) {
            if (!kept(c)) continue;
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
    return read_audio(reader, {});
}

int audio_format(const std::string &path, int bits) {
    std::string extension = output_extension(path, "wav");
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
        std::string reason = sndfile_reason(nullptr);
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
        throw msp::Error(out_.path() + ": cannot write: " + sndfile_reason(file_.get()));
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
