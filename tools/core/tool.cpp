#include "tools/core/tool.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "tools/core/lookup.h"

namespace msphost {

msp::PluginClass &load_class(const std::string &name_or_path) {
    return msp::Runtime::get().load(find_plugin(name_or_path));
}

bool parse_double(const std::string &text, double &value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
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

void deliver(msp::Object &object, const Send &send) {
    msp::Runtime &runtime = msp::Runtime::get();
    if (send.is_int) {
        runtime.send_int(object, send.inlet, send.int_value);
    } else {
        runtime.send_float(object, send.inlet, send.value);
    }
}

std::vector<double> creation_arguments(const msp::PluginClass &plugin, const std::vector<std::string> &given) {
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
