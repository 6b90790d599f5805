// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/render/file_render.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/core/tool.h"

namespace msphost {

namespace {

// Frames in FileSink's block. Levels::note takes at most this many samples of a channel per call,
// so its 32-bit lane counts reach 16384 at most.
constexpr size_t block_frames = 65536;

}  // namespace

// Slides the stream's window forward so that it reaches the end of the request: frames before
// `position` are dropped, the rest moved to the front, and the space behind them filled with one
// read. Positions must therefore not go backwards between calls. With a block of 128 frames, start
// 0 and position 100, 28 frames are kept, start becomes 100 and 100 more are asked for.
void FileSource::Stream::cover(size_t position, size_t length) {
    if (position + length <= start + count || ended) return;
    size_t channels = reader->channels();
    size_t keep_from = std::min(position > start ? position - start : 0, count);
    std::memmove(block.data(), block.data() + keep_from * channels, (count - keep_from) * channels * sizeof(float));
    start += keep_from;
    count -= keep_from;
    size_t room = block.size() / channels - count;
    size_t got = reader->read(block.data() + count * channels, room);
    count += got;
    // A read shorter than asked is taken as the end of the file; from then on cover() returns at
    // once and the window stays where it is.
    ended = got < room;
}

// Feeds that name the same reader share one stream, so two inlets fed channels 0 and 1 of a stereo
// file both get the same index in stream_of_ and the file is read once.
FileSource::FileSource(std::vector<Feed> feeds, int vector, bool hold) : feeds_(std::move(feeds)), hold_(hold) {
    size_t length = static_cast<size_t>(vector);
    for (const Feed &feed : feeds_) {
        int stream = -1;
        for (size_t s = 0; s < streams_.size() && feed.reader != nullptr; ++s) {
            if (streams_[s].reader == feed.reader) stream = static_cast<int>(s);
        }
        if (feed.reader != nullptr && stream < 0) {
            stream = static_cast<int>(streams_.size());
            // Blocks of a fixed number of samples, however many channels
            // the file has, and two vectors at least.
            size_t channels = feed.reader->channels();
            // Two vectors are enough for one read to complete a request: cover() reads only when
            // less than a vector is left ahead of `position`, so with vectors of 64 at most 63
            // frames are kept and at least 65 are free.
            size_t frames = std::max(std::max<size_t>(1, read_block_samples / channels), 2 * length);
            streams_.push_back(Stream{feed.reader, std::vector<float>(frames * channels)});
        }
        stream_of_.push_back(stream);
        // Zeros from the start, because fill() skips an unconnected inlet and held() must still
        // give silence for it.
        held_.emplace_back(hold ? length : 0, 0.0f);
        // Separate channels are kept only for a mean with `hold`; for the others the list is
        // empty, which makes the loops over it in fill() do nothing and held_channel() return
        // null.
        const size_t each = hold && feed.channel == Feed::mean ? feed.reader->channels() : 0;
        held_channels_.emplace_back(each, std::vector<float>(length, 0.0f));
    }
    // The first block read at once, so that an input that is empty, or
    // ends within it, is known before the first vector.
    for (Stream &stream : streams_) stream.cover(0, length);
}

std::vector<int> FileSource::fed_inlets() const {
    std::vector<int> fed;
    for (size_t k = 0; k < feeds_.size(); ++k) {
        if (feeds_[k].reader != nullptr) fed.push_back(static_cast<int>(k));
    }
    return fed;
}

// Every stream is moved once before the inlets are filled, since several inlets may read from the
// same window. An unconnected inlet's vector is not written here.
void FileSource::fill(size_t position, size_t length, const std::vector<float *> &inlets) {
    for (Stream &stream : streams_) stream.cover(position, length);
    for (size_t k = 0; k < feeds_.size(); ++k) {
        if (stream_of_[k] < 0) continue;
        const Stream &stream = streams_[static_cast<size_t>(stream_of_[k])];
        size_t channels = stream.reader->channels();
        size_t end = stream.start + stream.count;
        // The frames of the request that the file still has. With position 100, length 64 and a
        // window ending at 130 this is 30, and the other 34 samples are set to zero below.
        size_t there = position < end ? std::min(length, end - position) : 0;
        const float *frame = stream.block.data() + (there > 0 ? (position - stream.start) * channels : 0);
        // With `hold` the samples are built in the held vector and copied to the inlet afterwards,
        // so later writes to the inlet's vector do not change the dry signal.
        float *held = hold_ ? held_[k].data() : inlets[k];
        int channel = feeds_[k].channel;
        if (channel == Feed::mean) {
            std::vector<std::vector<float>> &each = held_channels_[k];
            for (size_t i = 0; i < there; ++i, frame += channels) {
                held[i] = channel_mean(frame, channels, 1);
                for (size_t c = 0; c < each.size(); ++c) each[c][i] = frame[c];
            }
            // The separate channels need their own zeros after the file's end, or they would keep
            // samples of the previous vector there.
            for (std::vector<float> &one : each) std::fill(one.begin() + static_cast<long>(there), one.end(), 0.0f);
        } else if (channels == 1) {
            // A file of one channel gives that channel whatever number the feed carries.
            std::copy(frame, frame + there, held);
        } else {
            for (size_t i = 0; i < there; ++i, frame += channels) held[i] = frame[channel];
        }
        std::fill(held + there, held + length, 0.0f);
        if (hold_) std::copy(held, held + length, inlets[k]);
    }
}

// A negative `channel` becomes a huge number in the cast and gives null like one too high; `inlet`
// itself is not checked.
const float *FileSource::held_channel(int inlet, int channel) const {
    const std::vector<std::vector<float>> &each = held_channels_[static_cast<size_t>(inlet)];
    return static_cast<size_t>(channel) < each.size() ? each[static_cast<size_t>(channel)].data() : nullptr;
}

// Once every file has ended, the longest one decides and `planned` is ignored: ended files of 1000
// and 5000 frames give 5000. Without a fed inlet the result is 0.
size_t FileSource::positions(size_t planned) const {
    size_t known = 0;
    bool ended = true;
    for (const Stream &stream : streams_) {
        known = std::max(known, stream.start + stream.count);
        ended = ended && stream.ended;
    }
    // A file not yet at its end has at least one more frame, maybe many.
    return ended ? known : std::max(planned, known + 1);
}

namespace {

// Memory comes zeroed from calloc and goes back through stage_free; the context pointer is not
// used by either, nor the size when freeing.
void *stage_allocate(void *, long bytes) {
    return std::calloc(1, static_cast<size_t>(bytes));
}

void stage_free(void *, void *block, long) {
    std::free(block);
}

}  // namespace

// The channel count is taken from dry_, not from the argument, which has been moved from by then.
// Members are initialised in the order of their declaration, so dry_ must stay ahead of channels_,
// and channels_ ahead of the writer and the buffers sized by it.
FileSink::FileSink(const OutputFile &out, int format, int sample_rate, std::vector<const float *> dry,
                   const LevelOptions &level, size_t frames, int vector)
    : out_(out), format_(format), dry_(std::move(dry)), level_(level), channels_(dry_.size()),
      writer_(out, format, sample_rate, channels_, frames), block_(block_frames * channels_), sources_(channels_),
      levels_(channels_) {
    // Before the stages are allocated: no destructor runs for a
    // constructor that throws.
    if (level.normalize) {
        temporary_folder_ = temporary_folder();
        int descriptor = anonymous_temporary(temporary_folder_);
        // From here the stream owns the descriptor. Whether unscaled_ is set is also what flush()
        // and finish() go by to choose between the temporary file and the writer.
        if (descriptor >= 0) unscaled_.reset(::fdopen(descriptor, "w+b"));
        if (!unscaled_) {
            // Kept before close(), which may change errno. Either step may have failed: the
            // descriptor or the stream made from it.
            int failure = errno;
            if (descriptor >= 0) ::close(descriptor);
            throw msp::Error(temporary_error("cannot make it", failure));
        }
    }
    msp_wet::WetSettings settings = level.wet;
    settings.mix = level.mix;
    settings.gain_db = level.gain_db;
    settings.before_arrival = true;
    // One stage per pair of channels, and a last odd channel alone: five channels give widths 2, 2
    // and 1.
    for (size_t first = 0; first < channels_; first += 2) {
        stages_.emplace_back();
        const int32_t width = channels_ - first >= 2 ? 2 : 1;
        if (!msp_wet::wet_init(&stages_.back(), sample_rate, width, vector, stage_allocate, nullptr)) {
            // The stage that failed to initialise is taken off first, so that only those set up
            // before it are released.
            stages_.pop_back();
            for (msp_wet::WetStage &stage : stages_) msp_wet::wet_release(&stage, stage_free, nullptr);
            throw msp::Error("out of memory for the wet stage");
        }
        msp_wet::wet_set(&stages_.back(), settings);
        // Read after wet_set, with the settings in place. The stages share their settings, and the
        // last one's latency serves for the whole sink.
        lead_ = static_cast<size_t>(msp_wet::wet_latency(&stages_.back()));
    }
}

namespace {

// Four floats in one register, and four masks or counts beside them; the
// lanes stay in registers through a loop, where arrays go through memory.
typedef float Floats4 __attribute__((vector_size(16)));
// Comparing two Floats4 gives lanes of this type, so a result can be a mask for & or be subtracted
// to count.
typedef int32_t Ints4 __attribute__((vector_size(16)));

// Copied with memcpy because the samples need not lie on a 16-byte boundary.
Floats4 load4(const float *from) {
    Floats4 four;
    std::memcpy(&four, from, sizeof four);
    return four;
}

}  // namespace

// Sample i of a call goes to lane i modulo 4, and the lanes add up over calls; they are merged
// only when highest(), over() or non_finite() is asked.
void FileSink::Levels::note(const float *samples, size_t count) {
    Floats4 lane_peak = {peak[0], peak[1], peak[2], peak[3]};
    // The counts of one call fit 32 bits: a call takes at most a block.
    Ints4 lane_overs = {0, 0, 0, 0}, lane_not_finite = {0, 0, 0, 0};
    // The comparison is strict: a sample of exactly 1.0 is not over.
    const Floats4 full_scale = {1.0f, 1.0f, 1.0f, 1.0f};
    const Floats4 largest = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    // Clears the sign bit, which gives the absolute value without a branch.
    const Ints4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        Floats4 level = (Floats4)((Ints4)load4(samples + i) & magnitude);
        // A comparison gives -1 where it holds and 0 where not, as for NaN.
        Ints4 finite = level <= largest;
        // For an infinite sample `finite` is 0 and its complement -1, so subtracting it adds one
        // to the count.
        lane_not_finite -= ~finite;
        lane_overs -= (level > full_scale) & finite;
        // Chosen lane by lane; the mask keeps an infinity from becoming the peak, which would make
        // the scale in finish() zero.
        lane_peak = ((level > lane_peak) & finite) ? level : lane_peak;
    }
    for (size_t j = 0; j < lanes; ++j) {
        peak[j] = lane_peak[j];
        overs[j] += static_cast<size_t>(lane_overs[j]);
        not_finite[j] += static_cast<size_t>(lane_not_finite[j]);
    }
    // The last one to three samples, by the same rules one at a time.
    for (size_t j = 0; i < count; ++i, ++j) {
        float level = std::fabs(samples[i]);
        bool finite = level <= FLT_MAX;
        not_finite[j] += !finite;
        overs[j] += level > 1.0f && finite;
        peak[j] = level > peak[j] && finite ? level : peak[j];
    }
}

// Zero when no finite sample other than zero was noted, which finish() takes as silence.
float FileSink::Levels::highest() const {
    float highest = 0.0f;
    for (float lane : peak) highest = lane > highest ? lane : highest;
    return highest;
}

size_t FileSink::Levels::over() const {
    size_t over = 0;
    for (size_t lane : overs) over += lane;
    return over;
}

size_t FileSink::Levels::non_finite() const {
    size_t count = 0;
    for (size_t lane : not_finite) count += lane;
    return count;
}

namespace {

// Channel k's `count` samples from channels[k], frame by frame into `out`.
void interleave(const std::vector<const float *> &channels, size_t count, float *out) {
    size_t width = channels.size();
    if (width == 1) {
        std::copy(channels[0], channels[0] + count, out);
        return;
    }
    size_t i = 0;
    if (width == 2) {
        // Four frames at a time, taken apart into two registers' halves.
        const float *left = channels[0], *right = channels[1];
        for (; i + 4 <= count; i += 4) {
            Floats4 l = load4(left + i), r = load4(right + i);
            // Indices 0 to 3 pick from l and 4 to 7 from r, so `low` is l0 r0 l1 r1 and `high` is
            // l2 r2 l3 r3.
            Floats4 low = __builtin_shufflevector(l, r, 0, 4, 1, 5), high = __builtin_shufflevector(l, r, 2, 6, 3, 7);
            std::memcpy(out + 2 * i, &low, sizeof low);
            std::memcpy(out + 2 * i + 4, &high, sizeof high);
        }
    }
    // Starts at `i`: the up to three frames left over in stereo, or all frames for more than two
    // channels.
    for (size_t k = 0; k < width; ++k) {
        for (size_t j = i; j < count; ++j) out[j * width + k] = channels[k][j];
    }
}

}  // namespace

// Does not flush: frames still in block_ are lost unless finish() has run.
FileSink::~FileSink() {
    for (msp_wet::WetStage &stage : stages_) msp_wet::wet_release(&stage, stage_free, nullptr);
}

// The position is ignored, so calls must come in order. Samples go from the outlets through the
// wet stages into levelled_, are measured there, then interleaved into block_, which is flushed
// each time it fills.
void FileSink::take(size_t, size_t count, const std::vector<const float *> &outlets) {
    // Channel k's samples start at k * count; the buffer only grows.
    if (levelled_.size() < count * channels_) levelled_.resize(count * channels_);
    // Through the wet stage, which leaves the class's samples as they are
    // at its neutral settings.
    for (size_t s = 0; s < stages_.size(); ++s) {
        const float *wet[2], *dry[2];
        float *levelled[2];
        for (size_t k = 0; k < static_cast<size_t>(stages_[s].channels); ++k) {
            wet[k] = outlets[2 * s + k];
            dry[k] = dry_[2 * s + k];
            levelled[k] = levelled_.data() + (2 * s + k) * count;
        }
        msp_wet::wet_process(&stages_[s], wet, dry, levelled, static_cast<int32_t>(count));
    }
    // The frames before the output's start, where the dry was delayed.
    size_t done = std::min(count, lead_ - dropped_);
    dropped_ += done;
    while (done < count) {
        // A vector may straddle two blocks: with 65500 frames in the block, 36 of 64 go in, the
        // block is flushed, and 28 start the next.
        size_t now = std::min(count - done, block_frames - block_frames_);
        for (size_t k = 0; k < channels_; ++k) {
            const float *levelled = levelled_.data() + k * count + done;
            // Measured after the lead is dropped, so that the peak and the counts cover just the
            // frames of the output.
            levels_[k].note(levelled, now);
            sources_[k] = levelled;
        }
        interleave(sources_, now, block_.data() + block_frames_ * channels_);
        block_frames_ += now;
        done += now;
        if (block_frames_ == block_frames) flush();
    }
}

std::string FileSink::temporary_error(const std::string &what, int failure) const {
    return "the temporary file for --normalize in " + temporary_folder_ + " (TMPDIR): " + what + ": " +
           std::strerror(failure);
}

// Moves whole frames, as raw floats in the temporary file, which is why finish() can divide what
// it reads back by the channel count. The block may be empty when finish() calls this.
void FileSink::flush() {
    size_t samples = block_frames_ * channels_;
    if (unscaled_) {
        if (std::fwrite(block_.data(), sizeof(float), samples, unscaled_.get()) != samples) {
            throw msp::Error(temporary_error("cannot write", errno));
        }
    } else {
        writer_.write(block_.data(), block_frames_);
    }
    block_frames_ = 0;
}

// To be called once, after the last take(). With `normalize` the temporary file is read back,
// scaled and written; only then is the file closed and are the warnings printed, from levels that
// describe the samples handed to the writer.
void FileSink::finish(const std::vector<std::string> &channel_names) {
    flush();
    if (unscaled_) {
        // The levels so far are those of the unscaled output.
        float unscaled_peak = 0.0f;
        size_t non_finite = 0;
        for (Levels &levels : levels_) {
            unscaled_peak = std::max(unscaled_peak, levels.highest());
            non_finite += levels.non_finite();
            // Reset so that the second pass measures the scaled samples alone.
            levels = Levels();
        }
        // In double, so that the peak comes out at the level asked to the
        // float's rounding.
        double scale = 1.0;
        if (unscaled_peak > 0.0f) {
            // For a peak of 0.5 and -20 dBFS asked, 0.1 / 0.5 gives a scale of 0.2. One scale
            // serves every channel, which keeps their balance.
            scale = std::pow(10.0, level_.normalize_dbfs / 20.0) / unscaled_peak;
        } else {
            std::fprintf(stderr, "msphost: notice: the output is silent%s; --normalize leaves it as it is\n",
                         non_finite > 0 ? " but for samples that are not finite" : "");
        }
        // A stream must be repositioned between writing and reading.
        std::rewind(unscaled_.get());
        while (size_t samples = std::fread(block_.data(), sizeof(float), block_.size(), unscaled_.get())) {
            size_t frames = samples / channels_;
            // Used here as scratch for one channel at a time, so `frames` samples are enough.
            if (levelled_.size() < frames) levelled_.resize(frames);
            for (size_t k = 0; k < channels_; ++k) {
                for (size_t i = 0; i < frames; ++i) {
                    size_t at = i * channels_ + k;
                    block_[at] = static_cast<float>(block_[at] * scale);
                    levelled_[i] = block_[at];
                }
                levels_[k].note(levelled_.data(), frames);
            }
            writer_.write(block_.data(), frames);
        }
        // A read of zero ends the loop at the end of the file and on an error alike; this tells
        // them apart.
        if (std::ferror(unscaled_.get())) {
            throw msp::Error(temporary_error("cannot read", errno));
        }
        unscaled_.reset();
    }
    writer_.close();
    for (size_t k = 0; k < channels_; ++k) {
        if (size_t non_finite = levels_[k].non_finite()) {
            std::fprintf(stderr, "msphost: warning: %s channel %zu (%s): %zu samples not finite (NaN or infinite)\n",
                         printable(out_.path()).c_str(), k + 1, printable(channel_names[k]).c_str(), non_finite);
        }
        size_t overs = levels_[k].over();
        if (overs == 0) continue;
        // At least one finite sample is above 1.0 here, so the logarithm is of a number above 1
        // and the result is positive.
        double peak_db = 20.0 * std::log10(static_cast<double>(levels_[k].highest()));
        char fit[64];
        if (level_.normalize) {
            std::snprintf(fit, sizeof fit, "--normalize 0");
        } else {
            // Rounded down to a tenth of a dB, so that it does fit.
            std::snprintf(fit, sizeof fit, "--gain %.1f", std::floor((level_.gain_db - peak_db) * 10.0) / 10.0 + 0.0);
        }
        std::fprintf(
            stderr,
            "msphost: warning: %s channel %zu (%s): %zu samples over full scale%s, peak %+.1f dBFS; %s would fit\n",
            printable(out_.path()).c_str(), k + 1, printable(channel_names[k]).c_str(), overs,
            format_holds_overs(format_) ? "" : " (clipped in the file)", peak_db, fit);
    }
}

}  // namespace msphost
