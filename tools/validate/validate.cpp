// SPDX-License-Identifier: GPL-3.0-or-later
// msphost validate: every check a strict host makes before it lets a
// plug-in near a live set, one line per check and a closing count.
//
// The plug-in's code runs only in child processes: its main, its first
// instance and each check in a child of its own, under a time limit, so
// that a plug-in that crashes, exits, hangs or that a sanitizer stops fails
// that step and the others still run.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "class_list.h"
#include "reference/reference.h"
#include "tools/core/isolate.h"
#include "tools/core/lookup.h"
#include "tools/validate/command.h"
#include "tools/validate/validate.h"

namespace msphost {

namespace validate {

namespace {

// The feeds of classes.txt's runs by the names it gives them.
Feed feed_named(const char *name) {
    static const struct {
        const char *name;
        Feed feed;
    } FEEDS[] = {
        {"unconnected", Feed::Unconnected}, {"noise", Feed::Noise}, {"loud", Feed::Loud},   {"mixed", Feed::Mixed},
        {"frame_index", Feed::FrameIndex},  {"level", Feed::Level}, {"phase", Feed::Phase}, {"decay_ms", Feed::DecayMs},
    };
    for (const auto &entry : FEEDS) {
        if (strcmp(entry.name, name) == 0) return entry.feed;
    }
    throw msp::Error(std::string("validate: classes.txt names a feed it does not know: ") + name);
}

}  // namespace

ClassRules rules_for(const std::string &name, int signal_inlets) {
    ClassRules rules;
    rules.name = name;
    const msp::class_list::ClassFacts *facts = msp::class_list::find(name.c_str());
    if (facts == nullptr) {
        rules.variants = {{"noise", std::vector<Feed>(static_cast<size_t>(signal_inlets), Feed::Noise)}};
        return rules;
    }
    rules.known = true;
    for (int r = 0; r < facts->runs; ++r) {
        Variant variant{facts->run[r].label, {}};
        for (int k = 0; k < facts->inlets; ++k) variant.inlets.push_back(feed_named(facts->run[r].feeds[k]));
        rules.variants.push_back(variant);
    }
    rules.perform_arguments = facts->perform_arguments;
    rules.routine_needs_outlet = facts->rules.needs_outlet;
    rules.finite_output = facts->rules.finite;
    rules.reads_disabled = facts->rules.disabled;
    rules.alias_safe = facts->rules.alias_safe;
    rules.numbers = facts->rules.numbers;
    rules.decays = facts->rules.decays;
    return rules;
}

msp::Object &Check::create(msp::PluginClass &plugin, const std::vector<double> &arguments) {
    instances_.push_back(std::make_unique<Instance>(plugin, arguments));
    return instances_.back()->object;
}

namespace {

using CheckFunction = void (*)(const Context &, Check &);

struct CheckEntry {
    const char *name;
    CheckFunction run;
    bool (*applies)(const ClassRules &);
};

bool always(const ClassRules &) {
    return true;
}
bool decaying(const ClassRules &rules) {
    return rules.decays;
}
bool finite(const ClassRules &rules) {
    return rules.finite_output;
}

const CheckEntry checks[] = {
    {"dsp", check_dsp, always},
    {"vector lengths and sample rates", check_lengths_and_rates, always},
    {"same output whatever the vector length", check_same_output, always},
    {"messages", check_messages, always},
    {"assist", check_assist, always},
    {"create/free cycles", check_lifecycle, always},
    {"allocation failures", check_allocation_failures, always},
    {"aliasing", check_aliasing, always},
    {"disabled", check_disabled, always},
    {"silence tail", check_silence_tail, decaying},
    {"non-finite input", check_bad_input, finite},
    {"overflow", check_overflow, finite},
};

// The result lines travel from the child as "F text", "W text" or "D text".
void add_line(std::string &report, char kind, const std::string &text) {
    std::string line = std::string(1, kind) + text;
    for (char &c : line) {
        if (c == '\n') c = ' ';
    }
    report += line + '\n';
}

// The time limit of each child, per round of --repeat: the slowest check
// of a good class (the silence tail, 61 s of audio) takes 2.5 s under the
// sanitizers at one round and 0.13 s in the release build, so this leaves
// room for a loaded machine many times over.
constexpr double TIMEOUT_PER_ROUND = 30.0;
constexpr double MAX_TIMEOUT = 86400.0;

struct ValidateOptions {
    std::string name;
    uint64_t seed = 1;
    int repeat = 1;
    bool strict = false;
    double timeout = 0.0;        // seconds a child may take
    bool timeout_given = false;  // otherwise TIMEOUT_PER_ROUND per round
};

// What the children need to load the class themselves: the parent never
// runs the plug-in's code.
struct Subject {
    std::string path;
    std::string name;
    int signal_inlets = 0;
};

// In the child: `body` fills the check, whose lines go back as the report.
std::string check_in_child(const std::string &name, const std::function<void(Check &)> &body) {
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.console().set_echo(nullptr);
    Check check(name);
    try {
        body(check);
    } catch (const msp::Error &failure) {
        check.fail(failure.what());
    }
    // Caught while the instances still lived; the destructors' own doings
    // are the create/free check's.
    std::set<std::string> seen;
    for (const std::string &problem : runtime.problems()) {
        if (seen.insert(problem).second) check.fail("the host caught: " + problem);
    }
    check.destroy_instances();
    std::string report;
    for (const std::string &failure : check.failures()) add_line(report, 'F', failure);
    for (const std::string &warning : check.warnings()) add_line(report, 'W', warning);
    add_line(report, 'D', check.detail());
    return report;
}

// Runs `body` in a child under the time limit. A child that ends without
// its whole report fails the check by how it ended (`prefix` before it); a
// sanitizer that stops the plug-in ends it with status 1. What the child
// wrote to its standard output and error is kept apart and shown, and a
// child that completed but wrote anything there fails.
Check run_isolated(const ValidateOptions &options, const std::string &name, const std::string &prefix,
                   const std::function<void(Check &)> &body) {
    Check check(name);
    ChildEnd end = run_in_child([&] { return check_in_child(name, body); }, options.timeout, true);
    size_t start = 0;
    const std::string &received = end.report;
    while (start < received.size()) {
        size_t stop = received.find('\n', start);
        std::string line = received.substr(start, stop - start);
        start = stop == std::string::npos ? received.size() : stop + 1;
        if (line.empty()) continue;
        std::string text = line.substr(1);
        if (line[0] == 'F') check.fail(text);
        if (line[0] == 'W') check.warn(text);
        if (line[0] == 'D') check.detail(text);
    }
    if (!end.completed) check.fail(prefix + "the child process " + end.how);
    if (end.completed && end.output_bytes > 0) {
        check.fail(prefix + "the plug-in wrote " + std::to_string(end.output_bytes) +
                   " bytes to standard output and error, past the host's console");
    }
    check.show_output(end.output, end.output_bytes);
    return check;
}

// Prints the check's lines: each failure, each warning (a failure with
// --strict), what the plug-in wrote (escaped, at most what was kept), or
// the pass line. Whether it failed.
bool print_check(const ValidateOptions &options, const Check &check) {
    bool fails = check.failed() || (options.strict && !check.warnings().empty());
    for (const std::string &failure : check.failures())
        std::printf("FAIL  %s: %s\n", check.name().c_str(), printable(failure).c_str());
    for (const std::string &warning : check.warnings()) {
        std::printf("%s  %s: %s\n", options.strict ? "FAIL" : "warn", check.name().c_str(), printable(warning).c_str());
    }
    const std::string &output = check.output();
    for (size_t at = 0; at < output.size();) {
        size_t stop = std::min(output.find('\n', at), output.size());
        std::printf("      | %s\n", printable(output.substr(at, stop - at)).c_str());
        at = stop + 1;
    }
    if (check.output_bytes() > output.size()) {
        std::printf("      | ... (%zu bytes in all)\n", check.output_bytes());
    }
    if (!fails) std::printf("pass  %s: %s\n", check.name().c_str(), printable(check.detail()).c_str());
    std::fflush(stdout);
    return fails;
}

// Runs `step` (loading the class, or making an instance) in a child, as a
// check; gives its detail. A step that fails ends validation with its lines
// and the closing count.
std::string run_step(const ValidateOptions &options, const std::string &heading, const std::string &name,
                     const char *step_name, const std::function<void(Check &)> &step) {
    Check check = run_isolated(options, step_name, name + ": ", step);
    if (!check.failed()) return check.detail();
    std::printf("%s", heading.c_str());
    print_check(options, check);
    std::printf("0 passed, 1 failed\n");
    std::fflush(stdout);
    throw msp::Error(check.failures().front());
}

std::string header(const ValidateOptions &options, const std::string &name) {
    return "validate " + printable(name) + ": seed " + std::to_string(options.seed) + ", repeat " +
           std::to_string(options.repeat) + (options.strict ? ", strict" : "") + "\n";
}

void validate_command(ValidateOptions options) {
    if (options.repeat < 1 || options.repeat > 1000) throw UsageError("--repeat: must be from 1 to 1000");
    if (!options.timeout_given) options.timeout = TIMEOUT_PER_ROUND * options.repeat;
    if (!(options.timeout > 0.0 && options.timeout <= MAX_TIMEOUT)) {
        throw UsageError("--timeout: must be a number of seconds greater than 0 and at most " +
                         std::to_string(static_cast<int>(MAX_TIMEOUT)));
    }
    Subject subject;
    subject.path = find_plugin(options.name);
    // Its main, then one instance, which tells the inlet count the rules
    // need: each in a child, as every check is.
    subject.name = run_step(options, header(options, options.name), options.name, "main",
                            [&](Check &check) { check.detail(msp::Runtime::get().load(subject.path).name); });
    std::printf("%s", header(options, subject.name).c_str());
    std::string inlets = run_step(options, "", subject.name, "create", [&](Check &check) {
        msp::Runtime &runtime = msp::Runtime::get();
        msp::PluginClass &plugin = runtime.load(subject.path);
        // What main did is the main step's.
        runtime.problems().clear();
        std::vector<std::string> constructed;
        {
            Instance probe(plugin);
            check.detail(std::to_string(probe.object.signal_inlets()));
            constructed = runtime.problems();
        }
        // What its destructor does is the create/free check's.
        runtime.problems() = constructed;
    });
    subject.signal_inlets = std::stoi(inlets);
    ClassRules rules = rules_for(subject.name, subject.signal_inlets);
    std::fflush(stdout);

    int passed = 0, failed = 0;
    for (const CheckEntry &entry : checks) {
        if (!entry.applies(rules)) continue;
        Check check = run_isolated(options, entry.name, "", [&](Check &check) {
            msp::Runtime &runtime = msp::Runtime::get();
            msp::PluginClass &plugin = runtime.load(subject.path);
            runtime.problems().clear();
            Context context{plugin, rules_for(subject.name, subject.signal_inlets), options.seed, options.repeat,
                            msp::reference::perform_routine(subject.name)};
            entry.run(context, check);
        });
        bool fails = print_check(options, check);
        (fails ? failed : passed) += 1;
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    if (failed > 0) throw msp::Error(subject.name + ": " + std::to_string(failed) + " check(s) failed");
}

}  // namespace

}  // namespace validate

void add_validate_command(CLI::App &app) {
    CLI::App *command = app.add_subcommand("validate", "Run every check a strict host makes on a plug-in");
    auto options = std::make_shared<validate::ValidateOptions>();
    command->add_option("CLASS", options->name, "class name or plug-in file")->required();
    // Checked as written: a number type would take -1 as 2^64 - 1 and
    // wrap what lies past 2^64.
    const CLI::Validator unsigned_64(
        [](std::string &text) -> std::string {
            errno = 0;
            char *end = nullptr;
            std::strtoull(text.c_str(), &end, 10);
            bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            return digits && errno == 0 ? "" : text + " is not a whole number from 0 to 18446744073709551615";
        },
        "0..2^64-1");
    command->add_option("--seed", options->seed, "seed of the random lengths, inputs and message times")
        ->capture_default_str()
        ->check(unsigned_64);
    command->add_option("--repeat", options->repeat, "rounds of the random parts of each check")->capture_default_str();
    CLI::Option *timeout = command->add_option(
        "--timeout", options->timeout,
        "seconds each check (and loading, and the first instance) may take before it is killed (default 30 per "
        "round of --repeat)");
    command->add_flag("--strict", options->strict,
                      "count warnings (parts that could not be checked for this class) as failures");
    command->footer(
        "One line per check: pass, FAIL (what the plug-in did wrong) or warn (what could not be\n"
        "checked, e.g. the rules of a class validate does not know); then 'N passed, N failed'.\n"
        "Each check runs in a child process; one that crashes, exits or outlives --timeout fails.\n"
        "Exit code 1 when any check failed.");
    command->callback([options, timeout] {
        options->timeout_given = timeout->count() > 0;
        validate::validate_command(*options);
    });
}

}  // namespace msphost
