// msphost validate: every check a strict host makes before it lets a
// plug-in near a live set, one line per check and a closing count.
//
// Each check runs in a child process of its own, so that a plug-in that
// crashes, or that a sanitizer stops, fails that check and the others
// still run.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "class_list.h"
#include "reference/reference.h"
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
        {"unconnected", Feed::Unconnected},
        {"noise", Feed::Noise},
        {"loud", Feed::Loud},
        {"mixed", Feed::Mixed},
        {"frame_index", Feed::FrameIndex},
        {"level", Feed::Level},
        {"phase", Feed::Phase},
        {"decay_ms", Feed::DecayMs},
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

bool always(const ClassRules &) { return true; }
bool decaying(const ClassRules &rules) { return rules.decays; }
bool finite(const ClassRules &rules) { return rules.finite_output; }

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
void send_line(int fd, char kind, const std::string &text) {
    std::string line = std::string(1, kind) + text;
    for (char &c : line) {
        if (c == '\n') c = ' ';
    }
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        ssize_t written = write(fd, line.data() + done, line.size() - done);
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

void run_in_child(const Context &context, const CheckEntry &entry, int fd) {
    msp::Runtime &runtime = msp::Runtime::get();
    runtime.console().set_echo(false);
    runtime.problems().clear();
    Check check(entry.name);
    try {
        entry.run(context, check);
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
    for (const std::string &failure : check.failures()) send_line(fd, 'F', failure);
    for (const std::string &warning : check.warnings()) send_line(fd, 'W', warning);
    send_line(fd, 'D', check.detail());
}

Check run_isolated(const Context &context, const CheckEntry &entry) {
    Check check(entry.name);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw msp::Error("validate: cannot make a pipe");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw msp::Error("validate: cannot fork");
    if (child == 0) {
        close(pipe_ends[0]);
        run_in_child(context, entry, pipe_ends[1]);
        close(pipe_ends[1]);
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);

    size_t start = 0;
    while (start < received.size()) {
        size_t end = received.find('\n', start);
        std::string line = received.substr(start, end - start);
        start = end == std::string::npos ? received.size() : end + 1;
        if (line.empty()) continue;
        std::string text = line.substr(1);
        if (line[0] == 'F') check.fail(text);
        if (line[0] == 'W') check.warn(text);
        if (line[0] == 'D') check.detail(text);
    }
    if (WIFSIGNALED(status)) {
        check.fail("crashed: signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
    } else if (WEXITSTATUS(status) != 0) {
        check.fail("stopped with exit code " + std::to_string(WEXITSTATUS(status)) + " (a sanitizer report?)");
    }
    return check;
}

struct ValidateOptions {
    std::string name;
    uint64_t seed = 1;
    int repeat = 1;
    bool strict = false;
};

void validate_command(const ValidateOptions &options) {
    if (options.repeat < 1 || options.repeat > 1000) throw UsageError("--repeat: must be from 1 to 1000");
    msp::PluginClass &plugin = load_class(options.name);
    std::printf("validate %s: seed %llu, repeat %d%s\n", plugin.name.c_str(),
                static_cast<unsigned long long>(options.seed), options.repeat, options.strict ? ", strict" : "");
    // One instance tells the inlet and outlet counts the rules need; every
    // other check needs one too.
    try {
        Instance probe(plugin);
    } catch (const msp::Error &failure) {
        std::printf("FAIL  create: %s\n0 passed, 1 failed\n", failure.what());
        std::fflush(stdout);
        throw;
    }
    // What a leaky plug-in left is for the create/free check to report; the
    // host takes it back, so that the validator itself leaks nothing.
    msp::Allocator &allocator = msp::Runtime::get().allocator();
    std::string ignored;
    while (!allocator.live().empty()) {
        auto block = allocator.live().begin();
        allocator.release(block->first, block->second, ignored);
    }
    Context context{plugin, rules_for(plugin.name, plugin.signal_inlets), options.seed, options.repeat,
                    msp::reference::perform_routine(plugin.name)};
    std::fflush(stdout);

    int passed = 0, failed = 0;
    for (const CheckEntry &entry : checks) {
        if (!entry.applies(context.rules)) continue;
        Check check = run_isolated(context, entry);
        bool fails = check.failed() || (options.strict && !check.warnings().empty());
        for (const std::string &failure : check.failures()) std::printf("FAIL  %s: %s\n", check.name().c_str(), failure.c_str());
        for (const std::string &warning : check.warnings()) {
            std::printf("%s  %s: %s\n", options.strict ? "FAIL" : "warn", check.name().c_str(), warning.c_str());
        }
        if (!fails) std::printf("pass  %s: %s\n", check.name().c_str(), check.detail().c_str());
        (fails ? failed : passed) += 1;
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    if (failed > 0) throw msp::Error(plugin.name + ": " + std::to_string(failed) + " check(s) failed");
}

}  // namespace

}  // namespace validate

void add_validate_command(CLI::App &app) {
    CLI::App *command = app.add_subcommand("validate", "Run every check a strict host makes on a plug-in");
    auto options = std::make_shared<validate::ValidateOptions>();
    command->add_option("CLASS", options->name, "class name or plug-in file")->required();
    command->add_option("--seed", options->seed, "seed of the random lengths, inputs and message times")
        ->capture_default_str();
    command->add_option("--repeat", options->repeat, "rounds of the random parts of each check")
        ->capture_default_str();
    command->add_flag("--strict", options->strict,
                      "count warnings (parts that could not be checked for this class) as failures");
    command->footer(
        "One line per check: pass, FAIL (what the plug-in did wrong) or warn (what could not be\n"
        "checked, e.g. the rules of a class validate does not know); then 'N passed, N failed'.\n"
        "Exit code 1 when any check failed.");
    command->callback([options] { validate::validate_command(*options); });
}

}  // namespace msphost
