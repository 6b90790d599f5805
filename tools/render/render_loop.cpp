#include "tools/render/render_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace msphost {

SendSchedule::SendSchedule(const std::vector<std::string> &texts, bool timed) {
    for (const std::string &text : texts) sends_.emplace_back(parse_send(text, timed), text);
    std::stable_sort(sends_.begin(), sends_.end(),
                     [](const auto &a, const auto &b) { return a.first.at_seconds < b.first.at_seconds; });
}

void SendSchedule::deliver_due(msp::Object &object, double seconds) {
    while (next_ < sends_.size() && sends_[next_].first.at_seconds <= seconds) deliver(object, sends_[next_++].first);
}

void SendSchedule::report_undelivered() const {
    for (size_t k = next_; k < sends_.size(); ++k) {
        std::fprintf(stderr, "msphost: --send '%s' not sent: the render ended before it\n",
                     printable(sends_[k].second).c_str());
    }
}

RenderPlan signal_plan(double sample_rate, int vector, size_t frames, const Tail &tail) {
    RenderPlan plan;
    plan.sample_rate = sample_rate;
    plan.vector = vector;
    plan.advance = static_cast<size_t>(vector);
    plan.positions = frames;
    plan.until_quiet = tail.seconds < 0.0;
    double tail_seconds = plan.until_quiet ? Tail::longest_seconds : tail.seconds;
    plan.tail = static_cast<size_t>(std::llround(tail_seconds * sample_rate));
    return plan;
}

void check_render_size(size_t input_frames, size_t frames, size_t width, const std::string &unit,
                       const std::string &input, const std::string &option) {
    if (width == 0 || frames <= most_samples / width) return;
    std::string size = std::to_string(frames) + " frames of " + std::to_string(width) + " " + unit +
                       "; msphost holds at most " + std::to_string(most_samples) + " samples";
    if (input_frames > most_samples / width) throw msp::Error(input + ": would give " + size);
    throw UsageError(option + ": the output would be " + size);
}

void render(msp::Object &object, const RenderPlan &plan, SampleSource &source, SampleSink &sink, SendSchedule &sends,
            Progress *progress) {
    sends.deliver_due(object, 0.0);
    msp::SignalChain chain(plan.vector, static_cast<float>(plan.sample_rate));
    chain.add(object);
    std::vector<int> fed = source.fed_inlets();
    for (int k : fed) chain.feed(object, k);
    for (int k = 0; k < object.outlets(); ++k) chain.tap(object, k);
    chain.compile();
    if (plan.disabled) object.set_disabled(true);
    // The chain's vectors stay put until it is compiled again.
    std::vector<float *> inlets(static_cast<size_t>(object.signal_inlets()), nullptr);
    for (int k : fed) inlets[static_cast<size_t>(k)] = chain.input(object, k);
    std::vector<const float *> outlets;
    for (int k = 0; k < object.outlets(); ++k) outlets.push_back(chain.output(object, k));

    size_t length = static_cast<size_t>(plan.vector);
    size_t total = plan.positions + plan.tail;
    size_t quiet_needed = static_cast<size_t>(plan.sample_rate);
    size_t quiet_run = 0;
    size_t position = 0;
    while (position < total) {
        if (position > 0) {
            double seconds = (static_cast<double>(position) - static_cast<double>(plan.latency)) / plan.sample_rate;
            sends.deliver_due(object, std::max(seconds, 0.0));
        }
        source.fill(position, length, inlets);
        chain.run();
        size_t count = std::min(plan.advance, total - position);
        sink.take(position, count, outlets);
        for (size_t i = 0; i < count && plan.until_quiet; ++i) {
            bool quiet = true;
            // NaN is not quiet: the comparison fails.
            for (const float *out : outlets) quiet = quiet && std::fabs(out[i]) < Tail::quiet_level;
            quiet_run = quiet ? quiet_run + 1 : 0;
        }
        position += count;
        if (progress != nullptr) progress->update(position);
        if (plan.until_quiet && position >= plan.positions && quiet_run >= quiet_needed) break;
    }
    if (progress != nullptr) progress->finish(position);
    sends.report_undelivered();
}

std::vector<int> ChannelSource::fed_inlets() const {
    std::vector<int> fed;
    for (size_t k = 0; k < channels_.size(); ++k) {
        if (channels_[k] != nullptr) fed.push_back(static_cast<int>(k));
    }
    return fed;
}

void ChannelSource::fill(size_t position, size_t length, const std::vector<float *> &inlets) {
    for (size_t k = 0; k < channels_.size(); ++k) {
        if (channels_[k] == nullptr) continue;
        const std::vector<float> &source = *channels_[k];
        float *in = inlets[k];
        for (size_t i = 0; i < length; ++i) in[i] = position + i < source.size() ? source[position + i] : 0.0f;
    }
}

AudioSink::AudioSink(int sample_rate, int outlets, size_t frames) {
    audio.sample_rate = sample_rate;
    audio.channels.assign(static_cast<size_t>(outlets), {});
    for (std::vector<float> &channel : audio.channels) channel.reserve(frames);
}

void AudioSink::take(size_t, size_t count, const std::vector<const float *> &outlets) {
    for (size_t k = 0; k < outlets.size(); ++k) audio.channels[k].insert(audio.channels[k].end(), outlets[k], outlets[k] + count);
}

}  // namespace msphost
