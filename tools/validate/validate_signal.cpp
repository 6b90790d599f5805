// SPDX-License-Identifier: GPL-3.0-or-later
// The signal checks of `msphost validate`: what dsp adds, every vector
// length and sample rate, splitting a stream differently, aliasing, the
// disabled flag, the reverb's silence tail and its non-finite input.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/validate/validate.h"

namespace msphost::validate {

namespace {

// The start of a failure text, such as "at 64 samples, 44100 Hz: ". It ends in a colon and a space
// because callers append the error directly.
std::string at(int length, float rate) {
    char text[64];
    std::snprintf(text, sizeof text, "at %d samples, %.0f Hz: ", length, static_cast<double>(rate));
    return text;
}

// Runs the rig, putting `where` before what went wrong.
void run_at(Rig &rig, const std::string &where) {
    try {
        rig.run();
    } catch (const msp::Error &failure) {
        // What Rig::run reports knows nothing of length, rate or vector, so the place is added
        // here. Only msp::Error is caught.
        throw msp::Error(where + failure.what());
    }
}

std::string outlet(int k) {
    return "outlet " + std::to_string(k);
}

// The random lengths of one run: from 1 to past the longest fixed length.
std::vector<int> lengths_with_random(Random &random, int count, bool with_zero) {
    std::vector<int> lengths;
    for (int length : fixed_lengths) {
        // Zero is for callers that just run vectors. One that advances through a stream by the
        // length would never get to the end with it.
        if (length > 0 || with_zero) lengths.push_back(length);
    }
    // Gives 1 to 4200 and may repeat a fixed length. With a count of 4 the list has 16 entries, or
    // 15 without zero.
    for (int k = 0; k < count; ++k) lengths.push_back(1 + static_cast<int>(random.below(4200)));
    return lengths;
}

// Searches outlet by outlet and names the first NaN or infinity, or returns "" if there is none or
// the vector is empty.
std::string non_finite_sample(Rig &rig) {
    for (int k = 0; k < rig.object().outlets(); ++k) {
        for (int i = 0; i < rig.length(); ++i) {
            if (!std::isfinite(rig.out(k)[i]))
                return outlet(k) + " sample " + std::to_string(i) + " is " + describe(rig.out(k)[i]);
        }
    }
    return "";
}

// The first outlet where the two rigs differ, or "".
std::string outputs_differ(Rig &got, Rig &expected, const std::string &where) {
    // Outlets and length are taken from the first rig, so the other must have been set up with the
    // same.
    for (int k = 0; k < got.object().outlets(); ++k) {
        std::string difference =
            first_difference(got.out(k), expected.out(k), static_cast<size_t>(got.length()), where + outlet(k));
        if (!difference.empty()) return difference;
    }
    return "";
}

// Gives each variant of a run its own random stream. Most callers add a small number of their own
// (7, 11, 13 and so on) so that checks do not repeat each other's input.
uint64_t variant_seed(const Context &context, size_t variant) {
    return context.seed * 1000003u + variant;
}

// Runs the plain routine's twin on the subject's inputs of this vector;
// false, with the check failed, where their outputs differ.
bool plain_routine_agrees(Rig &subject, Rig &twin, const std::string &where, Check &check) {
    // The twin keeps state of its own between vectors, so it has to run each vector the subject
    // runs. Its dsp with the plain routine and the same length is the caller's part.
    copy_inputs(subject, twin);
    run_at(twin, where + "the plain routine: ");
    std::string difference = outputs_differ(subject, twin, where);
    if (difference.empty()) return true;
    check.fail(difference + " (the plain routine's value)");
    return false;
}

}  // namespace

// Counts the routines that dsp adds with and without connected outlets, and the arguments of each.
// For a class with unknown rules the number of routines is reported but not judged.
void check_dsp(const Context &context, Check &check) {
    const ClassRules &rules = context.rules;
    msp::Object &object = check.create(context.plugin);
    Rig rig(object);
    size_t added[2] = {0, 0};
    for (bool connected : {true, false}) {
        // The empty list leaves every inlet unconnected both times, so the outlets are the only
        // thing that changes.
        rig.dsp(64, 44100.0f, {}, connected);
        added[connected ? 0 : 1] = rig.routines();
        // None is right only where the rules say the routine needs an outlet and none is
        // connected; in every other case exactly one is due.
        size_t expected = rules.routine_needs_outlet && !connected ? 0 : 1;
        std::string outlets = connected ? "with its outlets connected" : "with nothing connected";
        if (rules.known && rig.routines() != expected) {
            check.fail(outlets + ", dsp added " + std::to_string(rig.routines()) + " routines instead of " +
                       std::to_string(expected));
        }
        for (size_t r = 0; r < rig.routines(); ++r) {
            // A negative perform_arguments in the rules means that the number is not known, and
            // turns this test off.
            if (rules.perform_arguments >= 0 && rig.arguments(r) != static_cast<size_t>(rules.perform_arguments)) {
                check.fail(outlets + ", dsp added a routine with " + std::to_string(rig.arguments(r)) +
                           " arguments instead of " + std::to_string(rules.perform_arguments));
            }
        }
    }
    // Nothing in this check sets the flag, so what is read here comes from the object itself.
    if (rules.known && !object.no_inplace()) check.fail("the constructor left the no-in-place flag at 0");
    check.detail(std::to_string(added[0]) + " routine(s) with its outlets connected, " + std::to_string(added[1]) +
                 " with nothing connected" +
                 (rules.perform_arguments >= 0 ? ", " + std::to_string(rules.perform_arguments) + " arguments" : "") +
                 "; no-in-place flag " + (object.no_inplace() ? "set" : "0"));
}

// Runs each variant through all lengths at all rates, with dsp called at each change, and compares
// every vector with the plain routine where one is known.
void check_lengths_and_rates(const Context &context, Check &check) {
    const ClassRules &rules = context.rules;
    size_t vectors = 0, lengths_run = 0;
    for (size_t v = 0; v < rules.variants.size() && !check.failed(); ++v) {
        const Variant &variant = rules.variants[v];
        Random random(variant_seed(context, v));
        // One pair of instances serves a whole variant, so the state built up at one length and
        // rate is carried into the next. That is how a fault in dsp on a running instance gets
        // seen.
        Rig subject(check.create(context.plugin));
        Rig twin(check.create(context.plugin));
        std::vector<int> lengths = lengths_with_random(random, 4 * context.repeat, true);
        lengths_run = lengths.size();
        for (int round = 0; round < context.repeat; ++round) {
            for (float rate : sample_rates) {
                // A new order for each rate, so that long vectors follow short ones and the other
                // way round. The shuffle is seeded from this check's generator and so repeats with
                // the seed.
                std::shuffle(lengths.begin(), lengths.end(), std::mt19937_64(random.below(1u << 30)));
                for (int length : lengths) {
                    std::string where = variant.label + ", " + at(length, rate);
                    subject.dsp(length, rate, variant.inlets);
                    if (context.reference != nullptr) {
                        // The same set-up with the reference as perform routine: the twin differs
                        // from the subject in nothing else.
                        twin.dsp(length, rate, variant.inlets, true, {}, context.reference);
                    }
                    // Aims at some 1500 samples per length, within 2 to 32 vectors: length 1 runs
                    // 32, 64 runs 23, 107 runs 14 and 4096 runs 2. Zero is split off first, as it
                    // cannot divide.
                    int count = length == 0 ? 3 : std::clamp(1500 / length, 2, 32);
                    for (int n = 0; n < count; ++n, ++vectors) {
                        feed(subject, variant.inlets, random);
                        run_at(subject, where);
                        // Asked only of classes whose rules promise it; others may pass a NaN from
                        // their input through.
                        if (rules.finite_output) {
                            std::string bad = non_finite_sample(subject);
                            if (!bad.empty()) {
                                check.fail(where + "finite input, but " + bad);
                                return;
                            }
                        }
                        // Without a reference the twin never had its dsp call, so it must not be
                        // run.
                        if (context.reference == nullptr) continue;
                        if (!plain_routine_agrees(subject, twin, where, check)) return;
                    }
                }
            }
        }
    }
    // A warning and not a failure: the vectors still went through the checks that the rig makes on
    // each run.
    if (context.reference == nullptr) {
        check.warn("no plain routine known for " + rules.name + ": output not compared, only run");
    }
    check.detail(std::to_string(lengths_run) + " lengths (0 to 4096 and random) at " +
                 std::to_string(sample_rates.size()) + " rates, dsp at each change, " + std::to_string(vectors) +
                 " vectors: perform pointer right, nothing written outside a vector" +
                 (rules.finite_output ? ", output finite for input up to +-1e6" : "") +
                 (context.reference != nullptr ? ", output the plain routine's to the bit" : ""));
}

// Cuts one fixed input stream into vectors of different lengths and requires the same output each
// time. A difference means that a result depends on where the vector boundaries fall.
void check_same_output(const Context &context, Check &check) {
    const ClassRules &rules = context.rules;
    // Longer than the longest length, and not a multiple of any.
    const size_t frames = 3 * 4096 + 123;
    size_t lengths_run = 0;
    for (size_t v = 0; v < rules.variants.size(); ++v) {
        const Variant &variant = rules.variants[v];
        Random random(variant_seed(context, v) + 7);
        // Drawn once per variant and held in full, since every length must read the identical
        // samples.
        std::vector<std::vector<float>> stream(variant.inlets.size(), std::vector<float>(frames));
        for (size_t i = 0; i < frames; ++i) {
            for (size_t k = 0; k < variant.inlets.size(); ++k) stream[k][i] = random.sample(variant.inlets[k]);
        }
        // Output of the first length tried, which the others are compared with. The lengths are
        // not shuffled here, so that is 1, the first nonzero fixed length.
        std::vector<std::vector<float>> first;
        int first_length = 0;
        std::vector<int> lengths = lengths_with_random(random, 4 * context.repeat, false);
        lengths_run = lengths.size();
        for (int length : lengths) {
            // A new instance for every length: one that had already run would start from a
            // different state.
            Rig rig(check.create(context.plugin));
            rig.dsp(length, 44100.0f, variant.inlets);
            std::vector<std::vector<float>> got(static_cast<size_t>(rig.object().outlets()),
                                                std::vector<float>(frames));
            size_t step = static_cast<size_t>(length);
            // The last vector is usually only partly covered by the stream. At length 512 the
            // 12411 samples take 25 vectors, and the last holds 123 of them.
            for (size_t start = 0; start < frames; start += step) {
                size_t count = std::min(step, frames - start);
                for (size_t k = 0; k < variant.inlets.size(); ++k) {
                    float *in = rig.in(static_cast<int>(k));
                    // The whole vector is cleared first, so the part of the last one beyond the
                    // stream holds zeros and not samples of the vector before. It also silences
                    // unconnected inlets.
                    std::fill(in, in + step, 0.0f);
                    if (variant.inlets[k] != Feed::Unconnected) std::copy_n(&stream[k][start], count, in);
                }
                run_at(rig, variant.label + ", " + at(length, 44100.0f));
                // Only the samples that belong to the stream are kept; the output for the padding
                // is dropped.
                for (size_t k = 0; k < got.size(); ++k)
                    std::copy_n(rig.out(static_cast<int>(k)), count, &got[k][start]);
            }
            if (first.empty()) {
                first = std::move(got);
                first_length = length;
                continue;
            }
            // The first length returned to the top of the loop above, so at this point there is
            // always something to compare with.
            for (size_t k = 0; k < got.size(); ++k) {
                std::string difference = first_difference(
                    got[k].data(), first[k].data(), frames,
                    variant.label + ", in vectors of " + std::to_string(length) + ": " + outlet(static_cast<int>(k)));
                if (!difference.empty()) {
                    check.fail(difference + " (in vectors of " + std::to_string(first_length) + ")");
                    return;
                }
            }
        }
    }
    check.detail(std::to_string(frames) + " samples in vectors of " + std::to_string(lengths_run) +
                 " lengths (1 to 4096 and random): the same to the bit");
}

// Lets one outlet write into the vector of one inlet, for each such pair, and compares with an
// instance that has separate vectors. A routine that reads an input sample after writing the
// output at its place gives a different result.
void check_aliasing(const Context &context, Check &check) {
    const ClassRules &rules = context.rules;
    msp::Object &probe = check.create(context.plugin);
    // Runs where the rules claim it, or where an unknown class leaves the no-in-place flag at 0
    // and so lets a host share vectors.
    bool applies = rules.alias_safe || (!rules.known && !probe.no_inplace());
    if (!applies) {
        check.detail(std::string("not claimed by its rules: the no-in-place flag is ") +
                     (probe.no_inplace() ? "set, so a host hands it separate vectors" : "0") +
                     (rules.known ? "" : " (and its rules are unknown)"));
        // Not a failure: with nothing claimed there is nothing to test, and the detail records
        // why.
        return;
    }
    const Variant &variant = rules.variants.front();
    Random random(variant_seed(context, 0) + 11);
    int inlets = probe.signal_inlets(), outlets = probe.outlets();
    size_t pairs = 0;
    for (int k = 0; k < outlets; ++k) {
        for (int j = 0; j < inlets; ++j, ++pairs) {
            Rig shared(check.create(context.plugin));
            Rig separate(check.create(context.plugin));
            // One entry per outlet, naming the inlet whose vector it shares, or -1 for a vector of
            // its own. With 2 outlets, k = 1 and j = 0 the list is -1, 0.
            std::vector<int> alias(static_cast<size_t>(outlets), -1);
            alias[static_cast<size_t>(k)] = j;
            // The same two instances go through all three lengths, so a difference in state left
            // by one length can still show in the next.
            for (int length : {1, 64, 107}) {
                std::string where =
                    outlet(k) + " in the vector of inlet " + std::to_string(j) + ", " + at(length, 44100.0f);
                shared.dsp(length, 44100.0f, variant.inlets, true, alias);
                separate.dsp(length, 44100.0f, variant.inlets);
                for (int n = 0; n < 4; ++n) {
                    // The input must reach both rigs before either runs. Running the shared one
                    // writes output over the input of inlet j, which could not be copied from it
                    // afterwards.
                    feed(separate, variant.inlets, random);
                    copy_inputs(separate, shared);
                    run_at(shared, where);
                    run_at(separate, where);
                    std::string difference = outputs_differ(shared, separate, where);
                    if (!difference.empty()) {
                        check.fail(difference + " (with separate vectors)");
                        return;
                    }
                }
            }
        }
    }
    check.detail("each of " + std::to_string(pairs) +
                 " outlet/inlet pairs sharing one vector: the same output as separate vectors");
}

// Switches the disabled flag on for random vectors and checks what the rules say of it: either the
// vector is skipped with outputs and state untouched, or the flag has no effect.
void check_disabled(const Context &context, Check &check) {
    const ClassRules &rules = context.rules;
    const Variant &variant = rules.variants.front();
    Random random(variant_seed(context, 0) + 13);
    Rig subject(check.create(context.plugin));
    Rig twin(check.create(context.plugin));
    subject.dsp(64, 44100.0f, variant.inlets);
    twin.dsp(64, 44100.0f, variant.inlets);
    // Long enough for the reverb's first echo (4217 samples) to come out
    // after disabled vectors.
    const int vectors = 256 * context.repeat;
    int disabled = 0;
    // Put into the outputs before a disabled vector, so that a write shows up as a changed sample.
    const float marker = 1234.5f;
    for (int n = 0; n < vectors; ++n) {
        // The last 32 vectors (2048 samples) are never disabled, which leaves room for a state
        // changed by an earlier one to be heard.
        bool off = n < vectors - 32 && random.chance(0.3);
        std::string where = "vector " + std::to_string(n) + (off ? " (disabled): " : ": ");
        feed(subject, variant.inlets, random);
        copy_inputs(subject, twin);
        if (off) {
            ++disabled;
            for (int k = 0; k < subject.object().outlets(); ++k) std::fill(subject.out(k), subject.out(k) + 64, marker);
            // Copies of the inputs, taken before the run, to show whether the routine wrote to
            // them.
            std::vector<std::vector<float>> inputs;
            for (int k = 0; k < subject.object().signal_inlets(); ++k)
                inputs.emplace_back(subject.in(k), subject.in(k) + 64);
            // The flag is on for this one run only; the comparisons and the next vector find it
            // off again.
            subject.object().set_disabled(true);
            run_at(subject, where);
            subject.object().set_disabled(false);
            for (int k = 0; k < subject.object().signal_inlets(); ++k) {
                std::string changed = first_difference(subject.in(k), inputs[static_cast<size_t>(k)].data(), 64,
                                                       where + "inlet " + std::to_string(k));
                if (!changed.empty()) {
                    check.fail(changed + " (the input handed over)");
                    return;
                }
            }
            if (rules.reads_disabled) {
                std::vector<float> untouched(64, marker);
                for (int k = 0; k < subject.object().outlets(); ++k) {
                    std::string changed = first_difference(subject.out(k), untouched.data(), 64, where + outlet(k));
                    if (!changed.empty()) {
                        check.fail(changed + " (left as handed over)");
                        return;
                    }
                }
                // The twin is left out of this vector on purpose. If the subject really kept its
                // state, both agree at the next enabled vector; if it moved on in silence, they do
                // not.
                continue;
            }
            if (!rules.known) continue;
        } else {
            run_at(subject, where);
        }
        // Reached by enabled vectors, and by disabled ones of a known class that does not read the
        // flag, where the output must be the same as if it were off.
        run_at(twin, where);
        std::string difference = outputs_differ(subject, twin, where);
        if (!difference.empty()) {
            check.fail(difference + (off ? " (its rules: the flag is not read)" : " (an instance never disabled)"));
            return;
        }
    }
    std::string count = std::to_string(disabled) + " of " + std::to_string(vectors) + " vectors disabled: ";
    if (rules.reads_disabled) {
        check.detail(count +
                     "vectors left untouched, state unchanged (the output after them is an instance's that "
                     "never ran them)");
    } else if (rules.known) {
        check.detail(count + "the flag is not read, as its rules say: output as when enabled, inputs untouched");
    } else {
        check.detail(count + "inputs untouched (its rules are unknown: outputs not judged)");
    }
}

// Feeds a second of noise and then a minute of silence, and asks two things: that the output gets
// to exact zeros, and that a silent sample costs at most 1.2 times a noisy one. Very small
// leftover numbers would spoil both.
void check_silence_tail(const Context &context, Check &check) {
    using Clock = std::chrono::steady_clock;
    const float rate = 44100.0f;
    const int length = 64, chunk = 16;  // vectors timed together
    // Rounded up to cover the full second: 690 vectors, 44160 samples.
    const int noise_vectors = (44100 + length - 1) / length;
    const int silence_vectors = 60 * 44100 / length;
    // Only the first inlet carries a signal. The second stays unconnected, so the instance runs
    // with its default decay.
    std::vector<Feed> inlets = {Feed::Noise, Feed::Unconnected};
    Random random(context.seed);
    // A second of noise through another instance first, so that the
    // processor's clock has come up before the timing starts.
    Rig warm_up(check.create(context.plugin));
    warm_up.dsp(length, rate, inlets);
    for (int n = 0; n < noise_vectors; ++n) {
        feed(warm_up, inlets, random);
        run_at(warm_up, "");
    }
    Rig rig(check.create(context.plugin));
    rig.dsp(length, rate, inlets);

    std::vector<double> noise_cost, tail_cost;
    long last_nonzero = -1;
    for (int n = 0; n < noise_vectors + silence_vectors; n += chunk) {
        bool noise = n < noise_vectors;
        // Keeps noise and silence out of the same chunk, since each has its own list of costs.
        int count = std::min(chunk, (noise ? noise_vectors : noise_vectors + silence_vectors) - n);
        double elapsed = 0.0;
        for (int c = 0; c < count; ++c) {
            if (noise) {
                feed(rig, inlets, random);
            } else {
                std::fill(rig.in(0), rig.in(0) + length, 0.0f);
            }
            // Only the run is timed. Drawing the noise and scanning the output would otherwise be
            // part of the cost.
            Clock::time_point start = Clock::now();
            run_at(rig, "");
            elapsed += std::chrono::duration<double>(Clock::now() - start).count();
            for (int k = 0; k < rig.object().outlets(); ++k) {
                for (int i = 0; i < length; ++i) {
                    // Counted from the start of the silence, so samples during the noise give
                    // negative numbers. The test is for exact zero: a subnormal counts as sound,
                    // -0.0 does not.
                    if (rig.out(k)[i] != 0.0f) last_nonzero = static_cast<long>(n + c - noise_vectors) * length + i;
                }
            }
        }
        (noise ? noise_cost : tail_cost).push_back(elapsed / (count * length));
    }
    // Medians: a preempted chunk does not move them.
    auto median = [](std::vector<double> &costs) {
        // Puts only the middle element in its place, which is cheaper than a full sort; of an even
        // number it takes the upper middle one. The list is reordered, which does no harm as only
        // its median is used.
        std::nth_element(costs.begin(), costs.begin() + static_cast<long>(costs.size() / 2), costs.end());
        return costs[costs.size() / 2];
    };
    double ratio = median(tail_cost) / median(noise_cost);
    char text[160] = "";
    double silent_from = static_cast<double>(last_nonzero + 1) / rate;
    char cost[96];
    std::snprintf(cost, sizeof cost, "the tail costs %.2f times the noise per sample (limit 1.2)", ratio);
    // Holds when the very last sample is still not zero. The cost is then added to that message
    // and not judged by itself.
    if (last_nonzero + 1 >= static_cast<long>(silence_vectors) * length) {
        check.fail(std::string("after 60 s of silence the output is still not exact zeros (subnormal numbers not "
                               "flushed?); ") +
                   cost);
    } else {
        std::snprintf(text, sizeof text, "exact zeros from %.2f s of silence on", silent_from);
        // The cost has a verdict of its own only when the output did fall silent.
        if (ratio > 1.2) check.fail(cost);
    }
    check.detail(std::string("1 s of noise, 60 s of silence at the default decay: ") + text + "; " + cost);
}

// Puts rare NaN and infinite samples into noise and requires the output to be the same as if each
// had been 0. Finite output alone would not be enough: a sample that upset the state would still
// differ from the twin.
void check_bad_input(const Context &context, Check &check) {
    const ClassRules &rules = context.rules;
    const Variant &variant = rules.variants.front();
    Random random(variant_seed(context, 0) + 17);
    Rig subject(check.create(context.plugin));
    Rig twin(check.create(context.plugin));
    subject.dsp(64, 44100.0f, variant.inlets);
    twin.dsp(64, 44100.0f, variant.inlets);
    const float specials[] = {std::nanf(""), -std::nanf(""), HUGE_VALF, -HUGE_VALF};
    // Three seconds per repeat: 2067 vectors of 64 samples.
    const int vectors = 3 * 44100 / 64 * context.repeat;
    int bad = 0;
    for (int n = 0; n < vectors; ++n) {
        std::string where = "vector " + std::to_string(n) + ": ";
        // The list has one entry, so every other inlet is fed zeros whatever the variant says.
        feed(subject, {Feed::Noise}, random);
        copy_inputs(subject, twin);
        for (int i = 0; i < 64; ++i) {
            // About one sample in 1500, near 88 in three seconds, so there is usually a long
            // stretch after each in which a lasting effect can show.
            if (!random.chance(1.0 / 1500.0)) continue;
            subject.in(0)[i] = specials[random.below(4)];
            // Replaced after the inputs were copied, so the two rigs differ at exactly these
            // samples.
            twin.in(0)[i] = 0.0f;
            ++bad;
        }
        run_at(subject, where);
        run_at(twin, where);
        std::string problem = non_finite_sample(subject);
        if (!problem.empty()) {
            check.fail(where + "after a non-finite input sample, " + problem);
            return;
        }
        std::string difference = outputs_differ(subject, twin, where);
        if (!difference.empty()) {
            check.fail(difference + " (the same input with 0 in place of each non-finite sample)");
            return;
        }
    }
    check.detail(std::to_string(bad) +
                 " NaN and infinite samples in 3 s of noise: output finite, and the same to the "
                 "bit as with 0 in their place");
}

// Finite input near the top of the float range overflows inside a tank;
// the instance must not keep the infinities and NaN it made. Each round is
// a burst of such samples, then noise: from the vector after the burst on,
// the output must be finite, and the plain routine's to the bit throughout.
void check_overflow(const Context &context, Check &check) {
    const Variant &variant = context.rules.variants.front();
    Random random(variant_seed(context, 0) + 29);
    // The burst is not a whole number of vectors: the one starting at 1984 holds its last 16
    // samples and then 48 ordinary ones. The first that must be finite starts at 2048.
    const int length = 64, burst = 2000, rest = 44100;
    Rig subject(check.create(context.plugin));
    Rig twin(check.create(context.plugin));
    subject.dsp(length, 44100.0f, variant.inlets);
    // Without a reference the twin is made but never set up, and the loop below leaves it alone.
    if (context.reference != nullptr) twin.dsp(length, 44100.0f, variant.inlets, true, {}, context.reference);
    int overflowing_vectors = 0;
    // The instances are kept from round to round, so a later burst meets a state that has already
    // been through one.
    for (int round = 0; round < context.repeat; ++round) {
        for (int start = 0; start < burst + rest; start += length) {
            std::string where = "round " + std::to_string(round + 1) + ", sample " + std::to_string(start) + ": ";
            feed(subject, variant.inlets, random);
            for (int i = 0; i < length && start + i < burst; ++i) {
                // Just below the largest float, so the input is finite and any infinity arises
                // inside. The sign follows the sample's place in the round and keeps alternating
                // across vector boundaries.
                subject.in(0)[i] = (start + i) % 2 == 0 ? 3.4e38f : -3.4e38f;
            }
            run_at(subject, where);
            std::string bad = non_finite_sample(subject);
            // Non-finite output is allowed while the burst lasts and only counted. From the
            // burst's end on it returns below, so the final figure covers burst vectors alone.
            if (!bad.empty()) ++overflowing_vectors;
            if (!bad.empty() && start >= burst) {
                check.fail(where + "after " + std::to_string(burst) + " samples of +-3.4e38, " + bad +
                           ": the instance kept what overflowed");
                return;
            }
            if (context.reference == nullptr) continue;
            // Compared during the burst as well: the plain routine has to overflow at the same
            // samples, where any NaN matches any other.
            if (!plain_routine_agrees(subject, twin, where, check)) return;
        }
    }
    check.detail(std::to_string(context.repeat) + " burst(s) of " + std::to_string(burst) +
                 " samples alternating +-3.4e38, then 1 s of noise: " + std::to_string(overflowing_vectors) +
                 " vector(s) with non-finite output during a burst, finite output from the vector after it on" +
                 (context.reference != nullptr ? ", the plain routine's to the bit" : ""));
}

}  // namespace msphost::validate
