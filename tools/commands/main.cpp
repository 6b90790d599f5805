// SPDX-License-Identifier: GPL-3.0-or-later
// msphost: inspect a plug-in, run it on numbers, and more, on the stand-in
// host. Exit codes: 0 success, 1 a runtime or plug-in failure, 2 a usage error.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/audio/output_file.h"
#include "tools/commands/commands.h"
#include "tools/core/assist.h"
#include "tools/core/isolate.h"
#include "tools/core/lookup.h"
#include "tools/render/render_loop.h"
#include "tools/validate/command.h"

namespace msphost {

// Sets up the command line and runs the subcommand chosen: main registers them all on one CLI11
// app, and parsing the arguments calls the matching callback. Plug-in code is kept in a child
// process. The list and info callbacks get a finished string back from it and print that
// themselves, while run puts its whole command in the child. There it reads all of stdin, then
// renders from those columns into a printer of rows. Failures that no callback handles leave the
// parse as exceptions and reach run_reporting_failures in main.
void add_list_command(CLI::App &app) {
    CLI::App *list = app.add_subcommand("list", "List the plug-ins found, with their inlets and outlets");
    list->callback([] {
        // Each file's main and first instance run in a child, so that one
        // that crashes or hangs is reported and the rest still listed.
        for (const std::string &path : all_plugins()) {
            // The try sits inside the loop, so a plug-in that fails costs one line on stderr and
            // the loop goes on to the next path.
            try {
                std::string line = run_plugin_code(
                    path,
                    [&] {
                        msp::PluginClass &plugin = msp::Runtime::get().load(path);
                        Instance instance(plugin);
                        char text[4096];
                        std::snprintf(text, sizeof text, "%-14s %d signal inlet%s, %d outlet%s  %s\n",
                                      printable(plugin.name).c_str(), instance.object.signal_inlets(),
                                      instance.object.signal_inlets() == 1 ? "" : "s", instance.object.outlets(),
                                      instance.object.outlets() == 1 ? "" : "s", printable(path).c_str());
                        return std::string(text);
                    },
                    PROBE_TIMEOUT);
                std::printf("%s", line.c_str());
            } catch (const msp::Error &failure) {
                std::fprintf(stderr, "msphost: %s\n", printable(failure.what()).c_str());
            }
        }
    });
}

void add_info_command(CLI::App &app) {
    CLI::App *info = app.add_subcommand("info", "Show a plug-in's info banner and its inlet and outlet texts");
    // CLI11 writes into this string during the parse, after this function has returned. The
    // callback holds a shared pointer to it, which keeps it alive until then.
    auto name = std::make_shared<std::string>();
    info->add_option("CLASS", *name, "class name or plug-in file")->required();
    info->callback([name] {
        const std::string path = find_plugin(*name);
        // The plug-in's code runs in a child, which sends the text back.
        std::string text = run_plugin_code(
            path,
            [&] {
                msp::Runtime &runtime = msp::Runtime::get();
                Instance instance(runtime.load(path));
                // Drops what the class printed while it was loaded and constructed, so that the
                // lines collected below come from getinfo alone.
                runtime.console().clear();
                runtime.getinfo(instance.object);
                std::string lines;
                for (const msp::ConsoleLine &line : runtime.console().lines()) {
                    lines += (line.channel == msp::Channel::Error ? "error: " : "") + printable(line.text) + "\n";
                }
                const struct {
                    Side side;
                    const char *kind;
                    int count;
                } sides[] = {{Side::Inlet, "inlet", instance.object.signal_inlets()},
                             {Side::Outlet, "outlet", instance.object.outlets()}};
                for (const auto &side : sides) {
                    for (int k = 0; k < side.count; ++k) {
                        lines += std::string(side.kind) + " " + std::to_string(k) + ": " +
                                 printable(assist_text(instance.object, side.side, k)) + "\n";
                    }
                }
                return lines;
            },
            PROBE_TIMEOUT);
        std::printf("%s", text.c_str());
    });
}

struct RunOptions {
    std::string name;
    std::vector<std::string> arguments;
    int vector = 64;
    double sample_rate = 44100.0;
    std::vector<std::string> sends;
    bool disable = false;
    // Signed, so that a negative count can be recognised and refused in run_command with its own
    // value in the message.
    long extra = 0;
};

// A row of run's input holds a few numbers: a longer line is refused
// before it is read in whole.
constexpr size_t longest_row = 4096;

// Rows of numbers from standard input, all with the same column count,
// as one channel per column; checked whole before anything runs, so that a
// malformed row leaves no output half-written.
static std::vector<std::vector<float>> read_rows(std::istream &in, size_t max_columns, const std::string &name) {
    std::vector<std::vector<float>> columns;
    // Room for one character over the limit and the terminating null. A line of 4097 characters
    // still fits and is refused by its size below; a longer one fills the buffer, makes getline
    // fail and is refused after the loop.
    std::vector<char> buffer(longest_row + 2);
    std::vector<float> row;
    size_t line_number = 0, first_row_line = 0, samples = 0;
    // Holds line_number by reference, so each message names the line current at the time of the
    // call.
    auto at_line = [&line_number] { return "stdin line " + std::to_string(line_number) + ": "; };
    while (in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        ++line_number;
        std::string line(buffer.data());
        if (line.size() > longest_row) {
            throw UsageError(at_line() + "longer than " + std::to_string(longest_row) + " bytes");
        }
        for (char &c : line) {
            // With commas turned into blanks, "1,2", "1, 2" and "1 2" all give the same two
            // fields.
            if (c == ',') c = ' ';
        }
        std::istringstream fields(line);
        row.clear();
        std::string field;
        while (fields >> field) {
            char *end = nullptr;
            float value = std::strtof(field.c_str(), &end);
            // The whole field has to be used up: for "1.5x" strtof stops at the x, so the field is
            // refused rather than read as 1.5.
            if (end != field.c_str() + field.size()) throw UsageError(at_line() + "'" + field + "' is not a number");
            row.push_back(value);
        }
        // Blank lines add no row, but they have been counted, so line numbers in messages still
        // match the input.
        if (row.empty()) continue;
        // A plug-in without signal inlets has a limit of 0, so any row with a number in it is
        // refused here.
        if (row.size() > max_columns) {
            throw UsageError(at_line() + std::to_string(row.size()) + " columns, but " + name + " has " +
                             std::to_string(max_columns) + " signal inlets");
        }
        if (columns.empty()) {
            first_row_line = line_number;
            columns.resize(row.size());
        }
        if (row.size() != columns.size()) {
            throw UsageError(at_line() + std::to_string(row.size()) + " columns, but line " +
                             std::to_string(first_row_line) + " has " + std::to_string(columns.size()));
        }
        // Counts numbers, not rows, so the limit covers all columns together: 1000 rows of 2
        // columns count as 2000.
        samples += row.size();
        if (samples > most_samples) {
            throw UsageError(at_line() + "more than " + std::to_string(most_samples) + " numbers in all");
        }
        for (size_t k = 0; k < row.size(); ++k) columns[k].push_back(row[k]);
    }
    // getline stops at a full buffer without a line end: the line is longer.
    if (in.fail() && !in.eof()) {
        // The loop body did not run for the line that was too long, so it is counted here.
        ++line_number;
        throw UsageError(at_line() + "longer than " + std::to_string(longest_row) + " bytes");
    }
    return columns;
}

// One row per sample, one column per outlet, each value so that it reads
// back as the same float; written as each vector comes out.
class RowPrinter : public SampleSink {
public:
    void take(size_t, size_t count, const std::vector<const float *> &outlets) override {
        char number[32];
        for (size_t i = 0; i < count; ++i) {
            for (size_t k = 0; k < outlets.size(); ++k) {
                // Nine significant digits are enough to tell any two floats apart: 0.1f comes out
                // as 0.100000001 and reads back as the same float.
                std::snprintf(number, sizeof number, "%s%.9g", k == 0 ? "" : " ", static_cast<double>(outlets[k][i]));
                std::fputs(number, stdout);
            }
            std::fputc('\n', stdout);
        }
        // The error flag of a stream stays set once a write fails, so one check per call covers
        // every row written in it. The exception ends the render early.
        if (std::ferror(stdout)) throw msp::Error("stdout: cannot write");
    }
};

// The order matters. Options that need no plug-in are checked before its code runs. The sends can
// be checked against the object, and the rows against its inlet count, only once the instance
// exists.
static void run_command(const RunOptions &options) {
    check_vector_option(options.vector);
    check_sample_rate_option("--sr", options.sample_rate, false);
    if (options.extra < 0 || static_cast<unsigned long>(options.extra) > most_samples) {
        throw UsageError("--extra " + std::to_string(options.extra) + ": must be from 0 to " +
                         std::to_string(most_samples) + " rows");
    }
    SendSchedule sends(options.sends, false);

    msp::Runtime &runtime = msp::Runtime::get();
    // What the class prints from its main and constructor on is shown.
    runtime.console().set_echo(printable);
    msp::PluginClass &plugin = load_class(options.name);
    std::vector<double> arguments = creation_arguments(plugin, options.arguments);
    // Set before the instance is made, so that the constructor already runs under the chosen rate.
    runtime.set_sample_rate(static_cast<float>(options.sample_rate));
    Instance instance(plugin, arguments);
    msp::Object &object = instance.object;
    sends.check(object);

    // Column k feeds inlet k.
    std::vector<std::vector<float>> channels =
        read_rows(std::cin, static_cast<size_t>(object.signal_inlets()), plugin.name);
    // read_rows gives all columns the same length, so the first one stands for all. Without input
    // this is 0 and only the --extra rows run.
    size_t frames = channels.empty() ? 0 : channels[0].size();
    std::vector<const std::vector<float> *> fed;
    // These are pointers into channels, which therefore must not be changed or destroyed before
    // the render is over.
    for (const std::vector<float> &channel : channels) fed.push_back(&channel);

    // The rows read and the extra ones form one render: 3 rows with --extra 2 make 5 frames.
    RenderPlan plan = signal_plan(static_cast<float>(options.sample_rate), options.vector,
                                  frames + static_cast<size_t>(options.extra), Tail{0.0});
    plan.disabled = options.disable;
    ChannelSource source(fed);
    RowPrinter printer;
    render(object, plan, source, printer, sends, nullptr);
    // The last rows may still sit in the stdio buffer, where a failed write has not shown yet.
    // Flushing brings it out while it can still be reported as a failure.
    if (std::fflush(stdout) != 0) throw msp::Error("stdout: cannot write");
}

void add_run_command(CLI::App &app) {
    CLI::App *run =
        app.add_subcommand("run", "Run a plug-in on rows of numbers from stdin, one column per signal inlet");
    auto options = std::make_shared<RunOptions>();
    run->add_option("CLASS", options->name, "class name or plug-in file")->required();
    // Positional arguments are filled in the order they are added, so CLASS takes the first word
    // and ARG collects those after it.
    run->add_option("ARG", options->arguments, "creation argument");
    run->add_option("--vector", options->vector, "signal vector length")->capture_default_str();
    run->add_option("--sr", options->sample_rate, "sample rate in Hz")->capture_default_str();
    run->add_option("--send", options->sends, "'float|int INLET VALUE', sent in order before processing");
    run->add_flag("--disable", options->disable, "run with the instance disabled");
    run->add_option("--extra", options->extra, "rows of zero input to run after the rows read")->capture_default_str();
    run->footer(
        "Values may be separated by blanks or commas; nan, inf, -inf and -0 are read as such.\n"
        "Inlets without a column are unconnected. Output: one row per sample, one column per outlet.");
    // The callback's copy of the shared pointer keeps the options alive after this function
    // returns. Reading stdin and printing the rows happen in the child too.
    run->callback([options] {
        run_command_in_child(
            options->name, "run", [&] { run_command(*options); }, remove_uncommitted_temporaries);
    });
}

}  // namespace msphost

int main(int argc, char **argv) {
    CLI::App app("msphost: load, run and measure signal plug-ins on the stand-in host", "msphost");
    app.set_version_flag("--version", "msphost " MSP_VERSION);
    // Exactly one subcommand has to be given; without one the parse fails and ends as a usage
    // error.
    app.require_subcommand(1);
    msphost::add_list_command(app);
    msphost::add_info_command(app);
    msphost::add_run_command(app);
    msphost::add_render_command(app);
    msphost::add_ir_command(app);
    msphost::add_synth_command(app);
    msphost::add_validate_command(app);
    return msphost::run_reporting_failures([&] {
        try {
            // The callbacks run inside this call. What they throw is not a ParseError, so it
            // passes the handler below and reaches run_reporting_failures.
            app.parse(argc, argv);
        } catch (const CLI::ParseError &failure) {
            // CLI11's lines quote the arguments: they go out escaped too.
            std::ostringstream out, err;
            // CLI11 also throws for --help and --version. For those exit returns 0 and puts the
            // text in out, whereas real errors give a nonzero code and text in err.
            int code = app.exit(failure, out, err);
            std::fputs(out.str().c_str(), stdout);
            std::istringstream lines(err.str());
            // Escaped one line at a time, so that the breaks between the lines of a message stay
            // as they are.
            for (std::string line; std::getline(lines, line);) {
                std::fprintf(stderr, "%s\n", msphost::printable(line).c_str());
            }
            // CLI11 has a different code for each kind of parse error; all the nonzero ones become
            // the single usage status.
            throw msphost::ExitStatus{code == 0 ? msphost::EXIT_OK : msphost::EXIT_USAGE};
        }
    });
}
