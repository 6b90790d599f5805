#include "tools/audio/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tools/core/tool.h"

namespace msphost {

namespace {

struct CloseSndfile {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, CloseSndfile>;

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

Audio read_audio(const std::string &path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) throw msp::Error(path + ": cannot read: " + std::strerror(errno));
    if (S_ISDIR(status.st_mode)) throw msp::Error(path + ": is a folder, not an audio file");
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    Sndfile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) throw msp::Error(path + ": not a readable audio file: " + sf_strerror(nullptr));
    if (data_chunk_cut_short(file.get())) throw msp::Error(path + ": truncated: the file ends inside its audio data");
    if (!(info.samplerate >= lowest_sample_rate && info.samplerate <= highest_sample_rate)) {
        throw msp::Error(path + ": sample rate " + std::to_string(info.samplerate) +
                         " Hz in its header; msphost takes 1000 to 768000 Hz");
    }
    size_t channels = static_cast<size_t>(info.channels);
    size_t most_frames = most_samples / channels;
    // A stream's header may leave its length open (libsndfile then gives a
    // huge count): it is read to its end. A file's stated length is checked
    // before reading, and never trusted for an allocation.
    bool length_known = S_ISREG(status.st_mode) || static_cast<uint64_t>(info.frames) <= most_frames;
    if (length_known && static_cast<uint64_t>(info.frames) > most_frames) {
        throw msp::Error(path + ": " + std::to_string(info.frames) + " frames of " + std::to_string(channels) +
                         " channel(s) in its header; msphost holds at most " + std::to_string(most_samples) +
                         " samples");
    }

    Audio audio;
    audio.sample_rate = info.samplerate;
    audio.channels.assign(channels, {});
    if (length_known) {
        for (std::vector<float> &channel : audio.channels) channel.reserve(static_cast<size_t>(info.frames));
    }
    constexpr size_t block_frames = 65536;
    std::vector<float> interleaved(block_frames * channels);
    size_t frames = 0;
    while (!length_known || frames < static_cast<size_t>(info.frames)) {
        size_t wanted = length_known ? std::min(block_frames, static_cast<size_t>(info.frames) - frames) : block_frames;
        sf_count_t got = sf_readf_float(file.get(), interleaved.data(), static_cast<sf_count_t>(wanted));
        if (got <= 0) break;
        if (frames + static_cast<size_t>(got) > most_frames) {
            throw msp::Error(path + ": longer than the " + std::to_string(most_samples) +
                             " samples msphost holds");
        }
        for (size_t c = 0; c < channels; ++c) {
            std::vector<float> &channel = audio.channels[c];
            for (size_t i = 0; i < static_cast<size_t>(got); ++i) channel.push_back(interleaved[i * channels + c]);
        }
        frames += static_cast<size_t>(got);
    }
    if ((length_known && frames != static_cast<size_t>(info.frames)) || sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw msp::Error(path + ": truncated or damaged: read " + std::to_string(frames) + " of " +
                         std::to_string(info.frames) + " frames");
    }
    return audio;
}

int audio_format(const std::string &path, int bits) {
    std::string extension = extension_of(path);
    int container = 0;
    if (extension == "wav") container = SF_FORMAT_WAV;
    else if (extension == "aif" || extension == "aiff") container = SF_FORMAT_AIFF;
    else if (extension == "caf") container = SF_FORMAT_CAF;
    else if (extension == "flac") container = SF_FORMAT_FLAC;
    else if (extension == "ogg") container = SF_FORMAT_OGG;
    else throw UsageError(path + ": unknown audio format '." + extension + "' (wav, aif, aiff, caf, flac, ogg)");

    if (container == SF_FORMAT_OGG) {
        if (bits != 0) throw UsageError("--bits: Ogg Vorbis has no bit depth");
        return container | SF_FORMAT_VORBIS;
    }
    // FLAC holds integers only; 24 bits is its best.
    if (bits == 0) bits = container == SF_FORMAT_FLAC ? 24 : 32;
    if (bits != 16 && bits != 24 && bits != 32) throw UsageError("--bits " + std::to_string(bits) + ": must be 16, 24 or 32");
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

void write_audio(const OutputFile &out, int format, const Audio &audio) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = audio.sample_rate;
    info.channels = static_cast<int>(audio.channels.size());
    info.format = format;
    Sndfile file(sf_open(out.temporary().c_str(), SFM_WRITE, &info));
    if (!file) throw msp::Error(out.path() + ": cannot write: " + sf_strerror(nullptr));
    // Integer formats clip what lies beyond full scale instead of wrapping.
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The PEAK chunk holds the time of writing: without it the same render
    // gives the same bytes.
    sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    size_t channels = audio.channels.size();
    size_t frames = audio.frames();
    constexpr size_t block_frames = 65536;
    std::vector<float> interleaved(block_frames * channels);
    for (size_t first = 0; first < frames; first += block_frames) {
        size_t count = std::min(block_frames, frames - first);
        for (size_t i = 0; i < count; ++i) {
            for (size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = audio.channels[c][first + i];
        }
        sf_count_t written = sf_writef_float(file.get(), interleaved.data(), static_cast<sf_count_t>(count));
        if (written != static_cast<sf_count_t>(count)) {
            throw msp::Error(out.path() + ": cannot write: " + sf_strerror(file.get()));
        }
    }
    if (sf_close(file.release()) != 0) throw msp::Error(out.path() + ": cannot write: closing failed");
}

}  // namespace msphost
