#include "tools/core/assist.h"

namespace msphost {

// The longest assist text is 41 bytes with its end mark; the buffer is
// larger so that a plug-in writing past it is caught, not fatal.
constexpr size_t assist_buffer_size = 512;

std::string assist_text(msp::Object &object, Side side, int index) {
    char text[assist_buffer_size] = {0};
    msp::Runtime::get().assist(object, static_cast<int32_t>(side), index, text);
    text[sizeof text - 1] = 0;
    return text;
}

std::string signal_meaning(const std::string &assist) {
    std::string text = assist;
    if (!text.empty() && text[0] == '(') {
        size_t close = text.find(") ");
        if (close != std::string::npos) text = text.substr(close + 2);
    }
    size_t space = text.rfind(' ');
    if (space != std::string::npos && text.find_first_not_of("0123456789", space + 1) == std::string::npos &&
        space + 1 < text.size()) {
        text = text.substr(0, space);
    }
    return text;
}

}  // namespace msphost
