// SPDX-License-Identifier: GPL-3.0-or-later
// msphost render of a file through platetank~ beside the perform routine
// alone on the same samples, and beside `sox in.wav out.wav reverb` on the
// same file, each iteration all three in turn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"

extern char **environ;

namespace {

using msp::bench::PerformBench;
using Clock = std::chrono::steady_clock;

constexpr int sample_rate = 44100;

// A mono 32-bit float WAV of `samples`.
bool write_float_wav(const std::string &path, const std::vector<float> &samples) {
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    std::string header = "RIFF" + u32(36 + data_bytes) + "WAVEfmt " + u32(16) + std::string("\x03\x00\x01\x00", 4) +
                         u32(sample_rate) + u32(sample_rate * 4) + std::string("\x04\x00\x20\x00", 4) + "data" +
                         u32(data_bytes);
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
                   std::fwrite(samples.data(), sizeof(float), samples.size(), file) == samples.size();
    return std::fclose(file) == 0 && written;
}

// Runs a program (found on PATH) with its output thrown away; its wall
// time in seconds, or a negative number when it did not exit with 0.
double run_seconds(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Clock::time_point start = Clock::now();
    pid_t child = 0;
    int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1.0;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The perform routine alone over `input`, a vector at a time.
double perform_seconds(const std::vector<float> &input) {
    PerformBench bench("platetank~", {1000.0}, 64, {1, 0});
    Clock::time_point start = Clock::now();
    for (size_t first = 0; first + 64 <= input.size(); first += 64) {
        std::memcpy(bench.inlet(0), input.data() + first, 64 * sizeof(float));
        bench.run();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void render_vs_sox(benchmark::State &state) {
    size_t seconds = static_cast<size_t>(state.range(0));
    char folder_pattern[] = "/tmp/msp-render-bench-XXXXXX";
    if (mkdtemp(folder_pattern) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    std::string folder = folder_pattern, in = folder + "/in.wav", out = folder + "/out.wav",
                sox_out = folder + "/sox.wav";
    std::vector<float> input = msp::bench::noise(seconds * sample_rate, 7);
    if (!write_float_wav(in, input)) {
        state.SkipWithError("cannot write the input");
        return;
    }
    bool sox = run_seconds({"sox", "--version"}) >= 0.0;
    double render_total = 0, perform_total = 0, sox_total = 0;
    for (auto _ : state) {
        // Fresh outputs: replacing a file would add the old one's removal.
        std::remove(out.c_str());
        std::remove(sox_out.c_str());
        double render = run_seconds({MSP_MSPHOST, "render", "platetank~", "1000", in, "--tail", "0", "-o", out});
        if (render < 0) {
            state.SkipWithError("msphost render failed");
            break;
        }
        double perform = perform_seconds(input);
        double reverb = sox ? run_seconds({"sox", in, sox_out, "reverb"}) : 0.0;
        state.SetIterationTime(render);
        render_total += render;
        perform_total += perform;
        sox_total += reverb;
    }
    double audio = static_cast<double>(seconds) * static_cast<double>(state.iterations());
    if (render_total > 0) {
        state.counters["perform_share"] = perform_total / render_total;
        state.counters["render_x_realtime"] = audio / render_total;
    }
    if (sox && sox_total > 0) state.counters["sox_reverb_x_realtime"] = audio / sox_total;
    if (!sox) state.SetLabel("sox not found: no sox figure");
    for (const std::string &file : {in, out, sox_out}) std::remove(file.c_str());
    rmdir(folder.c_str());
}

// The 60 s file of docs/benchmarks.md's figures; 2 s to check that it runs.
BENCHMARK(render_vs_sox)->Arg(60)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
