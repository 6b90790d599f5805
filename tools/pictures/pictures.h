// SPDX-License-Identifier: GPL-3.0-or-later
// What msphost hands its picture library (libmsphost_pictures.so), which it
// loads only when it draws a picture, so that every other command starts
// without cairo, fontconfig and the libraries they bring. Plain data
// crosses, and failures come back as a code and a message, never as an
// exception.
#pragma once

#include <cstddef>

namespace msphost {

enum class PictureFormat { Png, Svg, Pdf };

}  // namespace msphost

extern "C" {

struct MsphostPictureFile {
    const char *temporary;  // the name written
    const char *path;       // the name errors give
    msphost::PictureFormat format;
};

// A curve of the energy still to come, in dB, one value per sample.
struct MsphostDecayCurve {
    const char *name;
    const double *levels_db;
};

// One panel per outlet: its broadband curve over its bands.
struct MsphostDecayPicture {
    MsphostPictureFile file;
    const char *title;
    size_t outlets, bands, length;         // every curve `length` samples long
    const MsphostDecayCurve *broadband;    // one per outlet
    const MsphostDecayCurve *band_curves;  // `bands` per outlet, outlet after outlet
    double sample_rate, set_ms;
};

// A spectrogram is drawn this many pixels wide, and reduced to as many
// columns as it comes: column x covers frames x·F/W to (x+1)·F/W (rounded
// down) of the F frames, or frame x·F/W alone when there are fewer frames.
enum { msphost_spectrogram_columns = 800 };
// The frames are kept in min(F, W) groups, one per column, or one per
// frame when there are fewer frames: the group column x shows, and the
// group frame f belongs to.
inline size_t msphost_column_group(size_t column, size_t frames) {
    return frames >= msphost_spectrogram_columns ? column : column * frames / msphost_spectrogram_columns;
}
inline size_t msphost_frame_group(size_t frame, size_t frames) {
    return frames >= msphost_spectrogram_columns ? ((frame + 1) * msphost_spectrogram_columns - 1) / frames : frame;
}

// The levels of a panel's frames that are not silent, counted by the
// whole dB above which they lie (ceil(level - full_scale_db), clamped),
// for the top of a relative colour scale.
enum { msphost_histogram_lowest_db = -500, msphost_histogram_highest_db = 500 };

struct MsphostSpectrogramPanel {
    const char *name;
    size_t frames, bins;
    size_t groups;                // min(frames, msphost_spectrogram_columns)
    const float *levels;          // per group, `bins` levels: each bin's loudest over the group's heard frames
    const unsigned char *heard;   // per group: a frame whose input has a bin above -120 dBFS
    const size_t *level_counts;   // msphost_histogram_highest_db - msphost_histogram_lowest_db + 1
    double loudest_db;            // the loudest finite level of a heard frame, less full_scale_db; -inf if none
    double full_scale_db;         // what a full-scale sine on a bin reads
    double bin_width, nyquist;    // Hz
    double time_start, time_end;  // s, the left edge of the first frame's cell and the right of the last's
};

struct MsphostSpectrogramPicture {
    MsphostPictureFile file;
    const char *title;
    size_t panel_count;
    const MsphostSpectrogramPanel *panels;
    bool relative;  // levels against another bin of their frame, not full scale
    bool log_frequency;
};

enum MsphostPictureResult { msphost_picture_drawn = 0, msphost_picture_failed = 1, msphost_picture_out_of_memory = 2 };

// Each draws the picture into file.temporary; on failure it writes the
// message (naming file.path) into `error`, cut to `error_size` bytes.
// msphost finds them by these names with dlsym, as these types.
__attribute__((visibility("default"))) int msphost_draw_decay(const MsphostDecayPicture *picture, char *error,
                                                              size_t error_size);
__attribute__((visibility("default"))) int msphost_draw_spectrograms(const MsphostSpectrogramPicture *picture,
                                                                     char *error, size_t error_size);
typedef int (*MsphostDrawDecay)(const MsphostDecayPicture *picture, char *error, size_t error_size);
typedef int (*MsphostDrawSpectrograms)(const MsphostSpectrogramPicture *picture, char *error, size_t error_size);

}  // extern "C"
