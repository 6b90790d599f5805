// SPDX-License-Identifier: GPL-3.0-or-later
// msp_bench's entry: Google Benchmark's own, with the machine the run was
// taken on in the context lines above its table (and in its JSON), read
// from the system as it runs, so that every table names its machine.
#include "simd/dispatch.h"

#include <benchmark/benchmark.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// The value of the first "KEY : value" line of /proc/cpuinfo, or "".
std::string cpuinfo_value(const std::string &key) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name == key) {
            const auto value = line.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

void add_machine_context() {
    const auto model = cpuinfo_value("model name");
    const auto family = cpuinfo_value("cpu family");
    const auto model_number = cpuinfo_value("model");
    benchmark::AddCustomContext(
        "cpu", (model.empty() ? "unknown" : model) + " (family " + family + ", model " + model_number + ")");
    benchmark::AddCustomContext("cpus_online", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    benchmark::AddCustomContext("plugin_copy", wide_available() ? "AVX2 with FMA" : "x86-64 baseline");
    utsname system{};
    if (uname(&system) == 0) benchmark::AddCustomContext("kernel", std::string(system.sysname) + " " + system.release);
#ifdef __clang__
    benchmark::AddCustomContext("compiler", "clang " __clang_version__);
#else
    benchmark::AddCustomContext("compiler", "GCC " __VERSION__);
#endif
    benchmark::AddCustomContext("build_type", MSP_BUILD_TYPE);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    add_machine_context();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
