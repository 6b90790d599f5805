// Rendering through a class one signal vector at a time, shared by
// `render` and `ir`.
#pragma once

#include <vector>

#include "tools/audio/audio_file.h"
#include "tools/core/tool.h"
#include "tools/audio/progress.h"

namespace msphost {

// The --send messages, delivered in time order at the vector boundaries.
class SendSchedule {
public:
    explicit SendSchedule(const std::vector<std::string> &texts);
    // Delivers every message due at or before `seconds` not yet delivered.
    void deliver_due(msp::Object &object, double seconds);
    // Names on stderr the messages the render ended before.
    void report_undelivered() const;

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

// Runs `object` alone in a chain as `msphost run` does: inlet k is fed
// from inputs[k] (zero-padded past its end) when that is not null and is
// left unconnected otherwise; every outlet becomes a channel of the result.
Audio render_signal(msp::Object &object, const std::vector<const std::vector<float> *> &inputs, size_t frames,
                    int vector, int sample_rate, SendSchedule &sends, const Tail &tail, Progress &progress);

}  // namespace msphost
