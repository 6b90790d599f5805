// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/audio/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/core/tool.h"

namespace msphost {

// Times a render from its construction and reports on stderr how far it is and how fast it runs.
// While frames come in, update redraws a bar in place on a terminal; at the end finish wipes that
// bar and prints the summary. The two share the start time and last_drawn_, which stays negative
// until a bar has been drawn.
Progress::Progress(std::string what, double sample_rate, size_t expected_frames)
    : what_(printable(what)), sample_rate_(sample_rate), expected_(expected_frames),
      terminal_(::isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()) {}

double Progress::seconds_since_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(size_t frames_done) {
    if (!terminal_ || frames_done <= sample_rate_) return;
    double elapsed = seconds_since_start();
    // Ten redraws a second are plenty and cost nothing measurable.
    if (elapsed - last_drawn_ < 0.1) return;
    last_drawn_ = elapsed;
    // An expected length of 0 counts as done, which avoids a division by zero. The cap at 1 keeps
    // the bar within its 30 cells.
    double fraction = expected_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(frames_done) / expected_);
    constexpr int bar = 30;
    int filled = static_cast<int>(fraction * bar);
    double speed = elapsed > 0 ? frames_done / sample_rate_ / elapsed : 0.0;
    std::fprintf(stderr, "\r%s [%-*s] %3.0f%%  %.1f s  %.0fx real time ", what_.c_str(), bar,
                 std::string(static_cast<size_t>(filled), '#').c_str(), fraction * 100.0, elapsed, speed);
    std::fflush(stderr);
}

void Progress::finish(size_t frames_done) {
    double audio_seconds = frames_done / sample_rate_;
    if (audio_seconds <= 1.0) return;
    double elapsed = seconds_since_start();
    // Wipes the line only if update drew on it.
    if (terminal_ && last_drawn_ >= 0) std::fprintf(stderr, "\r\033[K");
    std::fprintf(stderr, "msphost: %s: %.2f s of audio in %.2f s (%.0fx real time)\n", what_.c_str(), audio_seconds,
                 elapsed, elapsed > 0 ? audio_seconds / elapsed : 0.0);
}

}  // namespace msphost
