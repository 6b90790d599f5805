// SPDX-License-Identifier: GPL-3.0-or-later
// What the render and ir tests share: a scratch folder, small audio files
// written and read with libsndfile, and pictures: PNGs decoded with cairo,
// SVGs and PDFs drawn into PNGs by librsvg and poppler, as viewers draw them.
#pragma once

#include <dirent.h>
#include <cairo.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace msp::test {

class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/msphost-files-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        for (const std::string &name : entries()) std::remove(file(name).c_str());
        rmdir(path_.c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Every name in the folder, hidden ones too, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR *folder = opendir(path_.c_str())) {
            while (dirent *entry = readdir(folder)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(folder);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

struct Sound {
    int sample_rate = 44100;
    std::vector<std::vector<float>> channels;
};

inline bool write_sound(const std::string &path, const Sound &sound, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = sound.sample_rate;
    info.channels = static_cast<int>(sound.channels.size());
    info.format = format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    size_t frames = sound.channels[0].size();
    std::vector<float> interleaved;
    for (size_t i = 0; i < frames; ++i) {
        for (const auto &channel : sound.channels) interleaved.push_back(channel[i]);
    }
    bool written =
        sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
    return sf_close(file) == 0 && written;
}

// Channels empty when the file cannot be read.
inline Sound read_sound(const std::string &path, int *format = nullptr) {
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    Sound sound;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return sound;
    std::vector<float> interleaved(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    sound.sample_rate = info.samplerate;
    if (format != nullptr) *format = info.format;
    sound.channels.assign(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(info.frames)));
    for (size_t i = 0; i < static_cast<size_t>(info.frames); ++i) {
        for (size_t c = 0; c < sound.channels.size(); ++c) sound.channels[c][i] = interleaved[i * info.channels + c];
    }
    return sound;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    struct Pixel {
        int r, g, b;
    };
    Pixel at(int x, int y) const {
        size_t k = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[k], rgb[k + 1], rgb[k + 2]};
    }
};

// Width 0 when the file is not a PNG.
inline Picture read_picture(const std::string &path) {
    Picture picture;
    cairo_surface_t *image = cairo_image_surface_create_from_png(path.c_str());
    cairo_format_t format = cairo_image_surface_get_format(image);
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS &&
        (format == CAIRO_FORMAT_RGB24 || format == CAIRO_FORMAT_ARGB32)) {
        cairo_surface_flush(image);
        picture.width = cairo_image_surface_get_width(image);
        picture.height = cairo_image_surface_get_height(image);
        const unsigned char *data = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        // Opaque pictures only: a pixel's colour is its premultiplied value.
        for (int y = 0; y < picture.height; ++y) {
            const auto *row = reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < picture.width; ++x) {
                picture.rgb.push_back(static_cast<uint8_t>(row[x] >> 16));
                picture.rgb.push_back(static_cast<uint8_t>(row[x] >> 8));
                picture.rgb.push_back(static_cast<uint8_t>(row[x]));
            }
        }
    }
    cairo_surface_destroy(image);
    return picture;
}

// An SVG drawn by rsvg-convert or a PDF by pdftoppm at 72 dpi (a point a
// pixel) into `path` + ".png", and read; width 0 when that fails.
inline Picture draw_vector_picture(const std::string &path) {
    std::string png = path + ".png";
    bool pdf = path.size() > 4 && path.compare(path.size() - 4, 4, ".pdf") == 0;
    std::string command = pdf ? "pdftoppm -png -r 72 -singlefile '" + path + "' '" + path + "'"
                              : "rsvg-convert -o '" + png + "' '" + path + "'";
    if (std::system((command + " 2>/dev/null").c_str()) != 0) return {};
    return read_picture(png);
}

}  // namespace msp::test
