// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/pictures/plot.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace msphost {

namespace {

// Draws the pieces of a plot with cairo and writes them as PNG, SVG or PDF. A Canvas is made
// first, its context goes to the draw functions, and finish() completes the file or throws, which
// guard_picture turns into a result code. The draw functions leave the context's colour, clip and
// dash as they found them, so they can be called in turn. ticks and tick_text both rely on
// linear_step and need the same count, or the decimals would not suit the step.
constexpr const char *font_family = "DejaVu Sans";

void set_colour(cairo_t *cr, Colour colour) {
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

// Rounds the range's share up to 1, 2, 5 or 10 times a power of ten: 0 to 3 with count 10 gives
// raw 0.3, power 0.1 and step 0.5. Needs hi > lo, which ticks checks, as the logarithm of 0 is not
// finite.
double linear_step(double lo, double hi, int count) {
    double raw = (hi - lo) / std::max(count, 1);
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= raw) return factor * power;
    }
    return 10.0 * power;
}

std::string tick_text(const Axis &axis, double value, int count) {
    char text[32];
    if (axis.log) {
        // 1000 and up as "1k", "20k": the frequency axis's way.
        if (value >= 1000.0)
            std::snprintf(text, sizeof text, "%gk", value / 1000.0);
        else
            std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    // As many decimals as the step needs, and never "-0".
    double step = linear_step(axis.min, axis.max, count);
    // Step 0.5 gives ceil(0.301) = 1 decimal, step 0.01 gives 2. The 1e-9 keeps a logarithm that
    // came out just over 2 from asking for 3.
    int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    if (std::fabs(value) < step * 1e-6) value = 0.0;
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The colour scale labels every 10 dB of its 100.
constexpr int x_tick_count = 10, y_tick_count = 8, scale_tick_count = 10;

}  // namespace

// bad_alloc has to be caught before std::exception, its base. It leaves `error` unwritten, so the
// result code alone tells of it; other messages are cut to fit error_size with their closing null.
int guard_picture(const std::function<void()> &draw, char *error, size_t error_size) {
    try {
        draw();
        return msphost_picture_drawn;
    } catch (const std::bad_alloc &) {
        return msphost_picture_out_of_memory;
    } catch (const std::exception &failure) {
        std::snprintf(error, error_size, "%s", failure.what());
        return msphost_picture_failed;
    }
}

Canvas::Canvas(const MsphostPictureFile &file, int width, int height) : file_(file), surface_(nullptr), cr_(nullptr) {
    const char *path = file.temporary;
    switch (file.format) {
        case PictureFormat::Png:
            // PNG pixels stay in memory until finish() writes them, while the SVG and PDF surfaces
            // are tied to the file at `path` from the start.
            surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
            break;
        case PictureFormat::Svg:
            surface_ = cairo_svg_surface_create(path, width, height);
            cairo_svg_surface_set_document_unit(surface_, CAIRO_SVG_UNIT_PX);
            break;
        case PictureFormat::Pdf:
            surface_ = cairo_pdf_surface_create(path, width, height);
            // No date of writing, so that the same picture gives the same bytes.
            cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATE_DATE, "");
            break;
    }
    cr_ = cairo_create(surface_);
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
        std::string why = cairo_status_to_string(cairo_status(cr_));
        // The destructor does not run when a constructor throws, so both are released here, once
        // the status text has been copied.
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
        throw std::runtime_error(std::string(file.path) + ": cannot write the picture: " + why);
    }
    cairo_select_font_face(cr_, font_family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // An RGB24 image starts black and an SVG or PDF page starts empty, so a white ground is laid
    // first.
    cairo_set_source_rgb(cr_, 1.0, 1.0, 1.0);
    cairo_paint(cr_);
}

Canvas::~Canvas() {
    // cairo's static data may be reset only when no cairo object is left, so these go first, and
    // no other Canvas may be alive at this point.
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
    // A command draws one picture: the fonts and caches cairo and
    // fontconfig keep for the next are released with it, so that a leak
    // checker finds nothing left.
    cairo_debug_reset_static_data();
    // Comes last, because cairo's font caches can hold fontconfig objects until the reset.
    FcFini();
}

void Canvas::finish() {
    // A context keeps its first error, so a failure in an earlier drawing call is thrown here, and
    // then no PNG is written.
    cairo_status_t status = cairo_status(cr_);
    if (status == CAIRO_STATUS_SUCCESS && file_.format == PictureFormat::Png) {
        status = cairo_surface_write_to_png(surface_, file_.temporary);
    } else if (status == CAIRO_STATUS_SUCCESS) {
        cairo_surface_finish(surface_);
        status = cairo_surface_status(surface_);
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string(file_.path) +
                                 ": cannot write the picture: " + cairo_status_to_string(status));
    }
}

double Axis::fraction(double value) const {
    // On a log axis equal ratios take equal lengths: 200 on 20 to 20000 is ln 10 / ln 1000 = 1/3.
    // min must be above 0 and differ from max.
    if (log) return std::log(value / min) / std::log(max / min);
    return (value - min) / (max - min);
}

double Axis::value_at(double fraction) const {
    if (log) return min * std::pow(max / min, fraction);
    return min + fraction * (max - min);
}

std::vector<double> ticks(const Axis &axis, int count) {
    std::vector<double> values;
    double lo = axis.min, hi = axis.max;
    if (!(hi > lo)) return values;
    if (axis.log) {
        // `count` plays no part here: 20 to 20000 starts at power 10 and gives 20, 50, 100 and so
        // on to 20000. lo must be above 0: from 0 the power would be 0 and never pass hi.
        for (double power = std::pow(10.0, std::floor(std::log10(lo))); power <= hi; power *= 10.0) {
            for (double factor : {1.0, 2.0, 5.0}) {
                double value = factor * power;
                if (value >= lo * (1 - 1e-9) && value <= hi * (1 + 1e-9)) values.push_back(value);
            }
        }
        return values;
    }
    double step = linear_step(lo, hi, count);
    // Each tick is k·step, not a running sum, so rounding errors do not add up, and the slack
    // keeps ticks at both ends. -80 to 0 with count 8 has step 10 and k from -8 to 0: nine ticks.
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; ++k) values.push_back(k * step);
    return values;
}

double draw_text(cairo_t *cr, double x, double y, const std::string &text, double size, Align along, Align across,
                 Colour colour, bool upwards) {
    cairo_save(cr);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    cairo_translate(cr, x, y);
    if (upwards) cairo_rotate(cr, -M_PI / 2);
    // After the translation and rotation, dx runs along the text and dy across it, whichever way
    // it is turned. With ascent 10 and descent 4, Middle gives dy = 3, so the line spans -7 to 7.
    double dx = along == Align::Start ? 0.0 : along == Align::Middle ? -extents.x_advance / 2 : -extents.x_advance;
    // Across the line by the font's ascent and descent, not the glyphs', so
    // that texts side by side share a baseline.
    double dy = across == Align::Start    ? font.ascent
                : across == Align::Middle ? (font.ascent - font.descent) / 2
                                          : -font.descent;
    set_colour(cr, colour);
    cairo_move_to(cr, dx, dy);
    cairo_show_text(cr, text.c_str());
    cairo_restore(cr);
    // The width lets draw_axes and draw_colour_scale set their label clear of the widest number.
    return extents.x_advance;
}

void draw_line(cairo_t *cr, double x0, double y0, double x1, double y1, Colour colour, double width, bool dashed) {
    cairo_save(cr);
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    if (dashed) {
        const double dashes[] = {5.0, 5.0};
        cairo_set_dash(cr, dashes, 2, 0.0);
    }
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void draw_frame(cairo_t *cr, const PlotArea &area) {
    cairo_save(cr);
    set_colour(cr, black);
    cairo_set_line_width(cr, 1.0);
    // Half a pixel outside the area, so that the line covers left - 1 to left and hides nothing of
    // the plot.
    cairo_rectangle(cr, area.left - 0.5, area.top - 0.5, area.width + 1.0, area.height + 1.0);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void draw_axes(cairo_t *cr, const PlotArea &area, const AxesLabels &labels) {
    double right = area.left + area.width, bottom = area.top + area.height;
    // Lines one pixel wide sit on pixel centres, so that a PNG shows them sharp.
    auto centre = [](double at) { return std::floor(at) + 0.5; };
    for (double x : ticks(area.x, x_tick_count)) {
        double px = centre(area.px(x));
        if (labels.grid) draw_line(cr, px, area.top, px, bottom, grid_grey);
        draw_line(cr, px, bottom, px, bottom + 4, black);
        if (labels.x_ticks_labelled) {
            draw_text(cr, px, bottom + 6, tick_text(area.x, x, x_tick_count), tick_font, Align::Middle, Align::Start);
        }
    }
    double widest = 0;
    for (double y : ticks(area.y, y_tick_count)) {
        double py = centre(area.py(y));
        if (labels.grid) draw_line(cr, area.left, py, right, py, grid_grey);
        draw_line(cr, area.left - 4, py, area.left, py, black);
        widest = std::max(widest, draw_text(cr, area.left - 7, py, tick_text(area.y, y, y_tick_count), tick_font,
                                            Align::End, Align::Middle));
    }
    draw_frame(cr, area);
    if (!labels.x.empty()) {
        draw_text(cr, area.left + area.width / 2, bottom + 26, labels.x, label_font, Align::Middle, Align::Start);
    }
    draw_text(cr, area.left - 14 - widest, area.top + area.height / 2, labels.y, label_font, Align::Middle, Align::End,
              black, true);
}

void draw_curve(cairo_t *cr, const PlotArea &area, const std::vector<double> &points, Colour colour, double width) {
    if (points.size() < 4) return;
    cairo_save(cr);
    // Points may lie outside the area, as the last one of a decay curve does; the clip cuts the
    // line at the edge until the restore lifts it.
    cairo_rectangle(cr, area.left, area.top, area.width, area.height);
    cairo_clip(cr);
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, points[0], points[1]);
    for (size_t k = 2; k + 1 < points.size(); k += 2) cairo_line_to(cr, points[k], points[k + 1]);
    cairo_stroke(cr);
    cairo_restore(cr);
}

namespace {

// Dark violet through red and orange to pale yellow: brightness rises
// steadily, so the scale reads in grey too.
const struct {
    // Must rise from 0 to 1: scale_colour takes the first stop not below t and blends it with the
    // one before.
    double at;
    Colour colour;
} scale_stops[] = {
    {0.0, {0, 0, 4}}, {0.25, {81, 18, 124}}, {0.5, {183, 55, 121}}, {0.75, {252, 137, 97}}, {1.0, {252, 253, 191}}};

}  // namespace

Colour scale_colour(double t) {
    // clamp cannot order a NaN, so it is made 0, the darkest colour.
    t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
    for (size_t k = 1; k < std::size(scale_stops); ++k) {
        if (t > scale_stops[k].at) continue;
        // t = 0.375 lies between the stops 0.25 and 0.5, so u = 0.5 and red becomes 81 + 102·0.5 =
        // 132.
        double u = (t - scale_stops[k - 1].at) / (scale_stops[k].at - scale_stops[k - 1].at);
        auto mix = [u](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * u)); };
        const Colour &a = scale_stops[k - 1].colour, &b = scale_stops[k].colour;
        return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
    }
    return scale_stops[std::size(scale_stops) - 1].colour;
}

void draw_colour_scale(cairo_t *cr, double left, double top, double width, double height, double lo, double hi,
                       const std::string &label) {
    // The same stops as scale_colour, as a gradient: a vector in SVG and PDF.
    cairo_pattern_t *gradient = cairo_pattern_create_linear(0.0, top + height, 0.0, top);
    // The gradient runs from the foot to the top, so stop 0 lies at `lo` and stop 1 at `hi`.
    for (const auto &stop : scale_stops) {
        cairo_pattern_add_color_stop_rgb(gradient, stop.at, stop.colour.r / 255.0, stop.colour.g / 255.0,
                                         stop.colour.b / 255.0);
    }
    cairo_save(cr);
    cairo_set_source(cr, gradient);
    cairo_rectangle(cr, left, top, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(gradient);
    PlotArea bar{left, top, width, height, {0.0, 1.0}, {lo, hi}};
    draw_frame(cr, bar);
    double widest = 0;
    for (double value : ticks(bar.y, scale_tick_count)) {
        double py = std::floor(bar.py(value)) + 0.5;
        draw_line(cr, left + width, py, left + width + 4, py, black);
        widest = std::max(widest, draw_text(cr, left + width + 7, py, tick_text(bar.y, value, scale_tick_count),
                                            tick_font, Align::Start, Align::Middle));
    }
    draw_text(cr, left + width + 14 + widest, top + height / 2, label, label_font, Align::Middle, Align::Start, black,
              true);
}

void draw_bitmap(cairo_t *cr, const PlotArea &area, int width, int height, const std::vector<Colour> &pixels) {
    cairo_surface_t *image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(image);
    unsigned char *data = cairo_image_surface_get_data(image);
    // A surface that could not be made has no data. Thrown as a runtime_error, it reaches
    // guard_picture's caller with a message.
    if (data == nullptr) {
        cairo_surface_destroy(image);
        throw std::runtime_error("out of memory for the picture");
    }
    int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < height; ++y) {
        // Rows lie `stride` bytes apart, a distance cairo chooses, so it is asked for and not
        // worked out from the width.
        auto *row = reinterpret_cast<uint32_t *>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const Colour &c = pixels[static_cast<size_t>(y) * width + x];
            // RGB24 is a 32-bit word in native byte order, its top byte unused: {81, 18, 124}
            // becomes 0x0051127c.
            row[x] = static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
        }
    }
    cairo_surface_mark_dirty(image);
    cairo_save(cr);
    cairo_translate(cr, area.left, area.top);
    // From here one unit is one cell, so the image and the rectangle below are given in cells and
    // fill the area exactly.
    cairo_scale(cr, area.width / width, area.height / height);
    cairo_set_source_surface(cr, image, 0.0, 0.0);
    // Cells stay cells when a viewer scales the picture.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0.0, 0.0, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
}

}  // namespace msphost
