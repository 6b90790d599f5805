// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures for msphost, drawn with cairo: one layout written as a PNG, an
// SVG or a PDF by the file's extension. Plot areas with linear or
// logarithmic axes, ticks and labels in DejaVu Sans, curves, a colour scale,
// and a bitmap placed in an area (the cells of a spectrogram), which the
// vector formats embed as one image.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/pictures/pictures.h"

namespace msphost {

// What an entry point returns after running `draw`: drawn, or failed with
// the exception's message in `error`, or out of memory.
int guard_picture(const std::function<void()> &draw, char *error, size_t error_size);

struct Colour {
    uint8_t r, g, b;
};

constexpr Colour black{0, 0, 0};
constexpr Colour dark_grey{90, 90, 90};
constexpr Colour mid_grey{120, 120, 120};
constexpr Colour grid_grey{225, 225, 225};

// A picture of `width` x `height` (pixels in a PNG, px in an SVG, points
// in a PDF) on a white ground, written to the file's temporary name.
class Canvas {
public:
    Canvas(const MsphostPictureFile &file, int width, int height);
    ~Canvas();
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;
    cairo_t *cr() const { return cr_; }
    // Writes the file; std::runtime_error naming it on failure.
    void finish();

private:
    const MsphostPictureFile &file_;
    cairo_surface_t *surface_;
    cairo_t *cr_;
};

// One axis of a plot area: its range, linear or logarithmic (then min > 0).
struct Axis {
    double min, max;
    bool log = false;
    // 0 at min to 1 at max.
    double fraction(double value) const;
    double value_at(double fraction) const;
};

// A rectangle of the picture that shows x left to right and y bottom to top.
struct PlotArea {
    double left, top, width, height;
    Axis x, y;
    double px(double value) const { return left + x.fraction(value) * width; }
    double py(double value) const { return top + height - y.fraction(value) * height; }
};

// Round tick values in lo..hi: on a linear axis steps of 1, 2 or 5 times a
// power of ten, about `count` of them; on a log axis 1, 2 and 5 times each
// power of ten.
std::vector<double> ticks(const Axis &axis, int count);

enum class Align { Start, Middle, End };
constexpr double tick_font = 12, label_font = 14, title_font = 16;

// Text at (x, y): `along` places it along its line, `across` across it
// (Start: its top at y, Middle: centred, End: its bottom at y). `upwards`
// turns it a quarter left. Returns its width.
double draw_text(cairo_t *cr, double x, double y, const std::string &text, double size, Align along, Align across,
                 Colour colour = black, bool upwards = false);

struct AxesLabels {
    std::string x, y;
    bool x_ticks_labelled = true;
    bool grid = true;
};
// The frame, the ticks with their numbers, the axis labels and, with
// `grid`, grid lines across the area (to be drawn over).
void draw_axes(cairo_t *cr, const PlotArea &area, const AxesLabels &labels);
// The frame alone, drawn over what fills the area.
void draw_frame(cairo_t *cr, const PlotArea &area);

void draw_line(cairo_t *cr, double x0, double y0, double x1, double y1, Colour colour, double width = 1.0,
               bool dashed = false);
// A polyline through `points` (x, y pairs in the picture), clipped to the area.
void draw_curve(cairo_t *cr, const PlotArea &area, const std::vector<double> &points, Colour colour, double width);

// The colour of a value t from 0 (dark) to 1 (bright) on the spectrogram scale.
Colour scale_colour(double t);
// A vertical bar of the colour scale from `lo` (bottom) to `hi` (top) with
// tick numbers on its right and `label` beside them.
void draw_colour_scale(cairo_t *cr, double left, double top, double width, double height, double lo, double hi,
                       const std::string &label);

// `pixels` (`width` x `height`, rows from the top) over the area's
// rectangle, one image in every format; pixel for pixel in a PNG when the
// area has that size at whole coordinates.
void draw_bitmap(cairo_t *cr, const PlotArea &area, int width, int height, const std::vector<Colour> &pixels);

}  // namespace msphost
