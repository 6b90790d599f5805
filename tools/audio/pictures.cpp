// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/audio/pictures.h"

#include <dlfcn.h>

#include <new>

#include "runtime/runtime.h"
#include "tools/core/lookup.h"
#include "tools/core/tool.h"

namespace msphost {

namespace {

// Draws pictures through a shared library loaded on first use. The format comes from the output's
// name, the file description points at the output's temporary, and a draw call looks up its entry
// by name and turns the result code into an exception. Committing the output is left to the
// caller.
constexpr const char *picture_library_name = "libmsphost_pictures.so";

// Loaded once and kept to the end of the process, by the fixed path
// relative to msphost's bin/ (never a search that could find another file).
void *picture_entry(const char *name) {
    static void *library = nullptr;
    std::string path = executable_folder() + "/../" MSP_INSTALL_LIBRARY_DIR "/" + picture_library_name;
    // A failed load leaves the handle null, so the next call tries again.
    if (library == nullptr) library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void *entry = library == nullptr ? nullptr : dlsym(library, name);
    if (entry == nullptr) throw msp::Error("cannot load the picture library " + path + ": " + dlerror());
    return entry;
}

// Entry must be the pointer type of the function named: dlsym returns an untyped address, so a
// mismatch goes unnoticed.
template <typename Entry, typename Picture>
void draw(const char *entry_name, const Picture &picture) {
    auto entry = reinterpret_cast<Entry>(picture_entry(entry_name));
    char error[8192] = "";
    int result = entry(&picture, error, sizeof error);
    if (result == msphost_picture_out_of_memory) throw std::bad_alloc();
    if (result != msphost_picture_drawn) throw msp::Error(error);
}

}  // namespace

PictureFormat picture_format(const std::string &path, const std::string &option) {
    // A stream output such as "-" gives png; the extension is lower-cased, so "a.SVG" gives Svg.
    std::string extension = output_extension(path, "png");
    if (extension == "png") return PictureFormat::Png;
    if (extension == "svg") return PictureFormat::Svg;
    if (extension == "pdf") return PictureFormat::Pdf;
    throw UsageError(option + " " + path + ": must be a .png, .svg or .pdf file");
}

MsphostPictureFile picture_file(const OutputFile &out, PictureFormat format) {
    // Borrows both strings from `out`, which must outlive the result.
    return {out.temporary().c_str(), out.path().c_str(), format};
}

void draw_decay_picture(const MsphostDecayPicture &picture) {
    draw<MsphostDrawDecay>("msphost_draw_decay", picture);
}

void draw_spectrogram_picture(const MsphostSpectrogramPicture &picture) {
    draw<MsphostDrawSpectrograms>("msphost_draw_spectrograms", picture);
}

void ready_picture_library() {
    // Looks the entry up without calling it, so a missing library throws here, before anything is
    // drawn.
    picture_entry("msphost_draw_decay");
}

}  // namespace msphost
