// SPDX-License-Identifier: GPL-3.0-or-later
// msphost against what an attacker hands it: sizes from headers and
// options, signals in the middle of a render, two runs racing for one new
// file, outputs that name one file, bytes that would steer a terminal.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/audio_files.h"
#include "tests/support.h"

namespace msp::test {
namespace {

// Reads in binary, byte for byte. A file that cannot be opened gives an empty string, so a
// comparison with known contents fails instead of throwing.
std::string bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unnamed stream is closed at the end of the statement, so the bytes have left its buffer
// before a child process reads the file. An existing file is cut to nothing first.
void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Most significant byte first, whatever the order of the machine: 44100 is 0x0000ac44 and gives 00
// 00 ac 44. The function after it gives 44 ac 00 00.
std::string big_endian(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}
std::string little_endian(uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}

// A mono 32-bit float WAV of `samples` whose header gives `rate`: the
// RIFF size at byte 4, the data size at byte 40, the samples from byte 44.
std::string float_wav(uint32_t rate, const std::vector<float> &samples) {
    std::string fmt = std::string("\x03\x00\x01\x00", 4) + little_endian(rate) + little_endian(rate * 4) +
                      std::string("\x04\x00\x20\x00", 4);
    std::string data;
    for (float sample : samples) data += little_endian(bits(sample));
    return "RIFF" + little_endian(static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size())) + "WAVEfmt " +
           little_endian(16) + fmt + "data" + little_endian(static_cast<uint32_t>(data.size())) + data;
}

// Of `frames` zeros.
std::string wav_at(uint32_t rate, uint32_t frames) {
    return float_wav(rate, std::vector<float>(frames, 0.0f));
}

// `wav` with the 32-bit sizes at bytes 4 (RIFF) and 40 (data) replaced.
std::string with_sizes(std::string wav, uint32_t riff_size, uint32_t data_size) {
    wav.replace(4, 4, little_endian(riff_size));
    wav.replace(40, 4, little_endian(data_size));
    return wav;
}

// The exit status of a shell command line.
int shell(const std::string &command) {
    // The command is wrapped in single quotes, which keeps the outer sh from expanding $! and the
    // like before bash sees them. So a command must not hold a single quote itself; the tests
    // quote with double quotes. Bash is named because PIPESTATUS is not in every sh.
    int status = std::system(("bash -c '" + command + "'").c_str());
    // -1 stands for a shell that did not exit normally, and equals no exit status a test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string msphost_binary = std::string(MSP_BIN_DIR) + "/msphost";

// What `msphost ARGUMENTS`, run in bash after `before` (limits set, or a
// pipe into it), writes on its standard error; it must exit with 1. The
// file that holds it is gone afterwards.
std::string error_of_failing_run(const ScratchFolder &folder, const std::string &before, const std::string &arguments) {
    const std::string err = folder.file("err");
    EXPECT_EQ(shell(before + msphost_binary + " " + arguments + " 2>" + err), 1) << arguments;
    std::string message = bytes_of(err);
    std::remove(err.c_str());
    return message;
}

// msphost started as a child with its output thrown away and every signal
// at its default action.
pid_t start_msphost(const std::vector<std::string> &arguments) {
    // The parent gets the process id at once, or -1 if the fork failed, and has to wait for the
    // child itself.
    pid_t child = fork();
    if (child == 0) {
        // An ignored signal stays ignored across execv, so a test runner started with SIGINT or
        // SIGHUP ignored would otherwise hand that on to msphost.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
        std::vector<char *> argv{const_cast<char *>(msphost_binary.c_str())};
        // execv wants pointers to non-const char. The strings belong to the caller's vector and
        // stay alive until the process image is replaced.
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        // No core file from the crash signals.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    return child;
}

// Whether a process holds an unnamed file of `folder` open (a file made
// with O_TMPFILE, which its /proc link names "FOLDER/#INODE (deleted)").
bool unnamed_file_open(const std::string &folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry &process : fs::directory_iterator("/proc", error)) {
        if (process.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        for (const fs::directory_entry &fd : fs::directory_iterator(process.path() / "fd", error)) {
            std::string target = fs::read_symlink(fd.path(), error).string();
            if (target.rfind(folder + "/#", 0) == 0 && target.find(" (deleted)") != std::string::npos) return true;
        }
    }
    return false;
}

// Waits (at most a minute) until the folder holds a temporary: an unnamed
// one open in a process, or a hidden one.
bool wait_for_temporary(const ScratchFolder &folder) {
    for (int k = 0; k < 6000; ++k) {
        if (unnamed_file_open(folder.file("").substr(0, folder.file("").size() - 1))) return true;
        for (const std::string &name : folder.entries()) {
            if (name[0] == '.') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(HostileInput, SizesFromHeadersOptionsAndDecayTimesAreRefusedBeforeAllocation) {
    ScratchFolder folder;
    write_bytes(folder.file("fast.wav"), wav_at(1000000000u, 100));
    ASSERT_TRUE(write_sound(folder.file("hi.wav"), {768000, {impulse(100)}}));
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    std::string out = folder.file("out.wav");
    const struct {
        std::string arguments;
        int exit_code;
        std::string message;
    } cases[] = {
        {"render platetank~ " + folder.file("fast.wav") + " -o " + out, 1,
         "fast.wav: sample rate 1000000000 Hz in its header; msphost takes 1000 to 768000 Hz"},
        {"render platetank~ " + folder.file("hi.wav") + " --tail 3600 -o " + out, 2,
         "--tail: the output would be 2764800100 frames of 2 channel(s); msphost holds at most 536870912 samples"},
        {"render --fft 16 levelrect~ " + folder.file("hi.wav") + " --tail 3600 -o " + out, 2,
         "--fft 16 --overlap 2 --tail: the output would be 2764800108 frames of 2 channel(s) of doubles; msphost "
         "holds at most 536870912 samples"},
        {"ir platetank~ 1e6", 2, "DECAY_MS 1e+06: must be more than 0 and at most 60000 ms"},
        {"ir platetank~ 1e308", 2, "DECAY_MS 1e+308: must be more than 0 and at most 60000 ms"},
        {"ir platetank~ inf", 2, "DECAY_MS inf: must be more than 0 and at most 60000 ms"},
        {"ir platetank~ nan", 2, "DECAY_MS nan: must be more than 0 and at most 60000 ms"},
        {"ir platetank~ 60000 --sr 192000", 2,
         "DECAY_MS 60000 at --sr 192000: a response of 23088000 frames of 2 outlet(s); ir measures at most "
         "16777216 samples"},
        {"run binlevel~ --extra 9223372036854775807", 2,
         "--extra 9223372036854775807: must be from 0 to 536870912 rows"},
    };
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments, "1 2\n");
        EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments << "\n" << result.err;
        EXPECT_EQ(result.err,
                  "msphost: " + (c.message[0] == '-' || c.message[0] == 'D' ? "" : folder.file("")) + c.message + "\n")
            << c.arguments;
        EXPECT_EQ(result.out, "") << c.arguments;
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "fast.wav", "hi.wav"})) << c.arguments;
    }
}

// A stream whose header leaves its length open (0xffffffff in an AU
// header, as a writer that cannot seek back gives it) is read to its end.
TEST(HostileInput, AStreamOfUnknownLengthIsReadToItsEnd) {
    ScratchFolder folder;
    std::string au =
        ".snd" + big_endian(24) + big_endian(0xffffffffu) + big_endian(6) + big_endian(44100) + big_endian(1);
    for (int i = 0; i < 1000; ++i) au += big_endian(i == 0 ? 0x3f800000u : 0u);  // a click as big-endian floats
    write_bytes(folder.file("click.au"), au);
    int status = shell("cat " + folder.file("click.au") + " | " + msphost_binary + " render platetank~ /dev/stdin -o " +
                       folder.file("out.wav") + " --tail 0 2>/dev/null");
    ASSERT_EQ(status, 0);
    Sound out = read_sound(folder.file("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    EXPECT_EQ(out.channels[0].size(), 1000u);
}

// As ffmpeg writes a WAV to a pipe (both sizes 0xffffffff), or a writer
// that leaves the data size at 0: the audio is read to the end of the file
// or stream, the second with a notice. A size past the end is truncation.
TEST(HostileInput, WavsWrittenToAPipeAreReadToTheirEnd) {
    ScratchFolder folder;
    std::vector<float> click(1000, 0.0f);
    click[0] = 1.0f;
    click[999] = -0.5f;
    std::string whole = float_wav(44100, click);
    write_bytes(folder.file("whole.wav"), whole);
    ASSERT_EQ(
        msphost("render platetank~ " + folder.file("whole.wav") + " --tail 0 -o " + folder.file("ref.wav")).exit_code,
        0);
    const std::string expected = bytes_of(folder.file("ref.wav"));
    const struct {
        std::string name;
        std::string bytes;
        bool from_stdin;
        int exit_code;
        std::string message;
    } cases[] = {
        {"piped.wav", with_sizes(whole, 0xffffffffu, 0xffffffffu), false, 0, ""},
        {"piped.wav", with_sizes(whole, 0xffffffffu, 0xffffffffu), true, 0, ""},
        {"odd.wav", with_sizes(whole, 0xffffffffu, 0xffffffffu) + "\x01", false, 0, ""},
        {"zero.wav", with_sizes(whole, 36, 0), false, 0,
         "msphost: notice: " + folder.file("zero.wav") +
             ": its header gives its audio 0 bytes, but 4000 bytes follow; read as its "
             "audio (1000 frames)\n"},
        {"cut.wav", whole.substr(0, 44 + 2000), false, 1,
         "msphost: " + folder.file("cut.wav") + ": truncated: the file ends inside its audio data\n"},
        {"cut.wav", whole.substr(0, 44 + 2000), true, 1,
         "msphost: stdin: truncated: the file ends inside its audio data\n"},
        // Data of 0 bytes and a chunk after it: a file with no audio.
        {"empty.wav",
         with_sizes(whole.substr(0, 44), 36 + 20, 0) + "LIST" + little_endian(12) + "INFOISFT" + little_endian(0),
         false, 0, ""},
    };
    for (const auto &c : cases) {
        write_bytes(folder.file(c.name), c.bytes);
        CommandResult result = msphost("render platetank~ " + (c.from_stdin ? "-" : folder.file(c.name)) +
                                           " --tail 0 -o " + folder.file("out.wav"),
                                       c.from_stdin ? c.bytes : "");
        EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.err;
        EXPECT_EQ(result.err.substr(0, result.err.find("msphost: render")), c.message) << c.name;
        bool empty = c.name == "empty.wav";
        if (c.exit_code == 0 && !empty) {
            EXPECT_EQ(bytes_of(folder.file("out.wav")), expected) << c.name;
        }
        if (empty) {
            EXPECT_EQ(read_sound(folder.file("out.wav")).channels.at(0).size(), 0u);
        }
        std::remove(folder.file("out.wav").c_str());
        std::remove(folder.file(c.name).c_str());
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"ref.wav", "whole.wav"})) << c.name;
    }
}

// An Ogg/Opus file cut short has no last page to give its length: what decodes
// is rendered, and a warning says where it stopped.
TEST(HostileInput, ATruncatedOggFileIsRenderedAsFarAsItDecodes) {
    ScratchFolder folder;
    std::vector<float> tone(5 * 48000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.06f * static_cast<float>(i));
    ASSERT_TRUE(write_sound(folder.file("tone.opus"), {48000, {tone}}, SF_FORMAT_OGG | SF_FORMAT_OPUS));
    std::string bytes = bytes_of(folder.file("tone.opus"));
    write_bytes(folder.file("cut.opus"), bytes.substr(0, bytes.size() / 2));
    CommandResult result =
        msphost("render platetank~ " + folder.file("cut.opus") + " --tail 0 -o " + folder.file("out.wav"));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    size_t frames = read_sound(folder.file("out.wav")).channels.at(0).size();
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, tone.size());
    char stopped[64];
    std::snprintf(stopped, sizeof stopped, "frame %zu (%.3f s)\n", frames, frames / 48000.0);
    EXPECT_EQ(result.err.substr(0, result.err.find("msphost: render")),
              "msphost: warning: " + folder.file("cut.opus") +
                  ": truncated (its last Ogg page is missing): the audio stops at " + stopped);
}

// A stream's length is known only at its end: reading past what its
// output can hold (2^29 samples, with the tail) ends the render there.
TEST(HostileInput, AStreamLongerThanItsOutputCanHoldIsStoppedWhileRead) {
    ScratchFolder folder;
    // 349 s of tail at 768 kHz in two channels leave 403456 frames of input.
    write_bytes(folder.file("long.wav"),
                with_sizes(float_wav(768000, std::vector<float>(403457, 0.0f)), 0xffffffffu, 0xffffffffu));
    // A pipe: the length is not known before the end.
    EXPECT_EQ(error_of_failing_run(folder, "cat " + folder.file("long.wav") + " | ",
                                   "render platetank~ - --tail 349 -o " + folder.file("out.wav")),
              "msphost: stdin: longer than the 403456 frames whose output (2 channel(s), with --tail) msphost can "
              "hold: at most 536870912 samples\n");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"long.wav"}));
}

TEST(HostileInput, AnAllocationThatFailsAnywayIsOneLineAndExitOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    // Spectral hosting overlap-adds into doubles for the whole output: an
    // hour of tail is within the size limit (317 million samples) but not
    // within 400 MB of address space.
    EXPECT_EQ(error_of_failing_run(folder, "ulimit -v 400000; ",
                                   "render --fft 16 levelrect~ " + folder.file("click.wav") + " --tail 3600 -o " +
                                       folder.file("out.wav")),
              "msphost: out of memory: the work needs more memory than the system gives\n");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav"}));
}

// A crash signal, as a plug-in that crashes gives, is handled the same way;
// under AddressSanitizer its own handler takes that one. SIGKILL, which no
// handler sees, leaves nothing either: the temporary has no name.
#if defined(__SANITIZE_ADDRESS__)
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGKILL};
#else
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGKILL};
#endif

// Both commands render long enough for a signal to arrive in mid-write. Afterwards the folder must
// look as it did before: no temporary, no new output, and the old file unchanged to the byte.
TEST(HostileInput, ASignalDuringAWriteRemovesTheTemporaryAndKeepsTheOldOutput) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    // Seven samples of 0.25 are unlike anything the render would write, so a replaced or partly
    // written file shows up in the byte comparison.
    ASSERT_TRUE(write_sound(folder.file("old.wav"), {44100, {std::vector<float>(7, 0.25f)}}));
    std::string old_bytes = bytes_of(folder.file("old.wav"));
    // The first command replaces an existing file, which needs --force. The second names two new
    // outputs, and neither may be there after the signal.
    const std::vector<std::string> commands[] = {
        {"render", "platetank~", folder.file("click.wav"), "--tail", "3000", "--force", "-o", folder.file("old.wav")},
        {"ir", "platetank~", "60000", "--sr", "48000", "-o", folder.file("ir.wav"), "--plot", folder.file("ir.png")},
    };
    for (const auto &arguments : commands) {
        for (int signal_number : ending_signals) {
            pid_t child = start_msphost(arguments);
            ASSERT_GT(child, 0);
            // The signal is sent only once a temporary exists. Sent earlier, it would end a
            // process that has nothing to remove, and the test would pass without proving
            // anything.
            ASSERT_TRUE(wait_for_temporary(folder)) << arguments[0];
            kill(child, signal_number);
            int status = 0;
            // Waiting for the end comes before the look at the folder, since the child removes its
            // temporary while it is dying.
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // It dies of the signal, so that a shell's $? is 128 + the signal.
            EXPECT_TRUE(WIFSIGNALED(status)) << arguments[0] << " " << signal_number;
            // WTERMSIG has a meaning only for a child that a signal ended; 0 stands in for a
            // normal exit and matches none of the signals.
            EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, signal_number) << arguments[0];
            EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "old.wav"})) << arguments[0];
            EXPECT_EQ(bytes_of(folder.file("old.wav")), old_bytes);
        }
    }
    // From a shell: 128 + the signal.
    std::string command = msphost_binary + " render platetank~ " + folder.file("click.wav") +
                          " --tail 3000 --force -o " + folder.file("old.wav") +
                          " 2>/dev/null & sleep 0.5; kill -TERM $!; wait $!";
    // The shell's wait gives the status of the background run, 128 + 15 = 143 for SIGTERM.
    EXPECT_EQ(shell(command), 128 + SIGTERM);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "old.wav"}));
    // A file size limit stops the write itself (SIGXFSZ): 100 kB of the
    // 17 MB the render writes.
    std::string limited = "ulimit -c 0 -f 100; " + msphost_binary + " render platetank~ " + folder.file("click.wav") +
                          " --tail 50 --force -o " + folder.file("old.wav") + " 2>/dev/null";
    // Bash counts -f in blocks of 1024 bytes. SIGXFSZ dumps core by default, hence the core limit
    // of 0 in the same command.
    EXPECT_EQ(shell(limited), 128 + SIGXFSZ);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "old.wav"}));
    EXPECT_EQ(bytes_of(folder.file("old.wav")), old_bytes);
}

// Of two runs writing one new file, the one that finishes second fails:
// the name is taken without replacing what another run put there.
TEST(HostileInput, TheSecondOfTwoRunsToOneNewOutputFails) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    std::string out = folder.file("out.wav");
    std::string err = folder.file("slow.err");
    // The slow run has its temporary once a process holds an unnamed file
    // of the folder open (or, where there are none, the hidden file exists).
    std::string folder_path = folder.file("");
    std::string has_temporary = "{ ls -l /proc/[0-9]*/fd 2>/dev/null | grep -qF \"" + folder_path +
                                "#\"; } || { ls -A " + folder_path + " | grep -q \"^\\.out\"; }";
    int status =
        shell(msphost_binary + " render platetank~ " + folder.file("click.wav") + " --tail 2000 -o " + out + " 2>" +
              err + " & slow=$!; " + "until " + has_temporary + "; do sleep 0.01; done; " + msphost_binary +
              " render platetank~ " + folder.file("click.wav") + " --tail 0 -o " + out + " || exit 9; wait $slow");
    EXPECT_EQ(status, 2);
    std::string message = bytes_of(err);
    EXPECT_NE(message.find("msphost: " + out + ": exists; --force replaces it\n"), std::string::npos) << message;
    std::remove(err.c_str());
    // The file is the quick run's: 100 frames, no tail.
    EXPECT_EQ(read_sound(out).channels.at(0).size(), 100u);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "out.wav"}));
}

TEST(HostileInput, TwoOutputsNamingOneFileAreRefused) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(2000)}}));
    ASSERT_EQ(mkdir(folder.file("pictures").c_str(), 0777), 0);
    ASSERT_EQ(symlink(folder.file("pictures").c_str(), folder.file("link").c_str()), 0);
    write_bytes(folder.file("pictures/old.png"), "old");
    ASSERT_EQ(symlink(folder.file("pictures/old.png").c_str(), folder.file("alias.csv").c_str()), 0);
    write_bytes(folder.file("pictures/ir.wav"), "old");
    ASSERT_EQ(symlink(folder.file("pictures/ir.wav").c_str(), folder.file("decay.png").c_str()), 0);
    std::string render = "render --fft 512 binlevel~ " + folder.file("click.wav") + " --force -o ";
    const struct {
        std::string arguments, message;
    } cases[] = {
        {render + folder.file("s.png") + " --csv " + folder.file("s.png"),
         "--csv " + folder.file("s.png") + ": the same file as -o " + folder.file("s.png")},
        {render + folder.file("s.png") + " --csv " + folder.file("./s.png"),
         "--csv " + folder.file("./s.png") + ": the same file as -o " + folder.file("s.png")},
        {render + folder.file("pictures/s.png") + " --csv " + folder.file("link/s.png"),
         "--csv " + folder.file("link/s.png") + ": the same file as -o " + folder.file("pictures/s.png")},
        {render + folder.file("pictures/old.png") + " --csv " + folder.file("alias.csv"),
         "--csv " + folder.file("alias.csv") + ": the same file as -o " + folder.file("pictures/old.png")},
        {"ir platetank~ 100 --force -o " + folder.file("link/ir.wav") + " --plot " + folder.file("decay.png"),
         "--plot " + folder.file("decay.png") + ": the same file as -o " + folder.file("link/ir.wav")},
    };
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        EXPECT_EQ(result.err, "msphost: " + c.message + "\n") << c.arguments;
        EXPECT_EQ(bytes_of(folder.file("pictures/old.png")), "old");
        EXPECT_EQ(bytes_of(folder.file("pictures/ir.wav")), "old");
        EXPECT_EQ(folder.entries(),
                  (std::vector<std::string>{"alias.csv", "click.wav", "decay.png", "link", "pictures"}));
    }
    std::remove(folder.file("pictures/old.png").c_str());
    std::remove(folder.file("pictures/ir.wav").c_str());
    rmdir(folder.file("pictures").c_str());
}

// Not with --force either, and not by another name: a symbolic or a hard
// link, or the folder spelt another way.
TEST(HostileInput, NoOutputNamesAnInput) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("keep.wav"), {44100, {impulse(2000)}}));
    const std::string keep = folder.file("keep.wav"), kept = bytes_of(keep);
    ASSERT_EQ(symlink(keep.c_str(), folder.file("alias.wav").c_str()), 0);
    ASSERT_EQ(link(keep.c_str(), folder.file("hard.wav").c_str()), 0);
    const struct {
        std::string arguments, option, output, input;
    } cases[] = {
        {"render platetank~ " + keep + " --force -o " + keep, "-o", keep, keep},
        {"render platetank~ " + keep + " -o " + folder.file("alias.wav"), "-o", folder.file("alias.wav"), keep},
        {"render platetank~ " + keep + " --force -o " + folder.file("hard.wav"), "-o", folder.file("hard.wav"), keep},
        {"render platetank~ --inlet 0=" + folder.file("alias.wav") + " --force -o " + folder.file("./keep.wav"), "-o",
         folder.file("./keep.wav"), folder.file("alias.wav")},
        {"render --fft 512 binlevel~ " + keep + " --force -o " + folder.file("s.png") + " --csv " + keep, "--csv", keep,
         keep},
    };
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        EXPECT_EQ(result.err, "msphost: " + c.option + " " + c.output + ": names the input " + c.input +
                                  "; an output never replaces an input, even with --force\n")
            << c.arguments;
        EXPECT_EQ(bytes_of(keep), kept);
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"alias.wav", "hard.wav", "keep.wav"})) << c.arguments;
    }
}

// "-" is standard input and output; /dev/stdout, a device or a named pipe
// is written into once the file is whole, through a file in $TMPDIR.
TEST(HostileInput, StandardStreamsDevicesAndFolders) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(1000)}}));
    const std::string click = folder.file("click.wav");
    ASSERT_EQ(msphost("render platetank~ " + click + " --tail 0 -o " + folder.file("ref.wav")).exit_code, 0);
    const std::string expected = bytes_of(folder.file("ref.wav"));
    for (std::string out : {"-", "/dev/stdout", "/proc/self/fd/1"}) {
        CommandResult result = msphost("render platetank~ - --tail 0 -o " + out, bytes_of(click));
        EXPECT_EQ(result.exit_code, 0) << out << "\n" << result.err;
        EXPECT_EQ(result.out, expected) << out;
    }
    // Standard error, here a file: written into, not replaced.
    CommandResult to_stderr = msphost("render platetank~ " + click + " --tail 0 --force -o /dev/stderr");
    EXPECT_EQ(to_stderr.exit_code, 0);
    EXPECT_EQ(to_stderr.err, expected);
    ASSERT_EQ(mkfifo(folder.file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(shell("cat " + folder.file("pipe") + " > " + folder.file("piped.wav") + " & " + msphost_binary +
                    " render platetank~ " + click + " --tail 0 -o " + folder.file("pipe") + " 2>/dev/null; wait"),
              0);
    EXPECT_EQ(bytes_of(folder.file("piped.wav")), expected);
    std::remove(folder.file("pipe").c_str());
    std::remove(folder.file("piped.wav").c_str());
    CommandResult picture = msphost("render --fft 512 binlevel~ " + click + " -o -");
    EXPECT_EQ(picture.exit_code, 0) << picture.err;
    EXPECT_EQ(picture.out.substr(0, 4), "\x89PNG");
    // A file is read a block at a time, standard input of two channels
    // (a run each, and it cannot be read twice) whole: the same picture.
    ASSERT_TRUE(write_sound(folder.file("stereo.wav"), {44100, {impulse(3000), std::vector<float>(3000, 0.25f)}}));
    CommandResult from_file = msphost("render --fft 256 binlevel~ " + folder.file("stereo.wav") + " -o -");
    CommandResult from_stdin = msphost("render --fft 256 binlevel~ - -o -", bytes_of(folder.file("stereo.wav")));
    EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
    // The same but for the title, which names the input.
    write_bytes(folder.file("file.png"), from_file.out);
    write_bytes(folder.file("stdin.png"), from_stdin.out);
    Picture file_picture = read_picture(folder.file("file.png")),
            stdin_picture = read_picture(folder.file("stdin.png"));
    ASSERT_EQ(file_picture.width, 1040);
    ASSERT_EQ(stdin_picture.height, file_picture.height);
    size_t title_rows = 40 * 1040 * 3;
    EXPECT_TRUE(std::equal(file_picture.rgb.begin() + title_rows, file_picture.rgb.end(),
                           stdin_picture.rgb.begin() + title_rows));
    for (const char *name : {"stereo.wav", "file.png", "stdin.png"}) std::remove(folder.file(name).c_str());
    const struct {
        std::string arguments;
        int exit_code;
        std::string message;
    } cases[] = {
        {"render platetank~ " + click + " -o " + folder.file(""), 2, folder.file("") + ": is a folder, not a file"},
        {"render platetank~ " + click + " -o " + folder.file("").substr(0, folder.file("").size() - 1), 2,
         folder.file("").substr(0, folder.file("").size() - 1) + ": is a folder, not a file"},
        {"render platetank~ " + click + " -o - --csv -", 2, "--csv: only with --fft, for a level outlet"},
        {"render --fft 512 binlevel~ " + click + " -o - --csv -", 2, "--csv -: the same file as -o -"},
        {"render platetank~ " + click + " -o /dev/no-such-device", 1,
         "/dev/no-such-device: cannot write: No such file or directory"},
        {"render platetank~ - -o " + folder.file("x.wav"), 1,
         "stdin: not a readable audio file: Format not recognised"},
    };
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments;
        EXPECT_EQ(result.err, "msphost: " + c.message + "\n") << c.arguments;
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "ref.wav"})) << c.arguments;
    }
    // Each temporary file is made in $TMPDIR, and an error names it.
    const std::string missing = folder.file("missing");
    CommandResult to_stdout = msphost("render platetank~ " + click + " -o -", "", "TMPDIR=" + missing);
    EXPECT_EQ(to_stdout.exit_code, 1);
    EXPECT_EQ(to_stdout.err, "msphost: -: cannot make the file in the temporary folder " + missing +
                                 " (TMPDIR): No such file or directory\n");
    CommandResult normalized =
        msphost("render platetank~ " + click + " --normalize -1 -o " + folder.file("n.wav"), "", "TMPDIR=" + missing);
    EXPECT_EQ(normalized.exit_code, 1);
    EXPECT_EQ(normalized.err, "msphost: the temporary file for --normalize in " + missing +
                                  " (TMPDIR): cannot make it: No such file or directory\n");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav", "ref.wav"}));
}

// NaN and infinities in the output are counted, per channel; --normalize
// scales the rest to the peak asked.
TEST(HostileInput, SamplesThatAreNotFiniteAreCounted) {
    ScratchFolder folder;
    std::vector<float> samples(1000, 0.25f);
    for (size_t i = 0; i < samples.size(); i += 100) samples[i] = NAN;
    samples[5] = INFINITY;
    write_bytes(folder.file("nan.wav"), float_wav(44100, samples));
    // A class that passes them on (the host's own dry path takes them as 0).
    const std::string doubler = fixture_path("doubler~");
    for (std::string level : {"", " --normalize -6"}) {
        CommandResult result = msphost("render " + doubler + " " + folder.file("nan.wav") + " --tail 0 -o " +
                                       folder.file("out.wav") + " --force" + level);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::string line = "msphost: warning: " + folder.file("out.wav") +
                           " channel 1 (twice): 11 samples not finite (NaN or infinite)\n";
        EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("silent"), std::string::npos) << result.err;
        Sound out = read_sound(folder.file("out.wav"));
        float expected = level.empty() ? 0.5f : static_cast<float>(std::pow(10.0, -6.0 / 20.0));
        EXPECT_EQ(bits(out.channels.at(0).at(1)), bits(expected)) << level;
        EXPECT_TRUE(std::isnan(out.channels.at(0).at(100))) << level;
    }
}

// A full disk, or a file size limit with SIGXFSZ ignored, fails the write
// with the system's reason, said once.
TEST(HostileInput, AWriteThatFailsGivesTheSystemsReason) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    EXPECT_EQ(error_of_failing_run(
                  folder, "trap \"\" XFSZ; ulimit -f 100; ",
                  "render platetank~ " + folder.file("click.wav") + " --tail 50 -o " + folder.file("out.wav")),
              "msphost: " + folder.file("out.wav") + ": cannot write: File too large\n");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav"}));
}

// A plug-in that ends the process, from its constructor or its perform
// routine, is no success: exit code 1, one line saying so, no output left.
TEST(HostileInput, APlugInThatEndsTheProcessFailsTheCommandAndLeavesNothing) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    const std::vector<std::string> before = folder.entries();
    for (const char *fixture : {"exitperform~", "exitcreate~"}) {
        const std::string path = fixture_path(fixture);
        const struct {
            std::string command, arguments, input;
        } cases[] = {
            {"render", "render " + path + " " + folder.file("click.wav") + " --tail 0 -o " + folder.file("out.wav"),
             ""},
            {"render",
             "render " + path + " " + folder.file("click.wav") + " --tail 0 -o " + folder.file("n.wav") +
                 " --normalize -1",
             ""},
            {"run", "run " + path, "1\n2\n"},
        };
        for (const auto &c : cases) {
            CommandResult result = msphost(c.arguments, c.input);
            EXPECT_EQ(result.exit_code, 1) << c.arguments << "\n" << result.err;
            EXPECT_EQ(result.out, "") << c.arguments;
            EXPECT_EQ(result.err, "msphost: " + path + ": the plug-in ended the process (exit status 0) before " +
                                      c.command + " was done\n")
                << c.arguments;
            EXPECT_EQ(folder.entries(), before) << c.arguments;
        }
    }
    // A process its main starts, detached, is ended with the render.
    const std::string detaching = fixture_path("detach~");
    CommandResult detached =
        msphost("render " + detaching + " " + folder.file("click.wav") + " --tail 0 -o " + folder.file("d.wav"));
    EXPECT_EQ(detached.exit_code, 0) << detached.err;
    EXPECT_EQ(detached_processes_naming(detaching + " " + folder.file("click.wav")), 0u);
    std::remove(folder.file("d.wav").c_str());
#if !defined(__SANITIZE_ADDRESS__)
    // One that crashes (here in its main; AddressSanitizer would report it
    // and exit instead) is said as such.
    const std::string crashing = fixture_path("crashmain~");
    CommandResult crashed =
        msphost("render " + crashing + " " + folder.file("click.wav") + " --tail 0 -o " + folder.file("out.wav"));
    EXPECT_EQ(crashed.exit_code, 1);
    EXPECT_EQ(crashed.err, "msphost: " + crashing +
                               ": the process running it was killed by signal 11 (Segmentation fault) before render "
                               "was done\n");
    EXPECT_EQ(folder.entries(), before);
#endif
    // One killed by a signal msphost did not pass on (here raised in its
    // perform routine; the out-of-memory killer alike) is said as well,
    // where msphost dying of the same signal would say nothing.
    const std::string killing = fixture_path("killperform~");
    CommandResult killed =
        msphost("render " + killing + " " + folder.file("click.wav") + " --tail 0 -o " + folder.file("out.wav"));
    EXPECT_EQ(killed.exit_code, 1);
    EXPECT_EQ(killed.err, "msphost: " + killing +
                              ": the process running it was killed by signal 9 (Killed) before render was done\n");
    EXPECT_EQ(folder.entries(), before);
}

TEST(HostileInput, OptionsThatWouldBeIgnoredOrMeaninglessAreUsageErrors) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(100)}}));
    std::string in = folder.file("click.wav") + " -o " + folder.file("out.wav");
    const struct {
        std::string arguments, message;
    } cases[] = {
        {"render --fft 0 levelrect~ " + in, "--fft 0: must be a power of two from 16 to 65536"},
        {"render --overlap 4 levelrect~ " + in, "--overlap: only with --fft"},
        {"render --window sine levelrect~ " + in, "--window: only with --fft"},
        {"run binlevel~ --sr 1e-300", "--sr 1e-300: must be a sample rate from 1000 to 768000 Hz"},
        {"ir platetank~ --sr 1e-300", "--sr 1e-300: must be a whole number of Hz from 1000 to 768000"},
        {"synth " + folder.file("out.wav") + " --sr 1e-300",
         "--sr 1e-300: must be a whole number of Hz from 1000 to 768000"},
    };
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        EXPECT_EQ(result.err, "msphost: " + c.message + "\n") << c.arguments;
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"click.wav"})) << c.arguments;
    }
    // A seed is a whole number of 64 bits, as written: not -1 taken as 2^64 - 1.
    for (std::string seed : {"-1", "18446744073709551616", "1.5", "0x10", ""}) {
        CommandResult result = msphost("validate platetank~ --seed '" + seed + "'");
        EXPECT_EQ(result.exit_code, 2) << seed;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
                  "--seed: " + seed + " is not a whole number from 0 to 18446744073709551615")
            << seed;
    }
}

TEST(HostileInput, ControlBytesOfTheInputAreEscapedInErrorLines) {
    ScratchFolder folder;
    // Besides the escape byte the name holds 0x9b, which some terminals take as a one-byte form of
    // escape and '['. Alone it is not valid UTF-8.
    std::string named = folder.file("x\x1b[31m\x9b.wav");
    write_bytes(named, "not audio");
    // The last case marks the limits of the escaping: the two bytes of a valid UTF-8 letter pass
    // unchanged, while a backslash is doubled, so that typed text cannot pass for an escape
    // msphost wrote.
    const struct {
        std::string arguments, input;
        int exit_code;
        std::string message;
    } cases[] = {
        {"run 'a\x1b]0;title\x07'", "", 2, "msphost: a\\x1b]0;title\\x07: unknown class"},
        {"run binlevel~", "1 2\n3 \x1b[2J\n", 2, "msphost: stdin line 2: '\\x1b[2J' is not a number\n"},
        {"render platetank~ '" + named + "' -o " + folder.file("o.wav"), "", 1,
         "msphost: " + folder.file("x\\x1b[31m\\x9b.wav") + ": not a readable audio file"},
        {"run binlevel~ '--v\x1b[1mcaf\xc3\xa9\\'", "", 2,
         "The following argument was not expected: --v\\x1b[1mcaf\xc3\xa9\\\\\n"},
    };
    for (const auto &c : cases) {
        CommandResult result = msphost(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments;
        // Only the beginning is compared, because some messages go on after the part given in the
        // table.
        EXPECT_EQ(result.err.substr(0, c.message.size()), c.message) << c.arguments;
        // Searches the whole output, so the part after the compared beginning is covered too.
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    }
    std::remove(named.c_str());
}

TEST(HostileInput, RunRefusesALongLineAndStreamsItsRows) {
    // The long line is the second one, 5000 spaces and then valid numbers. Only its length can be
    // wrong, and the message has to count lines correctly.
    std::string long_line = "1 2\n" + std::string(5000, ' ') + "3 4\n";
    CommandResult refused = msphost("run ztimes~", long_line);
    EXPECT_EQ(refused.exit_code, 2);
    // The first line was valid, yet no row for it reaches the output.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "msphost: stdin line 2: longer than 4096 bytes\n");
    // The longest line still taken: 4092 spaces and the 4 bytes of "1 2\n" make 4096 with the line
    // end.
    CommandResult longest = msphost("run ztimes~", std::string(4092, ' ') + "1 2\n");
    EXPECT_EQ(longest.exit_code, 0) << longest.err;
    EXPECT_EQ(longest.out, "0 0\n");
#if !defined(__SANITIZE_ADDRESS__)
    // Three million rows would take 324 MB held whole; 200 MB of address
    // space is plenty for them streamed.
    std::string out = "/tmp/msphost-stream-" + std::to_string(getpid());
    // sed keeps the first row and row 3000001, the last one, since the 3000000 extra rows follow
    // the single input row; tr joins the two. sed reads to the end, so msphost is not cut off by a
    // closed pipe. PIPESTATUS[1] is msphost's own status, as printf is entry 0, where a plain $?
    // would give tr's.
    std::string command = "ulimit -v 200000; printf \"6 8\\n\" | " + msphost_binary +
                          " run binlevel~ --extra 3000000 | sed -n \"1p;3000001p\" | tr \"\\n\" \" \" >" + out +
                          "; exit ${PIPESTATUS[1]}";
    EXPECT_EQ(shell(command), 0);
    EXPECT_EQ(bytes_of(out), "20 -76 ");
    // This file lies outside a scratch folder, under a name made unique by the process id, so the
    // test removes it itself.
    std::remove(out.c_str());
#endif
}

TEST(HostileInput, TheSameRenderGivesTheSameBytes) {
    ScratchFolder folder;
    ASSERT_TRUE(write_sound(folder.file("click.wav"), {44100, {impulse(3000)}}));
    for (const char *name : {"a.wav", "b.wav", "c.aiff"}) {
        CommandResult result =
            msphost("render platetank~ " + folder.file("click.wav") + " --tail 0 -o " + folder.file(name));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The PEAK chunk would hold the time of writing.
        EXPECT_EQ(bytes_of(folder.file(name)).find("PEAK"), std::string::npos) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(name[0] == 'a' ? 1100 : 0));
    }
    EXPECT_EQ(bytes_of(folder.file("a.wav")), bytes_of(folder.file("b.wav")));
}

}  // namespace
}  // namespace msp::test
