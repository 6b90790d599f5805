// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/render/render_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace msphost {

// Runs one object in a signal chain, vector by vector, with samples coming from a source, going to
// a sink, and timed messages delivered between vectors. render drives it all from a plan: it has
// the source fill the inlets, delivers the messages now due, runs the chain, hands the outlets to
// the sink and decides when the tail may end. SendSchedule keeps a cursor into its sorted
// messages, so one schedule serves one render. ChannelSource and AudioSink are the plain in-memory
// ends of that path.
SendSchedule::SendSchedule(const std::vector<std::string> &texts, bool timed) {
    for (const std::string &text : texts) sends_.emplace_back(parse_send(text, timed), text);
    // Stable, so that messages with equal times keep the order they were given in; the cursor
    // next_ needs the list sorted by time.
    std::stable_sort(sends_.begin(), sends_.end(),
                     [](const auto &a, const auto &b) { return a.first.at_seconds < b.first.at_seconds; });
}

void SendSchedule::check(msp::Object &object) const {
    for (const auto &[send, text] : sends_) {
        // An object without signal inlets can still take messages at inlet 0, so the count is at
        // least 1.
        int inlets = std::max(object.signal_inlets(), 1);
        if (send.inlet >= inlets) {
            throw UsageError("--send '" + printable(text) + "': " + object.name() + " has inlets 0 to " +
                             std::to_string(inlets - 1));
        }
        const msp::PluginClass &plugin = object.plugin_class();
        if ((send.is_int ? plugin.int_handler : plugin.float_handler) == nullptr) {
            throw UsageError("--send '" + printable(text) + "': " + object.name() + " takes no " +
                             (send.is_int ? "int" : "float") + " messages");
        }
    }
}

// The cursor moves forward only, so a message goes out once even if a later call passes an earlier
// time. A message due exactly at `seconds` is included.
void SendSchedule::deliver_due(msp::Object &object, double seconds) {
    while (next_ < sends_.size() && sends_[next_].first.at_seconds <= seconds) deliver(object, sends_[next_++].first);
}

std::vector<std::string> SendSchedule::undelivered() const {
    std::vector<std::string> lines;
    for (size_t k = next_; k < sends_.size(); ++k) {
        lines.push_back("--send '" + printable(sends_[k].second) + "' not sent: the render ended before it");
    }
    return lines;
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
    // Dividing the limit instead of multiplying the frames keeps the test from overflowing. A
    // width of 0 returns first, so the division is never by zero.
    if (width == 0 || frames <= most_samples / width) return;
    std::string size = std::to_string(frames) + " frames of " + std::to_string(width) + " " + unit +
                       "; msphost holds at most " + std::to_string(most_samples) + " samples";
    if (input_frames > most_samples / width) throw msp::Error(input + ": would give " + size);
    throw UsageError(option + ": the output would be " + size);
}

namespace {

// The peaks of each second of a tail, for the notice of a tail that stops
// at its cap still sounding.
class TailWatch {
public:
    explicit TailWatch(double sample_rate) : second_(static_cast<size_t>(sample_rate)), sample_rate_(sample_rate) {}
    // Called once per tail position. A second is entered when it is complete, so a partial last
    // second is left out of the fit; a NaN level fails the comparison and leaves the peak alone.
    void add(float level) {
        if (level > peak_) peak_ = level;
        if (++in_second_ < second_) return;
        // The floor makes a second of pure zeros -600 dB and not minus infinity, which would spoil
        // the sums of the fit.
        seconds_db_.push_back(20.0 * std::log10(std::max(static_cast<double>(peak_), 1e-30)));
        peak_ = 0.0f;
        in_second_ = 0;
    }
    // The line for a tail of `tail` positions that ended still above the
    // quiet level: a line fitted to the last ten seconds' peaks says when
    // they would fall below it, one quiet second after that.
    std::string cap_notice(size_t tail) const {
        double tail_seconds = static_cast<double>(tail) / sample_rate_;
        if (seconds_db_.empty()) return "";
        double reached = seconds_db_.back();
        size_t count = std::min<size_t>(seconds_db_.size(), 10), from = seconds_db_.size() - count;
        double st = 0, sd = 0, stt = 0, std_ = 0;
        for (size_t k = from; k < seconds_db_.size(); ++k) {
            double t = static_cast<double>(k), d = seconds_db_[k];
            st += t;
            sd += d;
            stt += t * t;
            std_ += t * d;
        }
        // The least-squares slope, in dB per second since the entries are one second apart. Peaks
        // of -60, -62 and -64 at t = 0, 1, 2 give (3 * -190 - 3 * -186) / (3 * 5 - 3 * 3) = -2. A
        // single point would divide by zero.
        double slope = count < 2 ? 0.0 : (count * std_ - st * sd) / (count * stt - st * st);
        double quiet_db = 20.0 * std::log10(Tail::quiet_level);
        char line[256];
        // A fall slower than 0.001 dB per second counts as none, as dividing by it would give an
        // absurd length. At -100 dBFS after 60 s, falling 2 dB per second, the advice is 60 + 1.5
        // * 20 / 2 + 1 = 76 s.
        if (slope < -1e-3) {
            // Half as long again: a decay tends to slow as it goes on.
            double needed = tail_seconds + 1.5 * (reached - quiet_db) / -slope + 1.0;
            std::snprintf(line, sizeof line,
                          "notice: the tail stopped at its %g s cap with the output still at %.1f dBFS "
                          "(the last second's peak); --tail %.0f should let it fall below %.0f dBFS",
                          tail_seconds, reached, std::ceil(needed), quiet_db);
        } else {
            std::snprintf(line, sizeof line,
                          "notice: the tail stopped at its %g s cap with the output still at %.1f dBFS "
                          "(the last second's peak) and not falling; --tail sets its length",
                          tail_seconds, reached);
        }
        return line;
    }

private:
    size_t second_, in_second_ = 0;
    double sample_rate_;
    float peak_ = 0.0f;
    std::vector<double> seconds_db_;
};

}  // namespace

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
    size_t quiet_needed = static_cast<size_t>(plan.sample_rate);
    size_t quiet_run = 0;
    size_t position = 0;
    TailWatch watch(plan.sample_rate);
    auto notice = [&plan](const std::string &line) {
        if (line.empty()) return;
        if (plan.notices != nullptr) {
            plan.notices->push_back(line);
        } else {
            std::fprintf(stderr, "msphost: %s\n", line.c_str());
        }
    };
    while (true) {
        // Filling comes before asking for the length, since a source may find the end of its input
        // while filling. This costs one more fill past the end before the loop breaks.
        source.fill(position, length, inlets);
        size_t positions = source.positions(plan.positions);
        size_t total = positions + plan.tail;
        if (position >= total) break;
        if (position > 0) {
            // Subtracted as doubles, since unsigned values would wrap while the position is below
            // the latency. With a latency of 768 at 48000 Hz, position 1024 is 256 / 48000 =
            // 0.0053 s; positions before 768 are held at 0.
            double seconds = (static_cast<double>(position) - static_cast<double>(plan.latency)) / plan.sample_rate;
            sends.deliver_due(object, std::max(seconds, 0.0));
        }
        chain.run();
        // The last vector runs whole but may count in part: with 100 positions in all and an
        // advance of 64, the sink takes 64 and then 36.
        size_t count = std::min(plan.advance, total - position);
        sink.take(position, count, outlets);
        if (plan.until_quiet) {
            for (size_t i = 0; i < count; ++i) {
                float loudest = 0.0f;
                bool quiet = true;
                for (const float *out : outlets) {
                    // NaN is not quiet: the comparison fails.
                    float level = std::fabs(out[i]);
                    quiet = quiet && level < Tail::quiet_level;
                    loudest = std::max(loudest, level);
                }
                // The run carries over from vector to vector and from the input into the tail, so
                // silence at the end of the input already counts towards the second needed.
                quiet_run = quiet ? quiet_run + 1 : 0;
                if (position + i >= positions) watch.add(loudest);
            }
        }
        position += count;
        if (progress != nullptr) progress->update(position);
        // Tested before the cap, so a tail that has been quiet long enough just as it reaches its
        // cap ends without a notice.
        if (plan.until_quiet && position >= positions && quiet_run >= quiet_needed) break;
        if (position >= total && plan.until_quiet) notice(watch.cap_notice(plan.tail));
    }
    if (progress != nullptr) progress->finish(position);
    for (const std::string &line : sends.undelivered()) notice(line);
}

float channel_mean(const float *first, size_t channels, size_t stride) {
    double sum = 0.0;
    // Two samples of 0.5 and 1.0 give 0.75. `channels` must not be 0, as the division would then
    // give NaN.
    for (size_t c = 0; c < channels; ++c) sum += first[c * stride];
    return static_cast<float>(sum / static_cast<double>(channels));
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

// Appends without looking at the position, so the vectors have to arrive in order and without
// gaps, as render sends them.
void AudioSink::take(size_t, size_t count, const std::vector<const float *> &outlets) {
    for (size_t k = 0; k < outlets.size(); ++k)
        audio.channels[k].insert(audio.channels[k].end(), outlets[k], outlets[k] + count);
}

}  // namespace msphost
