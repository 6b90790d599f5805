// SPDX-License-Identifier: GPL-3.0-or-later
// The decay time platetank~ takes when its creation argument gives none
// (none at all, 0, less, or not a number). Its one home: the plug-in, the
// LV2 bundle's decay control (lv2/CMakeLists.txt reads the number from the
// line below, so keep it a whole number of ms written N.0), msphost
// ir and the tests all take it from here.
#pragma once

constexpr double PLATETANK_DEFAULT_DECAY_MS = 1000.0;
