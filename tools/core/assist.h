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

}  // namespace msphost
