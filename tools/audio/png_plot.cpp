/*
 * Draws plots into an in-memory RGB image and writes it as a PNG. Lines, text and axes all come
 * down to Image::set(), which drops pixels outside the image, so callers may draw over the edges.
 * Later drawing overwrites earlier drawing, with no blending, so order matters. Axes and colour
 * scale take their tick positions from ticks() and the decimals of their labels from tick_step(),
 * called with the same range and count. write_png() fills the temporary file of an OutputFile,
 * which the caller then commits.
 */
#include "tools/audio/png_plot.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "runtime/runtime.h"

namespace msphost {

namespace {

constexpr int glyph_width = 5;
constexpr int glyph_height = 7;
// Five columns of glyph and one blank column between characters.
constexpr int glyph_advance = 6;

// Printable ASCII from ' ' to '~', seven rows each, bit 4 the leftmost pixel.
constexpr uint8_t font[95][glyph_height] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  //   !
    {0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // " #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}, {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // $ %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}, {0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},  // & '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // ( )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}, {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},  // * +
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // , -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // . /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 0 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 2 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 4 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 6 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 8 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // : ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // < =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // > ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E}, {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11},  // @ A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // B C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // D E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // F G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // H I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // J K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // L M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // N O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // P Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // R S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // T U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // V W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},  // X Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // Z [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // \ ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},  // ^ _
    {0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // ` a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}, {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // b c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}, {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // d e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}, {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // f g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}, {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // h i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}, {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // j k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},  // l m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}, {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // n o
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}, {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},  // p q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}, {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},  // r s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}, {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // t u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // v w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}, {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // x y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}, {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},  // z {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // | }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},                                                // ~
};

// The cast keeps bytes above 127 from becoming negative indexes. Whatever lies outside the table
// draws as '?', byte by byte, so a two-byte UTF-8 character shows as two question marks.
const uint8_t *glyph(char c) {
    unsigned char code = static_cast<unsigned char>(c);
    return code >= 32 && code <= 126 ? font[code - 32] : font['?' - 32];
}

// Draws the glyphs of `text`; `place` maps a font pixel (column along the
// text, row down the glyph) to the image.
template <typename Place>
void draw_glyphs(const std::string &text, int scale, Place place) {
    for (size_t k = 0; k < text.size(); ++k) {
        const uint8_t *rows = glyph(text[k]);
        for (int row = 0; row < glyph_height; ++row) {
            for (int column = 0; column < glyph_width; ++column) {
                // Column 0 tests bit 4 and column 4 tests bit 0. Clear bits are skipped, so the
                // background shows through the text.
                if (!(rows[row] & (0x10 >> column))) continue;
                // Each font pixel becomes a square of scale by scale pixels. At scale 2, column 3
                // of the third character (k = 2) starts at (2 * 6 + 3) * 2 = 30.
                int along = (static_cast<int>(k) * glyph_advance + column) * scale;
                for (int dy = 0; dy < scale; ++dy) {
                    for (int dx = 0; dx < scale; ++dx) place(along + dx, row * scale + dy);
                }
            }
        }
    }
}

// A step of 0.05 has -log10 of about 1.3 and gets two decimals; a step of 20 gets none. Taking off
// 1e-9 keeps a step of 0.1, should its logarithm come out a hair above 1, from getting a second
// decimal.
std::string tick_text(double value, double step) {
    // As many decimals as the step needs, and never "-0".
    int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    // A range that starts at 0 gives this case: ticks() begins with ceil(-1e-9), which is negative
    // zero, and printf would keep its sign.
    if (std::fabs(value) < step * 1e-6) value = 0.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Rounds the even spacing up to 1, 2 or 5 times a power of ten, so the range holds about `count`
// intervals or fewer. For 0 to 100 and a count of 8, raw is 12.5 and power 10, which gives 20. The
// result is of use only when hi > lo; for other ranges ticks() returns nothing, so no label is
// made from it.
double tick_step(double lo, double hi, int count) {
    double raw = (hi - lo) / std::max(count, 1);
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= raw) return factor * power;
    }
    // Raw lies above 5 * power here: 6 becomes 10.
    return 10.0 * power;
}

}  // namespace

// Pixels are stored row by row from the top. The width is widened before the product, so that
// 50000 by 50000 does not overflow an int.
Image::Image(int width, int height, Colour background)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height, background) {}

void Image::set(int x, int y, Colour colour) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) pixels_[static_cast<size_t>(y) * width_ + x] = colour;
}

// x1 and y1 are excluded: fill(2, 0, 5, 1) colours columns 2, 3 and 4 of row 0. The bounds are
// clipped before the loops, so a rectangle far larger than the image costs no more than the image
// itself.
void Image::fill(int x0, int y0, int x1, int y1, Colour colour) {
    for (int y = std::max(y0, 0); y < std::min(y1, height_); ++y) {
        for (int x = std::max(x0, 0); x < std::min(x1, width_); ++x) set(x, y, colour);
    }
}

// Walks the longer axis in steps of at most one pixel and stamps a square at each, so a slanted
// line has no gaps. Both end points are drawn.
void Image::line(double x0, double y0, double x1, double y1, Colour colour, int thickness) {
    double steps = std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
    // An odd thickness is centred on the line; an even one reaches one pixel further left and up,
    // so 2 covers x - 1 and x.
    int reach = thickness / 2;
    for (double s = 0; s <= steps; ++s) {
        // Equal end points make zero steps: the loop still runs once and draws a single stamp,
        // without dividing by zero.
        double t = steps == 0 ? 0.0 : s / steps;
        int x = static_cast<int>(std::lround(x0 + (x1 - x0) * t));
        int y = static_cast<int>(std::lround(y0 + (y1 - y0) * t));
        fill(x - reach, y - reach, x - reach + thickness, y - reach + thickness, colour);
    }
}

// (x, y) is the top left corner of the text. The width returned lets a caller place something
// after it, as draw_colour_scale() does with its label.
int Image::text(int x, int y, const std::string &text, Colour colour, int scale) {
    draw_glyphs(text, scale, [&](int along, int down) { set(x + along, y + down, colour); });
    return text_width(text, scale);
}

// Text turned a quarter to the left, read from bottom to top: it starts at y and runs towards
// smaller y, with the tops of the glyphs at x.
void Image::text_up(int x, int y, const std::string &text, Colour colour, int scale) {
    draw_glyphs(text, scale, [&](int along, int down) { set(x + down, y - along, colour); });
}

// The blank column after the last glyph does not count: three characters are 3 * 6 - 1 = 17 pixels
// wide, or 34 at scale 2. Empty text needs its own case, as the formula would give -1.
int Image::text_width(const std::string &text, int scale) {
    return text.empty() ? 0 : (static_cast<int>(text.size()) * glyph_advance - 1) * scale;
}

int Image::text_height(int scale) { return glyph_height * scale; }

// The multiples of the step within the range, ends included. For 15 to 98 and a count of 8 the
// step is 20 and the ticks are 20, 40, 60 and 80.
std::vector<double> ticks(double lo, double hi, int count) {
    std::vector<double> values;
    // Written as a negation so that a NaN bound gives no ticks either.
    if (!(hi > lo)) return values;
    double step = tick_step(lo, hi, count);
    // Each value is k * step rather than a running sum, so rounding errors do not add up. The 1e-9
    // margins keep a tick that falls on an end of the range but is computed slightly outside it.
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; ++k) values.push_back(k * step);
    return values;
}

// Needs room around the area: 62 pixels to the left, 26 above, and 36 below for the tick labels
// and the axis label. Grid lines overwrite what the area already holds, so with `grid` the curves
// are drawn after the axes.
void draw_axes(Image &image, const PlotArea &area, const std::string &x_label, const std::string &y_label,
               const std::string &title, bool grid) {
    int right = area.left + area.width, bottom = area.top + area.height;
    int h = Image::text_height();
    // The count must be the one given to ticks() in the loop, or the labels get the decimals of
    // another step.
    double x_step = tick_step(area.x_min, area.x_max, 10);
    for (double x : ticks(area.x_min, area.x_max, 10)) {
        int px = static_cast<int>(std::lround(area.px(x)));
        if (grid) image.line(px, area.top, px, bottom, grid_grey);
        image.line(px, bottom, px, bottom + 4, black);
        std::string text = tick_text(x, x_step);
        image.text(px - Image::text_width(text) / 2, bottom + 7, text, black);
    }
    double y_step = tick_step(area.y_min, area.y_max, 8);
    for (double y : ticks(area.y_min, area.y_max, 8)) {
        int py = static_cast<int>(std::lround(area.py(y)));
        if (grid) image.line(area.left, py, right, py, grid_grey);
        image.line(area.left - 4, py, area.left, py, black);
        std::string text = tick_text(y, y_step);
        // Right-aligned against the tick marks, and centred on the tick's height.
        image.text(area.left - 7 - Image::text_width(text), py - h / 2, text, black);
    }
    // The frame comes after the grid, so that a grid line on the border does not grey it.
    image.line(area.left, area.top, right, area.top, black);
    image.line(area.left, bottom, right, bottom, black);
    image.line(area.left, area.top, area.left, bottom, black);
    image.line(right, area.top, right, bottom, black);
    image.text(area.left + (area.width - Image::text_width(x_label, 2)) / 2, bottom + 22, x_label, black, 2);
    // text_up() starts at the bottom, so half the text's width is added to the middle of the area,
    // not taken off. The glyphs cover left - 62 to left - 49, which leaves tick labels 41 pixels,
    // or seven characters.
    image.text_up(area.left - 62, area.top + (area.height + Image::text_width(y_label, 2)) / 2, y_label, black, 2);
    image.text(area.left + (area.width - Image::text_width(title, 2)) / 2, area.top - 26, title, black, 2);
}

Colour scale_colour(double t) {
    // Dark violet through red and orange to pale yellow: brightness rises
    // steadily, so the scale reads in grey too.
    static const struct {
        double at;
        Colour colour;
    } stops[] = {{0.0, {0, 0, 4}},         {0.25, {81, 18, 124}},   {0.5, {183, 55, 121}},
                 {0.75, {252, 137, 97}},   {1.0, {252, 253, 191}}};
    // NaN is replaced first, as std::clamp would pass it through; it gets the darkest colour, like
    // values below 0.
    t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
    for (size_t k = 1; k < std::size(stops); ++k) {
        if (t > stops[k].at) continue;
        // `u` is the position between two neighbouring stops. For t = 0.3 these are 0.25 and 0.5,
        // so u is 0.2 and red is 81 + 102 * 0.2 = 101.4, rounded to 101.
        double u = (t - stops[k - 1].at) / (stops[k].at - stops[k - 1].at);
        auto mix = [u](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * u)); };
        const Colour &a = stops[k - 1].colour, &b = stops[k].colour;
        return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
    }
    // The clamp keeps t at or below the last stop, so the loop has already returned; this line
    // only gives the function a return on every path.
    return stops[std::size(stops) - 1].colour;
}

void draw_colour_scale(Image &image, int left, int top, int width, int height, double lo, double hi,
                       const std::string &label) {
    for (int y = 0; y < height; ++y) {
        // Each row takes the colour at its middle, with high values at the top: of 100 rows the
        // first gets 0.995 and the last 0.005.
        image.fill(left, top + y, left + width, top + y + 1, scale_colour(1.0 - (y + 0.5) / height));
    }
    // A plot area over the bar, so that py() places its ticks as on a plot's y axis. The 0 to 1
    // range across is not used.
    PlotArea bar{left, top, width, height, 0.0, 1.0, lo, hi};
    image.line(left, top, left + width, top, black);
    image.line(left, top + height, left + width, top + height, black);
    image.line(left, top, left, top + height, black);
    image.line(left + width, top, left + width, top + height, black);
    double step = tick_step(lo, hi, 8);
    int widest = 0;
    for (double value : ticks(lo, hi, 8)) {
        int py = static_cast<int>(std::lround(bar.py(value)));
        image.line(left + width, py, left + width + 4, py, black);
        std::string text = tick_text(value, step);
        // The widest tick text decides how far right the label goes, so that the two do not
        // overlap.
        widest = std::max(widest, image.text(left + width + 7, py - Image::text_height() / 2, text, black));
    }
    image.text_up(left + width + 14 + widest, top + (height + Image::text_width(label, 2)) / 2, label, black, 2);
}

void write_png(const OutputFile &out, const Image &image) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(out.temporary().c_str(), "wb"), std::fclose);
    if (!file) throw msp::Error(out.path() + ": cannot write");
    // With no error handlers given, libpng uses its own, which end in the longjmp caught below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        // Covers both failures: libpng accepts a null `png` here, and there is no info struct to
        // free.
        png_destroy_write_struct(&png, nullptr);
        throw msp::Error(out.path() + ": cannot write: out of memory");
    }
    // libpng reports its errors by longjmp: everything with a destructor
    // exists before the jump target.
    std::vector<png_byte> row(static_cast<size_t>(image.width()) * 3);
    // setjmp returns 0 when called and nonzero when libpng jumps back. `png` and `info` must not
    // change after it, or their values would be indeterminate here, and code added before
    // png_write_end() must not hold objects with destructors across a libpng call.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw msp::Error(out.path() + ": cannot write the picture");
    }
    png_init_io(png, file.get());
    // Eight bits for each of three colours, matching the three bytes a pixel takes in `row`.
    // libpng refuses a zero width or height, which ends in the branch above.
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            Colour c = image.at(x, y);
            row[x * 3] = c.r;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.b;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The unique_ptr drops the result of fclose, so buffered data is flushed and checked here: a
    // full disk may show only now, and must throw before the caller commits the file.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) throw msp::Error(out.path() + ": cannot write");
}

}  // namespace msphost
