// Pictures for msphost: an RGB image with lines, rectangles and text in a
// built-in 5x7 bitmap font, plot axes with ticks and labels, a colour scale,
// and PNG output through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/audio/output_file.h"

namespace msphost {

struct Colour {
    uint8_t r, g, b;
    bool operator==(const Colour &other) const { return r == other.r && g == other.g && b == other.b; }
};

constexpr Colour white{255, 255, 255};
constexpr Colour black{0, 0, 0};
constexpr Colour grid_grey{225, 225, 225};

class Image {
public:
    Image(int width, int height, Colour background);
    int width() const { return width_; }
    int height() const { return height_; }
    Colour at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
    // Pixels outside the image are ignored, so callers need not clip.
    void set(int x, int y, Colour colour);
    void fill(int x0, int y0, int x1, int y1, Colour colour);  // x1, y1 excluded
    void line(double x0, double y0, double x1, double y1, Colour colour, int thickness = 1);
    // Text with its top left corner at (x, y); each font pixel is
    // `scale` x `scale` pixels. Returns the width drawn.
    int text(int x, int y, const std::string &text, Colour colour, int scale = 1);
    // Text turned a quarter left, reading upwards from (x, y), its bottom left.
    void text_up(int x, int y, const std::string &text, Colour colour, int scale = 1);
    static int text_width(const std::string &text, int scale = 1);
    static int text_height(int scale = 1);
    const std::vector<Colour> &pixels() const { return pixels_; }

private:
    int width_, height_;
    std::vector<Colour> pixels_;
};

// A rectangle of the image that shows x_min..x_max left to right and
// y_min..y_max bottom to top.
struct PlotArea {
    int left, top, width, height;
    double x_min, x_max, y_min, y_max;
    double px(double x) const { return left + (x - x_min) / (x_max - x_min) * width; }
    double py(double y) const { return top + height - (y - y_min) / (y_max - y_min) * height; }
};

// Round tick values (steps of 1, 2 or 5 times a power of ten) in lo..hi,
// about `count` of them.
std::vector<double> ticks(double lo, double hi, int count);

// The frame, tick numbers, axis labels and a title above; with `grid`
// also grid lines across the area, to be drawn over.
void draw_axes(Image &image, const PlotArea &area, const std::string &x_label, const std::string &y_label,
               const std::string &title, bool grid = true);

// The colour of a value t from 0 (dark) to 1 (bright) on the spectrogram scale.
Colour scale_colour(double t);
// A vertical bar of the colour scale from `lo` (bottom) to `hi` (top) with
// tick numbers on its right and `label` beside them.
void draw_colour_scale(Image &image, int left, int top, int width, int height, double lo, double hi,
                       const std::string &label);

void write_png(const OutputFile &out, const Image &image);

}  // namespace msphost
