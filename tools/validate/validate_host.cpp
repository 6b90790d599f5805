// SPDX-License-Identifier: GPL-3.0-or-later
// The host-side checks of `msphost validate`: number messages, assist,
// create/free cycles and refused allocations.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "reverb/console_lines.h"
#include "tools/validate/validate.h"

namespace msphost::validate {

namespace {

// One number to send to an object. is_int says which of value and int_value counts; the other
// keeps its zero.
struct Message {
    bool is_int = false;
    int32_t inlet = 0;
    double value = 0.0;
    int32_t int_value = 0;
};

// Words a message for failure texts. 17 significant digits are enough to tell any two doubles
// apart, so the number printed can be sent again exactly.
std::string describe(const Message &m) {
    char text[96];
    if (m.is_int) {
        std::snprintf(text, sizeof text, "int %ld at inlet %d", static_cast<long>(m.int_value), m.inlet);
    } else {
        std::snprintf(text, sizeof text, "float %s%.17g at inlet %d",
                      std::signbit(m.value) && m.value == 0.0 ? "-" : "", m.value, m.inlet);
    }
    return text;
}

// Draws an int with chance 0.4, else a float. In 7 of 10 draws the number comes from a table of
// edge values, in the rest from a plain range, so about 28% of messages are edge ints (0.4 * 0.7).
Message random_message(Random &random, int inlets) {
    const double inf = std::numeric_limits<double>::infinity();
    const double floats[] = {0.0,          -0.0,         -1.0,         -3.0,          0.25,    1.0,
                             500.0,        1e6,          1e300,        -1e300,        DBL_MAX, FLT_MAX,
                             FLT_TRUE_MIN, DBL_TRUE_MIN, std::nan(""), -std::nan(""), inf,     -inf};
    const int32_t ints[] = {0, -1, 1, 500, INT32_MIN, INT32_MAX, INT32_MIN + 1};
    Message m;
    m.is_int = random.chance(0.4);
    // An object without signal inlets still gets messages, at inlet 0: the max keeps the bound at
    // 1 or more.
    m.inlet = static_cast<int32_t>(random.below(static_cast<size_t>(std::max(inlets, 1))));
    if (m.is_int) {
        m.int_value = random.chance(0.3) ? static_cast<int32_t>(random.uniform(-1000.0, 10000.0))
                                         : ints[random.below(sizeof ints / sizeof ints[0])];
    } else {
        m.value = random.chance(0.3) ? random.uniform(-2000.0, 10000.0)
                                     : floats[random.below(sizeof floats / sizeof floats[0])];
    }
    return m;
}

// What a message must do by the class's rules.
struct Outcome {
    bool refused_by_host = false;  // no number handler: "no method for ..."
    bool accepted = false;         // the state may change as the message says
    std::vector<msp::ConsoleLine> lines;
};

// Works out from the rules alone what a message should do, for check_messages to hold against what
// happened. The tests run in order: handler, then inlet, then value. A float 0.25 at inlet 1 is
// accepted with no line, an int 500 at inlet 0 is not accepted and prints an error.
Outcome expected_outcome(const ClassRules &rules, const msp::PluginClass &plugin, const Message &m) {
    Outcome outcome;
    if (!rules.numbers) {
        // A class whose rules bind no number handler; one that validate
        // does not know may have one, and then anything goes but a crash.
        outcome.refused_by_host = rules.known || (m.is_int ? plugin.int_handler : plugin.float_handler) == nullptr;
        // Accepted here means that the twin in check_messages gets the message too, so both
        // instances stay in step even though the rules say nothing about it.
        outcome.accepted = !outcome.refused_by_host;
        return outcome;
    }
    const char *name = rules.name.c_str();
    // The inlet is judged before the value: an int -1 at inlet 0 earns the inlet line alone, not
    // the decay line as well. An int at the wrong inlet is an error, a float only a post.
    if (m.inlet != 1) {
        outcome.lines.push_back(
            m.is_int ? msp::ConsoleLine{msp::Channel::Error, msp::console_text(PLATETANK_INT_AT_LEFT_INLET, name)}
                     : msp::ConsoleLine{msp::Channel::Post, msp::console_text(PLATETANK_FLOAT_AT_LEFT_INLET, name)});
    } else if (m.is_int ? m.int_value <= 0 : !(m.value > 0.0)) {
        // The float test is a negated "greater than", so NaN ends up here along with 0, -0 and the
        // negatives. Infinity and the smallest subnormal pass as positive.
        outcome.lines.push_back({msp::Channel::Error, msp::console_text(PLATETANK_DECAY_NOT_POSITIVE, name)});
    } else {
        outcome.accepted = true;
    }
    return outcome;
}

// Sends the message; the host's refusal, if any, comes back as text.
std::string send(msp::Object &object, const Message &m) {
    msp::Runtime &runtime = msp::Runtime::get();
    try {
        if (m.is_int) {
            runtime.send_int(object, m.inlet, m.int_value);
        } else {
            runtime.send_float(object, m.inlet, m.value);
        }
    } catch (const msp::Error &refusal) {
        // The caller tells a refusal from a message taken by whether this text is empty, so
        // success has to return "".
        return refusal.what();
    }
    return "";
}

// Joins console lines for a failure text, each with its channel: error "a", post "b".
std::string quoted(const std::vector<msp::ConsoleLine> &lines) {
    if (lines.empty()) return "no line";
    std::string text;
    for (const msp::ConsoleLine &line : lines) {
        text += (text.empty() ? "" : ", ") + std::string(line.channel == msp::Channel::Error ? "error " : "post ") +
                "\"" + line.text + "\"";
    }
    return text;
}

}  // namespace

// Sends random messages to one instance and passes on to a twin only those that the rules accept.
// Both run on the same inputs, so a rejected message that still changed something shows up as a
// difference in output, perhaps several vectors later.
void check_messages(const Context &context, Check &check) {
    const ClassRules &rules = context.rules;
    const Variant &variant = rules.variants.front();
    msp::Runtime &runtime = msp::Runtime::get();
    Random random(context.seed * 7919u + 19);
    Rig subject(check.create(context.plugin));
    Rig twin(check.create(context.plugin));
    int inlets = subject.object().signal_inlets();
    int length = 64;
    subject.dsp(length, 44100.0f, variant.inlets);
    twin.dsp(length, 44100.0f, variant.inlets);
    int sent = 0, refused = 0, lines = 0;
    bool unknown_handler = false;
    // Names the latest message for the failure text, since a difference is found only when a
    // vector runs after it.
    std::string last = "no message yet";
    const int vectors = 400 * context.repeat;
    for (int n = 0; n < vectors; ++n) {
        // A loop rather than an if, so several messages can fall before the same vector. At 0.25
        // that makes a third of a message per vector on average, around 133 for 400 vectors.
        while (random.chance(0.25)) {
            Message m = random_message(random, inlets);
            Outcome expected = expected_outcome(rules, context.plugin, m);
            std::string what = describe(m) + " before vector " + std::to_string(n);
            // Emptied before the send, so the lines read back afterwards are this message's own.
            runtime.console().clear();
            std::string refusal = send(subject.object(), m);
            std::vector<msp::ConsoleLine> printed = runtime.console().lines();
            ++sent;
            lines += static_cast<int>(printed.size());
            // Fails both ways: a message taken that should be refused, and one refused that should
            // be taken.
            if (expected.refused_by_host != !refusal.empty()) {
                check.fail(what + ": " +
                           (refusal.empty() ? "taken, but its rules bind no number handler"
                                            : "refused by the host (" + refusal + ")"));
                return;
            }
            if (!refusal.empty()) ++refused;
            // A class with unknown rules has no expected lines to compare, so its console output
            // is let through. For a message the host refuses, the expected list is empty and any
            // line printed is a failure.
            if (!rules.known && !expected.refused_by_host) {
                unknown_handler = true;
            } else if (!(printed == expected.lines)) {
                check.fail(what + ": printed " + quoted(printed) + " instead of " + quoted(expected.lines));
                return;
            }
            if (expected.accepted) send(twin.object(), m);
            // Drops what the twin printed; only the subject's lines are judged.
            runtime.console().clear();
            last = what;
        }
        // Both rigs must change length together, or their vectors could not be compared. The new
        // length may be 0, and then the comparison below has no samples to look at.
        if (random.chance(0.03)) {
            length = fixed_lengths[random.below(fixed_lengths.size())];
            subject.dsp(length, 44100.0f, variant.inlets);
            twin.dsp(length, 44100.0f, variant.inlets);
        }
        std::string where = "vector " + std::to_string(n) + " of " + std::to_string(length) + " samples: ";
        // Random input is drawn once and copied. Feeding each rig from the generator would give
        // them different signals.
        feed(subject, variant.inlets, random);
        copy_inputs(subject, twin);
        try {
            subject.run();
            twin.run();
        } catch (const msp::Error &failure) {
            // Thrown on with the vector named, not recorded through check.fail, so it ends the
            // check at once.
            throw msp::Error(where + failure.what());
        }
        for (int k = 0; k < subject.object().outlets(); ++k) {
            std::string difference = first_difference(subject.out(k), twin.out(k), static_cast<size_t>(length),
                                                      where + "outlet " + std::to_string(k));
            if (!difference.empty()) {
                check.fail("after " + last + ", the state changed beyond its rules: " + difference +
                           " (an instance sent only the messages its rules accept)");
                return;
            }
        }
    }
    if (unknown_handler) {
        check.warn("the rules of " + rules.name + " are unknown: its number handlers were checked only for crashes");
    }
    check.detail(std::to_string(sent) +
                 " floats and ints (0, -0, negative, NaN, +-inf, huge, INT32_MIN, INT32_MAX) at "
                 "random times and inlets: " +
                 std::to_string(refused) + " refused by the host for want of a handler, " + std::to_string(lines) +
                 " console lines all as its rules say, state changed only as they allow");
}

// Asks for the assist text of every selector and index around the valid range, into a buffer
// filled beforehand, and then looks at which bytes changed. With 2 inlets, selector 1 is tried at
// indexes -1 to 3: texts are due at 0 and 1, and nothing may be written for the other three.
void check_assist(const Context &context, Check &check) {
    msp::Object &object = check.create(context.plugin);
    msp::Runtime &runtime = msp::Runtime::get();
    int inlets = object.signal_inlets(), outlets = object.outlets();
    int texts = 0, empty_pairs = 0;
    for (int32_t selector = -1; selector <= 3; ++selector) {
        // Selectors that have no texts are tried over the larger of the two counts, so that they
        // see every index valid for a real selector.
        int count = selector == 1 ? inlets : selector == 2 ? outlets : std::max(inlets, outlets);
        for (int32_t index = -1; index <= count + 1; ++index) {
            bool has_text = (selector == 1 || selector == 2) && index >= 0 && index < count;
            std::string pair = "selector " + std::to_string(selector) + ", index " + std::to_string(index);
            (has_text ? texts : empty_pairs) += 1;
            // Two fillings, so that a byte written equal to one is seen with the other.
            for (unsigned char fill : {0xa5, 0x5a}) {
                char buffer[512];
                std::memset(buffer, fill, sizeof buffer);
                runtime.assist(object, selector, index, buffer);
                size_t written = 0;
                for (char c : buffer) written += static_cast<unsigned char>(c) != fill;
                // Neither filling is 0, so a zero byte found here was written by the call. A null
                // pointer means that no end mark was written.
                const char *end = static_cast<const char *>(std::memchr(buffer, 0, sizeof buffer));
                // For a pair without a text the buffer must come back as it was; not even an end
                // mark is allowed.
                if (!has_text) {
                    if (written > 0) {
                        check.fail(pair + " (no text there): wrote " + std::to_string(written) +
                                   " bytes into the buffer");
                        return;
                    }
                    continue;
                }
                if (end == nullptr) {
                    check.fail(pair + ": wrote no text with an end mark (" + std::to_string(written) +
                               " bytes changed)");
                    return;
                }
                std::string text(buffer, static_cast<size_t>(end - buffer));
                // Everything after the first zero must still hold the filling, which catches a
                // routine that pads or copies a fixed size.
                size_t past = 0;
                for (const char *c = end + 1; c < buffer + sizeof buffer; ++c)
                    past += static_cast<unsigned char>(*c) != fill;
                if (past > 0) {
                    check.fail(pair + ": wrote " + std::to_string(past) + " bytes past the end mark of \"" + text +
                               "\"");
                    return;
                }
                // rfind with position 0 can match only at the start, so this is a prefix test. The
                // wording is required just of classes whose rules are known.
                if (context.rules.known && text.rfind("(signal) ", 0) != 0 && text.rfind("(signal/float) ", 0) != 0) {
                    check.fail(pair + ": \"" + text + "\" does not start with \"(signal) \" or \"(signal/float) \"");
                    return;
                }
            }
        }
    }
    check.detail("selectors -1 to 3, indexes -1 to count+1: " + std::to_string(texts) +
                 " texts, each with its end mark and nothing past it; nothing written for the other " +
                 std::to_string(empty_pairs) + " pairs");
}

// Makes, runs and frees one instance per cycle and compares the allocator's live blocks with those
// present at the start. Blocks are told apart by address.
void check_lifecycle(const Context &context, Check &check) {
    msp::Runtime &runtime = msp::Runtime::get();
    msp::Allocator &allocator = runtime.allocator();
    const Variant &variant = context.rules.variants.front();
    Random random(context.seed * 104729u + 23);
    // Blocks that were live before the first cycle belong to others and must not count as leaks.
    std::set<void *> before;
    for (const auto &block : allocator.live()) before.insert(block.first);
    const int cycles = 8 * context.repeat;
    size_t blocks = 0, bytes = 0;
    for (int c = 0; c < cycles; ++c) {
        std::string where = "cycle " + std::to_string(c + 1) + ": ";
        {
            Instance instance(context.plugin);
            // Taken right after construction, before dsp or a vector runs, so it is the
            // constructor's own use. Each cycle overwrites it, and the closing detail reports the
            // last one.
            blocks = allocator.live_blocks() - before.size();
            bytes = 0;
            for (const auto &block : allocator.live()) {
                if (before.count(block.first) == 0) bytes += static_cast<size_t>(block.second);
            }
            // Declared after the instance and so destroyed before it, while the object it drives
            // still exists.
            Rig rig(instance.object);
            float rate = sample_rates[random.below(sample_rates.size())];
            rig.dsp(64, rate, variant.inlets);
            for (int n = 0; n < 4; ++n) {
                feed(rig, variant.inlets, random);
                rig.run();
            }
        }
        // The instance is gone by now, so a block not in the first set was left by this cycle. The
        // sizes are listed to help find which allocation it was.
        std::string leaked;
        size_t leaked_blocks = 0;
        for (const auto &block : allocator.live()) {
            if (before.count(block.first) != 0) continue;
            ++leaked_blocks;
            leaked += (leaked.empty() ? "" : ", ") + std::to_string(block.second);
        }
        if (leaked_blocks > 0) {
            check.fail(where + "the destructor left " + std::to_string(leaked_blocks) + " block(s) unreturned (" +
                       leaked + " bytes)");
        }
        for (const std::string &problem : runtime.problems()) check.fail(where + problem);
        // The list lives in the runtime and would otherwise be reported again under the next
        // cycle.
        runtime.problems().clear();
        // Stops at the first bad cycle: its leaked blocks are not in the first set and would be
        // counted against each later cycle too.
        if (check.failed()) return;
    }
    check.detail(std::to_string(cycles) + " instances made, run and freed: every block returned with its size (" +
                 std::to_string(blocks) + " per instance, " + std::to_string(bytes) + " bytes)");
}

// Counts the requests of one undisturbed construction, then constructs again once per request with
// that one refused. A constructor making 3 requests is tried 3 times, so each of its failure paths
// is taken.
void check_allocation_failures(const Context &context, Check &check) {
    msp::Runtime &runtime = msp::Runtime::get();
    msp::Allocator &allocator = runtime.allocator();
    size_t live = allocator.live_blocks();
    uint64_t start = allocator.requests();
    { Instance probe(context.plugin); }
    // A difference of the running counter, since earlier instances have raised it already. The
    // probe is destroyed by this point.
    uint64_t requests = allocator.requests() - start;
    // Problems noted for the probe must not be blamed on the first refused allocation.
    runtime.problems().clear();
    for (uint64_t nth = 1; nth <= requests; ++nth) {
        std::string where = "allocation " + std::to_string(nth) + " of " + std::to_string(requests) + " refused: ";
        allocator.fail_request(nth);
        try {
            Instance instance(context.plugin);
            // Reached only if the constructor did not throw. The instance is freed at the end of
            // the block, before live blocks are counted.
            check.fail(where + "the constructor still made an instance");
        } catch (const msp::Error &failure) {
            // Only the error that says the object could not be created is the right outcome;
            // another error text is passed on as the failure.
            if (std::string(failure.what()).find("could not create") == std::string::npos)
                check.fail(where + failure.what());
        }
        // Reset however the construction ended, so that no refusal is left pending for the
        // allocations that follow.
        allocator.fail_request(0);
        if (allocator.live_blocks() != live) {
            check.fail(where + std::to_string(allocator.live_blocks() - live) + " block(s) not returned");
        }
        for (const std::string &problem : runtime.problems()) check.fail(where + problem);
        runtime.problems().clear();
        if (check.failed()) return;
    }
    check.detail("each allocation of a construction (" + std::to_string(requests) +
                 ") refused in turn: \"could not create\", nothing left behind");
}

}  // namespace msphost::validate
