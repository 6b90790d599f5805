// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/core/tool.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/core/lookup.h"

namespace msphost {

// Turns command-line text into checked values, and failures into exit codes. Bad input makes the
// checks, parse_send and creation_arguments throw UsageError, which run_reporting_failures,
// wrapped around a command's work, prints through printable and answers with exit code 2.
// parse_send fills a Send that deliver hands to an object through the same msp::Runtime that
// load_class loads into.
int run_reporting_failures(const std::function<void()> &work) {
    try {
        work();
    } catch (const ExitStatus &status) {
        return status.code;
    } catch (const UsageError &failure) {
        std::fprintf(stderr, "msphost: %s\n", printable(failure.what()).c_str());
        return EXIT_USAGE;
    } catch (const msp::Error &failure) {
        std::fprintf(stderr, "msphost: %s\n", printable(failure.what()).c_str());
        return EXIT_FAILURE_RUNTIME;
    } catch (const std::bad_alloc &) {
        // A fixed text, since printable would have to build a string just when memory ran out.
        // This handler must stand before the std::exception one, which would catch bad_alloc too.
        std::fprintf(stderr, "msphost: out of memory: the work needs more memory than the system gives\n");
        return EXIT_FAILURE_RUNTIME;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "msphost: failed: %s\n", printable(failure.what()).c_str());
        return EXIT_FAILURE_RUNTIME;
    } catch (...) {
        // Caught, so that the stack unwinds and no temporary is left.
        std::fprintf(stderr, "msphost: failed\n");
        return EXIT_FAILURE_RUNTIME;
    }
    return EXIT_OK;
}

msp::PluginClass &load_class(const std::string &name_or_path) {
    return msp::Runtime::get().load(find_plugin(name_or_path));
}

void check_sample_rate_option(const std::string &option, double value, bool whole) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(value >= lowest_sample_rate && value <= highest_sample_rate) || (whole && value != std::floor(value))) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        throw UsageError(option + " " + text + ": must be " +
                         (whole ? "a whole number of Hz from 1000 to 768000" : "a sample rate from 1000 to 768000 Hz"));
    }
}

void check_vector_option(int vector) {
    if (vector < 1 || vector > 65536) {
        throw UsageError("--vector " + std::to_string(vector) + ": must be from 1 to 65536");
    }
}

// The length of the UTF-8 sequence at `text[i]` that is a printable
// character (a C1 control, U+0080 to U+009F, is not), or 0.
static size_t printable_utf8_length(const std::string &text, size_t i) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // Leads 0xc0 and 0xc1 could only begin overlong forms and get 0. Leads above 0xf4 come out as
    // 3 here and are refused on the next line, before a further byte is read.
    size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead < 0xe0 ? 2 : 0;
    if (lead > 0xf4 || length == 0 || i + length > text.size()) return 0;
    // Keeps the lead's payload bits: for length 2 the mask is 0x1f, so c3 a9 gives 3, then 3 << 6
    // | 0x29 = 0xe9.
    uint32_t code = lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return 0;
        code = code << 6 | (next & 0x3f);
    }
    static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (e0 80 80 decodes to 0, below the 0x800 where three bytes start),
    // surrogates and codes past U+10FFFF.
    bool valid = code >= shortest[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    return valid && !(code >= 0x80 && code <= 0x9f) ? length : 0;
}

std::string printable(const std::string &text) {
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            shown += "\\\\";
            ++i;
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += text[i++];
        } else if (size_t length = byte >= 0x80 ? printable_utf8_length(text, i) : 0) {
            shown.append(text, i, length);
            i += length;
        } else {
            char escaped[8];
            // Only this byte is escaped and the scan goes on at the next, so the bytes c3 41 come
            // out as \xc3A.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
            ++i;
        }
    }
    return shown;
}

bool parse_double(const std::string &text, double &value) {
    // For an empty text strtod leaves `end` at the start, which is also the end, so the test below
    // would pass.
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    // Takes inf and nan as strtod does, so a caller that needs a finite number tests for it, as
    // parse_send does for its time. `value` is written even when the result is false.
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

static bool parse_int32(const std::string &text, int32_t &value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

Send parse_send(const std::string &text, bool timed) {
    std::istringstream words(text);
    std::string kind, inlet, value, extra;
    words >> kind >> inlet >> value >> extra;
    std::string form = timed ? "'float|int INLET VALUE[@SECONDS]'" : "'float|int INLET VALUE'";
    // A fourth word lands in `extra` and fails the whole, so 'float 0 1 2' is not read as 'float 0
    // 1'.
    if (kind.empty() || value.empty() || !extra.empty() || (kind != "float" && kind != "int")) {
        throw UsageError("--send '" + text + "': expected " + form);
    }
    Send send;
    send.is_int = kind == "int";
    if (!parse_int32(inlet, send.inlet) || send.inlet < 0) {
        throw UsageError("--send '" + text + "': inlet '" + inlet + "' is not an inlet number");
    }
    size_t at = value.find('@');
    if (at != std::string::npos) {
        if (!timed) throw UsageError("--send '" + text + "': a time (@SECONDS) is not taken here");
        // 'float 0 0.5@2' splits into the value 0.5 and the time 2. The negated comparison refuses
        // negative times and NaN, isfinite refuses infinity.
        if (!parse_double(value.substr(at + 1), send.at_seconds) || !(send.at_seconds >= 0.0) ||
            !std::isfinite(send.at_seconds)) {
            throw UsageError("--send '" + text + "': '" + value.substr(at + 1) + "' is not a time in seconds");
        }
        value = value.substr(0, at);
    }
    bool number = send.is_int ? parse_int32(value, send.int_value) : parse_double(value, send.value);
    if (!number) {
        throw UsageError("--send '" + text + "': '" + value + "' is not " + (send.is_int ? "an int" : "a float"));
    }
    return send;
}

// Sends at once without looking at at_seconds: keeping to the time is the caller's part.
void deliver(msp::Object &object, const Send &send) {
    msp::Runtime &runtime = msp::Runtime::get();
    if (send.is_int) {
        runtime.send_int(object, send.inlet, send.int_value);
    } else {
        runtime.send_float(object, send.inlet, send.value);
    }
}

std::vector<double> creation_arguments(const msp::PluginClass &plugin, const std::vector<std::string> &given) {
    // Fewer arguments than the class takes are let through, so the result can be shorter than
    // argument_types.
    if (given.size() > plugin.argument_types.size()) {
        throw UsageError(plugin.name + " takes " + std::to_string(plugin.argument_types.size()) +
                         " creation argument(s), " + std::to_string(given.size()) + " given");
    }
    std::vector<double> arguments;
    for (const std::string &text : given) {
        double value;
        if (!parse_double(text, value)) throw UsageError("creation argument '" + text + "' is not a number");
        arguments.push_back(value);
    }
    return arguments;
}

}  // namespace msphost
