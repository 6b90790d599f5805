// SPDX-License-Identifier: GPL-3.0-or-later
// What a class says of its inlets and outlets, read from their assist
// texts: the one place msphost reads them for their meaning.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/runtime.h"

namespace msphost {

enum class Side : int32_t { Inlet = 1, Outlet = 2 };  // the assist selectors

// The text of inlet or outlet `index` as the class writes it.
std::string assist_text(msp::Object &object, Side side, int index);

// What the text says the signal carries, without its kind prefix and an
// operand number: "(signal) real input 2" is "real input".
std::string signal_meaning(const std::string &assist);

// An inlet that takes audio ("input", "real input 2", "phase input"), as
// against one that takes a control value such as a time in ms, which a
// host feeds only when told to.
bool is_audio_inlet(msp::Object &object, int inlet);

// The first word of what an outlet carries: "left" of "(signal) left
// channel output", or "out K" when it says nothing.
std::string outlet_name(msp::Object &object, int outlet);

}  // namespace msphost
