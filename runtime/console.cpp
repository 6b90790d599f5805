// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdarg>
#include <cstdio>

#include "runtime/runtime.h"

namespace msp {

// Formats printf-style text in two passes, one to measure it and one to write it, and stores each
// message as a console line tagged with its channel.
std::string console_text(const char *format, va_list values) {
    va_list copy;
    // Measuring uses up a va_list, so it gets a copy and `values` stays fresh for the writing
    // pass.
    va_copy(copy, values);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, values);
    return text;
}

std::string console_text(const char *format, ...) {
    va_list values;
    va_start(values, format);
    std::string text = console_text(format, values);
    va_end(values);
    return text;
}

void Console::add(Channel channel, std::string text) {
    if (echo_ != nullptr) {
        std::fprintf(stderr, "%s%s\n", channel == Channel::Error ? "error: " : "", echo_(text).c_str());
    }
    lines_.push_back({channel, std::move(text)});
}

}  // namespace msp
