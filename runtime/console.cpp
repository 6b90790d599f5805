// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdio>

#include "runtime/runtime.h"

namespace msp {

void Console::add(Channel channel, std::string text) {
    if (echo_ != nullptr) {
        std::fprintf(stderr, "%s%s\n", channel == Channel::Error ? "error: " : "", echo_(text).c_str());
    }
    lines_.push_back({channel, std::move(text)});
}

}  // namespace msp
