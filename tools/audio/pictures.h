// SPDX-License-Identifier: GPL-3.0-or-later
// msphost's pictures, drawn by its picture library (tools/pictures), which
// is loaded from msphost's own library folder (MSP_INSTALL_LIBRARY_DIR under
// the prefix of its bin/, in the build tree as when installed), the first
// time a picture is drawn or asked to be ready.
#pragma once

#include <string>

#include "tools/audio/output_file.h"
#include "tools/pictures/pictures.h"

namespace msphost {

// The format named by the extension of `path`; UsageError naming `option`
// and the path otherwise.
PictureFormat picture_format(const std::string &path, const std::string &option);

// The picture file of `out`, which the library writes under its temporary name.
MsphostPictureFile picture_file(const OutputFile &out, PictureFormat format);

// Each draws its picture; msp::Error when the library cannot be loaded
// ("cannot load the picture library PATH: why") or the picture not
// written, std::bad_alloc when memory runs out.
void draw_decay_picture(const MsphostDecayPicture &picture);
void draw_spectrogram_picture(const MsphostSpectrogramPicture &picture);

// Loads the library, as a drawing would, so that a picture that cannot be
// drawn fails before the render it would show rather than after it.
void ready_picture_library();

}  // namespace msphost
