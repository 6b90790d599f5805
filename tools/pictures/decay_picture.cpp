// SPDX-License-Identifier: GPL-3.0-or-later
// msphost ir's picture: one panel per outlet, stacked, its broadband
// energy decay over its octave bands, the -60 dB level and the set time
// dashed; one legend beside them.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "tools/pictures/plot.h"

namespace msphost {

namespace {

// Draws the energy decay of each outlet: panels from top to bottom, then a single legend to their
// right. Each panel gets its axes and two dashed marks, then its curves are sampled into points
// for draw_curve. canvas.finish() has to come after all drawing, since it completes the file and
// throws if that failed. msphost_draw_decay is the C entry, where guard_picture turns exceptions
// into a result code.
void draw_decay(const MsphostDecayPicture &picture) {
    size_t count = picture.outlets;
    int plot_height = count == 1 ? 460 : 300;
    constexpr int left = 100, plot_width = 700, first_top = 70, gap = 70, bottom_margin = 70;
    // Two outlets give 70 + 2·300 + 70 + 70 = 810 pixels, one gives 70 + 460 + 70 = 600.
    int height = first_top + static_cast<int>(count) * plot_height + static_cast<int>(count - 1) * gap + bottom_margin;
    Canvas canvas(picture.file, 1000, height);
    cairo_t *cr = canvas.cr();
    draw_text(cr, left + plot_width / 2.0, 12, picture.title, title_font, Align::Middle, Align::Start);

    static const Colour broadband_colour{20, 20, 20};
    static const Colour band_colours[] = {{148, 103, 189}, {140, 86, 75},  {227, 119, 194}, {127, 127, 127},
                                          {188, 189, 34},  {23, 190, 207}, {255, 127, 14}};
    constexpr double broadband_width = 2.5, band_width = 1.2;
    size_t length = count == 0 ? 0 : picture.length;
    double sample_rate = picture.sample_rate, set_ms = picture.set_ms;
    for (size_t k = 0; k < count; ++k) {
        double top = first_top + static_cast<double>(k) * (plot_height + gap);
        Axis time{0.0, length / sample_rate}, level{-80.0, 0.0};
        PlotArea area{left, top, plot_width, static_cast<double>(plot_height), time, level};
        draw_axes(cr, area, {k + 1 == count ? "time (s)" : "", "energy decay (dB)"});
        draw_text(cr, left, top - 4, picture.broadband[k].name, label_font, Align::Start, Align::End);
        draw_line(cr, area.left, area.py(-60), area.left + area.width, area.py(-60), mid_grey, 1.0, true);
        double set_x = area.px(set_ms / 1000.0);
        draw_line(cr, set_x, area.top, set_x, area.top + area.height, mid_grey, 1.0, true);
        draw_text(cr, set_x + 5, area.top + 5, "set " + std::to_string(std::lround(set_ms)) + " ms", tick_font,
                  Align::Start, Align::Start, dark_grey);
        // Two points a pixel, until the curve leaves the area at its foot
        // (it only falls).
        auto curve = [&](const MsphostDecayCurve &decay, Colour colour, double width) {
            std::vector<double> points;
            int steps = 2 * plot_width;
            for (int s = 0; s <= steps && length > 0; ++s) {
                // s runs up to 1400 inclusive, where the product is `length` itself, hence the
                // min. With 48000 samples, s = 700 reads sample 24000 and lands 350 pixels from
                // the left edge.
                size_t i = std::min(length - 1, static_cast<size_t>(s / static_cast<double>(steps) * length));
                // Keeps a level of -inf drawable: it becomes -90, still below the foot of the
                // panel.
                double db = std::max(decay.levels_db[i], area.y.min - 10.0);
                points.push_back(area.left + s / 2.0);
                points.push_back(area.py(db));
                // The first point below -80 is kept, so that the line reaches the foot, where
                // draw_curve clips it.
                if (db < area.y.min) break;
            }
            draw_curve(cr, area, points, colour, width);
        };
        for (size_t b = 0; b < picture.bands; ++b) {
            // Curves lie outlet after outlet: with 7 bands, band 2 of outlet 1 is curve 1·7 + 2 =
            // 9. Colours repeat from the eighth band on.
            curve(picture.band_curves[k * picture.bands + b], band_colours[b % std::size(band_colours)], band_width);
        }
        // Drawn last, so that it lies over the bands.
        curve(picture.broadband[k], broadband_colour, broadband_width);
    }

    double legend_x = left + plot_width + 20, legend_y = first_top;
    auto entry = [&](const std::string &name, Colour colour, double width) {
        draw_line(cr, legend_x, legend_y, legend_x + 24, legend_y, colour, width);
        draw_text(cr, legend_x + 30, legend_y, name, tick_font, Align::Start, Align::Middle);
        legend_y += 18;
    };
    entry("broadband", broadband_colour, broadband_width);
    legend_y += 6;
    // The legend takes its names from the first outlet's bands, for all panels; with no outlet
    // there is none to read.
    if (count > 0) {
        for (size_t b = 0; b < picture.bands; ++b) {
            entry(picture.band_curves[b].name, band_colours[b % std::size(band_colours)], band_width);
        }
    }
    canvas.finish();
}

}  // namespace

}  // namespace msphost

int msphost_draw_decay(const MsphostDecayPicture *picture, char *error, size_t error_size) {
    return msphost::guard_picture([picture] { msphost::draw_decay(*picture); }, error, error_size);
}
