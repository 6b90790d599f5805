// Audio files through libsndfile: whole files in, whole files out.
#pragma once

#include <string>
#include <vector>

#include "tools/audio/output_file.h"

namespace msphost {

struct Audio {
    int sample_rate = 0;
    std::vector<std::vector<float>> channels;  // all of the same length
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Reads every frame of a file; a missing, unreadable, truncated or
// non-audio file is an msp::Error naming it.
Audio read_audio(const std::string &path);

// Checks that OUT's extension names a format libsndfile writes with `bits`
// (0: the format's default, 32-bit float where it has one); UsageError if not.
int audio_format(const std::string &path, int bits);

// Writes `audio` to the temporary name of `out` in `format`; the caller
// commits it.
void write_audio(const OutputFile &out, int format, const Audio &audio);

}  // namespace msphost
