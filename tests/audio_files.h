// What the render and ir tests share: a scratch folder, small audio files
// written and read with libsndfile, and PNG pictures decoded with libpng.
#pragma once

#include <dirent.h>
#include <png.h>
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
    bool written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) ==
                   static_cast<sf_count_t>(frames);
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
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    return picture;
}

}  // namespace msp::test
