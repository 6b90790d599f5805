// SPDX-License-Identifier: GPL-3.0-or-later
// Progress of a render on stderr: a bar that redraws itself when stderr is
// a terminal, one summary line at the end when it is not. Renders of a
// second of audio or less stay silent.
#pragma once

#include <chrono>
#include <string>

namespace msphost {

class Progress {
public:
    // `expected_frames` is the length the render will have, or its upper
    // bound when it stops by itself.
    Progress(std::string what, double sample_rate, size_t expected_frames);
    void update(size_t frames_done);
    void finish(size_t frames_done);

private:
    double seconds_since_start() const;
    std::string what_;
    double sample_rate_;
    size_t expected_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    double last_drawn_ = -1.0;
};

}  // namespace msphost
