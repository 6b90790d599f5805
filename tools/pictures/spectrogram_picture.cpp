// SPDX-License-Identifier: GPL-3.0-or-later
// render --fft's picture of a level outlet: one panel per spectrogram,
// stacked, named when there are more than one; frequency up on a log (or
// linear) axis, time right, one colour scale beside them: dBFS for
// absolute levels, dB for relative ones.
#include <algorithm>
#include <cmath>

#include "tools/pictures/plot.h"

namespace msphost {

namespace {

constexpr int spectrogram_width = msphost_spectrogram_columns;

// The level each pixel of the plot shows, on the scale's dB: the loudest
// bin of the frames and bins it covers, so that a narrow line in a tall
// spectrum is not skipped; NaN where every frame it covers is silent.
std::vector<double> spectrogram_cells(const MsphostSpectrogramPanel &panel, const PlotArea &area, int width,
                                      int height) {
    std::vector<double> cells(static_cast<size_t>(width) * height, NAN);
    if (panel.frames == 0) return cells;
    size_t bins = panel.bins;
    double bin_width = panel.bin_width;
    for (int y = 0; y < height; ++y) {
        // A bin belongs to the rows its centre's cell (half a bin either
        // side) overlaps; a row inside one bin's cell shows that bin.
        double f_low = area.y.value_at(static_cast<double>(height - 1 - y) / height);
        double f_high = area.y.value_at(static_cast<double>(height - y) / height);
        auto bin_at = [bin_width](double frequency) {
            return static_cast<size_t>(std::max(0.0, std::floor(frequency / bin_width + 0.5)));
        };
        size_t b0 = std::min(bins - 1, bin_at(f_low));
        size_t b1 = std::min(bins, std::max(b0 + 1, bin_at(f_high)));
        for (int x = 0; x < width; ++x) {
            size_t group = msphost_column_group(static_cast<size_t>(x), panel.frames);
            if (!panel.heard[group]) continue;
            const float *levels = panel.levels + group * bins;
            double level = -INFINITY;
            for (size_t b = b0; b < b1; ++b) level = std::max<double>(level, levels[b]);
            cells[static_cast<size_t>(y) * width + x] = level - panel.full_scale_db;
        }
    }
    return cells;
}

// The level the colour scale's top is rounded up from, over the frames
// that are not silent in every panel: the loudest absolute level; of
// relative levels the one 1 % of the levels lie above, since a frame whose
// reference bin is all but empty reads 100 dB and more above it and would
// leave the rest at the bottom of the scale.
double scale_top_level(const MsphostSpectrogramPicture &picture) {
    constexpr double share_above = 0.01;
    constexpr int lowest_db = msphost_histogram_lowest_db, highest_db = msphost_histogram_highest_db;
    std::vector<size_t> counts(static_cast<size_t>(highest_db - lowest_db + 1), 0);
    size_t total = 0;
    double loudest = -INFINITY;
    for (size_t k = 0; k < picture.panel_count; ++k) {
        const MsphostSpectrogramPanel &panel = picture.panels[k];
        loudest = std::max(loudest, panel.loudest_db);
        for (size_t step = 0; step < counts.size(); ++step) {
            counts[step] += panel.level_counts[step];
            total += panel.level_counts[step];
        }
    }
    if (picture.panel_count == 0 || !picture.relative || total == 0) return loudest;
    size_t above = 0;
    for (size_t k = counts.size(); k-- > 0;) {
        above += counts[k];
        if (above > share_above * total) return std::min(loudest, static_cast<double>(lowest_db) + k);
    }
    return loudest;
}

void draw_spectrograms(const MsphostSpectrogramPicture &picture) {
    size_t count = picture.panel_count;
    int plot_height = count == 1 ? 400 : 280;
    constexpr int left = 100, first_top = 60, gap = 56, bottom_margin = 70;
    bool named = count > 1;
    int height = first_top + static_cast<int>(count) * plot_height + static_cast<int>(count - 1) * gap + bottom_margin +
                 (named ? 20 : 0);
    Canvas canvas(picture.file, 1040, height);
    cairo_t *cr = canvas.cr();
    draw_text(cr, left + spectrogram_width / 2.0, 12, picture.title, title_font, Align::Middle, Align::Start);

    double loudest = scale_top_level(picture);
    // Up to a whole 10 dB, but a level a rounding above one (a reference
    // bin's own, 0 dB) keeps it as the top.
    double top_db = std::isfinite(loudest) ? std::ceil(loudest / 10.0 - 1e-4) * 10.0 : 0.0, bottom_db = top_db - 100.0;

    int panel_top = first_top + (named ? 20 : 0);
    for (size_t k = 0; k < count; ++k) {
        const MsphostSpectrogramPanel &panel = picture.panels[k];
        double nyquist = panel.nyquist;
        // The log axis starts half a bin above 0 Hz, at bin 1's lower edge
        // (or at 20 Hz, below which no one listens).
        Axis frequency =
            picture.log_frequency ? Axis{std::max(20.0, panel.bin_width / 2.0), nyquist, true} : Axis{0.0, nyquist};
        bool khz = !picture.log_frequency && nyquist >= 2000.0;
        Axis time{panel.time_start, panel.time_end};
        PlotArea area{
            left, static_cast<double>(panel_top), spectrogram_width, static_cast<double>(plot_height), time, frequency};
        std::vector<double> cells = spectrogram_cells(panel, area, spectrogram_width, plot_height);
        std::vector<Colour> pixels(cells.size());
        for (size_t c = 0; c < cells.size(); ++c) {
            // Silence is the bottom of the scale.
            pixels[c] = scale_colour(std::isnan(cells[c]) ? 0.0 : (cells[c] - bottom_db) / (top_db - bottom_db));
        }
        draw_bitmap(cr, area, spectrogram_width, plot_height, pixels);
        PlotArea labelled = area;
        if (khz) labelled.y = Axis{0.0, nyquist / 1000.0};
        bool last = k + 1 == count;
        draw_axes(cr, labelled, {last ? "time (s)" : "", khz ? "frequency (kHz)" : "frequency (Hz)", true, false});
        if (named) draw_text(cr, left, panel_top - 4, panel.name, label_font, Align::Start, Align::End);
        panel_top += plot_height + gap;
    }
    int scale_top = first_top + (named ? 20 : 0);
    int scale_height = panel_top - gap - scale_top;
    draw_colour_scale(cr, left + spectrogram_width + 30, scale_top, 24, scale_height, bottom_db, top_db,
                      picture.relative ? "level re. the frame's first bin (dB)" : "level (dBFS)");
    canvas.finish();
}

}  // namespace

}  // namespace msphost

int msphost_draw_spectrograms(const MsphostSpectrogramPicture *picture, char *error, size_t error_size) {
    return msphost::guard_picture([picture] { msphost::draw_spectrograms(*picture); }, error, error_size);
}
