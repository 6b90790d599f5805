#include "tools/render/render_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace msphost {

SendSchedule::SendSchedule(const std::vector<std::string> &texts) {
    for (const std::string &text : texts) sends_.emplace_back(parse_send(text, true), text);
    std::stable_sort(sends_.begin(), sends_.end(),
                     [](const auto &a, const auto &b) { return a.first.at_seconds < b.first.at_seconds; });
}

void SendSchedule::deliver_due(msp::Object &object, double seconds) {
    while (next_ < sends_.size() && sends_[next_].first.at_seconds <= seconds) deliver(object, sends_[next_++].first);
}

void SendSchedule::report_undelivered() const {
    for (size_t k = next_; k < sends_.size(); ++k) {
        std::fprintf(stderr, "msphost: --send '%s' not sent: the render ended before it\n", sends_[k].second.c_str());
    }
}

Audio render_signal(msp::Object &object, const std::vector<const std::vector<float> *> &inputs, size_t frames,
                    int vector, int sample_rate, SendSchedule &sends, const Tail &tail, Progress &progress) {
    float rate = static_cast<float>(sample_rate);
    msp::Runtime::get().set_sample_rate(rate);
    // As in `run`: what is due at the start goes before the dsp method.
    sends.deliver_due(object, 0.0);
    msp::SignalChain chain(vector, rate);
    chain.add(object);
    for (size_t k = 0; k < inputs.size(); ++k) {
        if (inputs[k] != nullptr) chain.feed(object, static_cast<int>(k));
    }
    for (int k = 0; k < object.outlets(); ++k) chain.tap(object, k);
    chain.compile();

    bool until_quiet = tail.seconds < 0.0;
    double tail_seconds = until_quiet ? Tail::longest_seconds : tail.seconds;
    size_t total = frames + static_cast<size_t>(std::llround(tail_seconds * sample_rate));
    size_t quiet_needed = static_cast<size_t>(sample_rate);
    size_t quiet_run = 0;
    size_t length = static_cast<size_t>(vector);

    Audio out;
    out.sample_rate = sample_rate;
    out.channels.assign(static_cast<size_t>(object.outlets()), {});
    size_t start = 0;
    while (start < total) {
        if (start > 0) sends.deliver_due(object, static_cast<double>(start) / sample_rate);
        for (size_t k = 0; k < inputs.size(); ++k) {
            if (inputs[k] == nullptr) continue;
            float *in = chain.input(object, static_cast<int>(k));
            const std::vector<float> &source = *inputs[k];
            for (size_t i = 0; i < length; ++i) in[i] = start + i < source.size() ? source[start + i] : 0.0f;
        }
        chain.run();
        size_t count = std::min(length, total - start);
        for (size_t i = 0; i < count; ++i) {
            bool quiet = true;
            for (int k = 0; k < object.outlets(); ++k) {
                float sample = chain.output(object, k)[i];
                out.channels[k].push_back(sample);
                // NaN is not quiet: the comparison fails.
                quiet = quiet && std::fabs(sample) < Tail::quiet_level;
            }
            quiet_run = quiet ? quiet_run + 1 : 0;
        }
        start += count;
        progress.update(start);
        if (until_quiet && start >= frames && quiet_run >= quiet_needed) break;
    }
    progress.finish(start);
    sends.report_undelivered();
    return out;
}

}  // namespace msphost
