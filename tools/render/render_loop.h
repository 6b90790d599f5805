// SPDX-License-Identifier: GPL-3.0-or-later
// The one render loop of msphost, for run, render, ir and spectral hosting:
// an instance alone in a signal chain, run one vector at a time. Where the
// samples of each vector come from is a SampleSource, where they go a
// SampleSink; each command only says which.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tools/audio/audio_file.h"
#include "tools/audio/progress.h"
#include "tools/core/tool.h"

namespace msphost {

// The --send messages, delivered in time order at the vector boundaries.
class SendSchedule {
public:
    // `timed`: the texts may say when ("...@SECONDS"); untimed ones all go
    // before processing.
    explicit SendSchedule(const std::vector<std::string> &texts, bool timed = true);
    // UsageError for a message to an inlet `object` does not have, or of a
    // kind it has no handler for.
    void check(msp::Object &object) const;
    // Delivers every message due at or before `seconds` not yet delivered.
    void deliver_due(msp::Object &object, double seconds);
    // A line naming each message the render ended before.
    std::vector<std::string> undelivered() const;

private:
    std::vector<std::pair<Send, std::string>> sends_;  // sorted by time, with their text
    size_t next_ = 0;
};

// How long to go on after the end of the input: a fixed time, or until
// the output has stayed below -120 dBFS for one second, at most 60 s.
struct Tail {
    double seconds = -1.0;  // negative: until quiet
    static constexpr double quiet_level = 1e-6;
    static constexpr double longest_seconds = 60.0;
};

// Where the samples of each vector come from.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // The signal inlets it feeds, in order; the others stay unconnected.
    virtual std::vector<int> fed_inlets() const = 0;
    // Fills the `length` samples of each fed inlet's vector (inlets[k] for
    // inlet k, null for the others) for the vector at `position`.
    virtual void fill(size_t position, size_t length, const std::vector<float *> &inlets) = 0;
    // The positions the input fills, as far as the source knows after its
    // last fill: `planned` where it knows no better; more than the last
    // position filled while input is still coming.
    virtual size_t positions(size_t planned) const { return planned; }
};

// Where they go.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    // The vector at `position` has run; `count` of its positions are in
    // the render. outlets[k] is outlet k's vector.
    virtual void take(size_t position, size_t count, const std::vector<const float *> &outlets) = 0;
};

// The timeline of a render, in positions: samples of the output, one
// vector moving it on by `advance`.
struct RenderPlan {
    double sample_rate = 44100.0;
    int vector = 64;           // samples (or bins) per signal vector
    size_t advance = 64;       // the vector length, or the hop of spectral frames
    size_t latency = 0;        // positions before the input's first sample; a message at t s goes at t·rate + latency
    size_t positions = 0;      // before the tail
    size_t tail = 0;           // after them, at most
    bool until_quiet = false;  // end the tail once every outlet stayed below Tail::quiet_level for one second
    bool disabled = false;     // the instance disabled once its dsp method has run
    // Where the render's notices go (a tail stopped at its cap, messages it
    // ended before), one line each; null: on stderr after "msphost: ".
    std::vector<std::string> *notices = nullptr;
};

// The plan of a render of `frames` input samples in vectors of `vector`
// and a tail after them.
RenderPlan signal_plan(double sample_rate, int vector, size_t frames, const Tail &tail);

// Checks that a render of `frames` frames of `width` samples each (its
// channels, or a spectrogram's bins, named by `unit`) holds no more than
// most_samples: an msp::Error naming `input` when the input's own
// `input_frames` are too many, else a UsageError naming `option`, what made
// the rest.
void check_render_size(size_t input_frames, size_t frames, size_t width, const std::string &unit,
                       const std::string &input, const std::string &option);

// Delivers what is due at the start before the dsp method, as in a patch,
// then runs the vectors of `plan`: each filled by `source`, run, handed to
// `sink`, with the messages due at its start delivered before it. A tail
// until quiet that stops at its cap while the output is still above
// Tail::quiet_level gets one notice line: the level reached, and the
// --tail that would let it fall below; each message not sent one more.
void render(msp::Object &object, const RenderPlan &plan, SampleSource &source, SampleSink &sink, SendSchedule &sends,
            Progress *progress);

// The mean of one frame's `channels` samples, `stride` apart, summed in
// double: what a class's one audio inlet takes from several channels.
float channel_mean(const float *first, size_t channels, size_t stride);

// Inlet k fed from channels[k], zero-padded past its end, where that is
// not null; the others unconnected.
class ChannelSource : public SampleSource {
public:
    explicit ChannelSource(std::vector<const std::vector<float> *> channels) : channels_(std::move(channels)) {}
    std::vector<int> fed_inlets() const override;
    void fill(size_t position, size_t length, const std::vector<float *> &inlets) override;

private:
    std::vector<const std::vector<float> *> channels_;
};

// Every outlet a channel of the audio.
class AudioSink : public SampleSink {
public:
    // Room for `frames` is taken at once, so that a render too long for
    // memory fails before it starts.
    AudioSink(int sample_rate, int outlets, size_t frames);
    void take(size_t position, size_t count, const std::vector<const float *> &outlets) override;
    Audio audio;
};

}  // namespace msphost
