// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/core/assist.h"

namespace msphost {

// The longest assist text is 41 bytes with its end mark; the buffer is
// larger so that a plug-in writing past it is caught, not fatal.
constexpr size_t assist_buffer_size = 512;

std::string assist_text(msp::Object &object, Side side, int index) {
    char text[assist_buffer_size] = {0};
    msp::Runtime::get().assist(object, static_cast<int32_t>(side), index, text);
    // The zeroed buffer and this last zero make the conversion to std::string stop inside the
    // buffer, even when the class writes nothing or leaves out the end mark.
    text[sizeof text - 1] = 0;
    return text;
}

std::string signal_meaning(const std::string &assist) {
    std::string text = assist;
    if (!text.empty() && text[0] == '(') {
        // In "(signal) real input 2" the match is at 7, leaving "real input 2"; a text with no ")
        // " stays whole.
        size_t close = text.find(") ");
        if (close != std::string::npos) text = text.substr(close + 2);
    }
    size_t space = text.rfind(' ');
    // The size test keeps a trailing space from passing as a number, since a search from the end
    // finds nothing either.
    if (space != std::string::npos && text.find_first_not_of("0123456789", space + 1) == std::string::npos &&
        space + 1 < text.size()) {
        text = text.substr(0, space);
    }
    return text;
}

bool is_audio_inlet(msp::Object &object, int inlet) {
    std::string meaning = signal_meaning(assist_text(object, Side::Inlet, inlet));
    const std::string word = "input";
    // The word must stand alone at the end: "phase input" passes, "myinput" does not. The size
    // test keeps the subtraction from wrapping.
    return meaning == word || (meaning.size() > word.size() &&
                               meaning.compare(meaning.size() - word.size() - 1, std::string::npos, " " + word) == 0);
}

std::string outlet_name(msp::Object &object, int outlet) {
    std::string meaning = signal_meaning(assist_text(object, Side::Outlet, outlet));
    std::string name = meaning.substr(0, meaning.find(' '));
    return name.empty() ? "out " + std::to_string(outlet) : name;
}

}  // namespace msphost
