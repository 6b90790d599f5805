// SPDX-License-Identifier: GPL-3.0-or-later
// The delay-network elements of the plate reverb, driven directly. Their
// buffers come from the stand-in host, so the fixture's accounting checks
// that every test returns them.
#include <float.h>
#include <math.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "reverb/console_lines.h"
#include "reverb/elements.h"
#include "reverb/modulated.h"
#include "simd/flush_subnormals.h"
#include "tests/support.h"

namespace {

using msp::Channel;
using msp::console_text;
using msp::ConsoleLine;
using msp::test::bits;
using msp::test::impulse;

// Fixture for the element tests. The inherited runtime logs host calls as text, such as
// "t_getbytes 20000", so a test can check how much memory an element took or gave back without
// looking inside it.
class ElementTest : public msp::test::RuntimeTest {
protected:
    // Matches whole strings, so the byte count is part of what is counted: a block freed with the
    // wrong size would not be found under the expected text.
    long count_calls(const std::string &call) {
        const auto &calls = runtime.calls();
        return std::count(calls.begin(), calls.end(), call);
    }
};

// One element of each buffered kind, in the order their rings are taken.
struct BufferedElements {
    // The order of these members and of the calls in init_all decides the order of the host calls
    // that InitTakesTheTypesBlockAndZeroesIt expects: 20000, 2000, then 12000 bytes.
    ShortDelay delay;
    ShortAllpass short_ap;
    LongAllpass long_ap;  // gain 0 after init: a plain delay
    // The && stops at the first failure and leaves the later elements without init, so callers
    // assert the result before they step or release anything.
    bool init_all() { return init(&delay) && init(&short_ap) && init(&long_ap); }
    void release_all() {
        release(&delay);
        release(&short_ap);
        release(&long_ap);
    }
};

// A sequence with no repeats and no zeros, so a shift shows at every sample.
std::vector<float> ramp(size_t n) {
    std::vector<float> x(n);
    // Multiples of 0.25 are exact in float at the lengths used here (12000 samples end at 3000.0),
    // so a pure delay must return them unchanged and the comparisons need no tolerance.
    for (size_t i = 0; i < n; ++i) x[i] = (float)(i + 1) * 0.25f;
    return x;
}

// Feeds the input one sample at a time and collects the outputs. The element is not reset first,
// so a second call goes on from the state the first one left. The block form tests use this as
// their reference.
template <typename Element>
std::vector<float> run(Element *element, const std::vector<float> &input) {
    std::vector<float> out;
    for (float x : input) out.push_back(step(element, x));
    return out;
}

// ---------------------------------------------------------------- OnePole

TEST_F(ElementTest, OnePoleInitIsTransparentMemoryless) {
    OnePole filter;
    // Fills the fields with a value init must not leave, so a field that it failed to set would
    // show.
    filter.coef = filter.one_minus_coef = filter.last_out = 9.0f;
    init(&filter);
    EXPECT_EQ(filter.coef, 0.0f);
    EXPECT_EQ(filter.one_minus_coef, 1.0f);
    EXPECT_EQ(filter.last_out, 0.0f);
}

// Floats just below 1 are multiples of 2^-24, so 1 minus the stored coefficient is exact: 8389 *
// 2^-24. Rounding the decimal 0.0005 gives a different float, and the bit patterns tell the two
// apart.
TEST_F(ElementTest, OneMinusCoefIsFormedFromTheStoredFloat) {
    OnePole filter;
    init(&filter);
    set_coef(&filter, 0.9995f);
    // 1 - 0.99949997663497924805 = 0.00050002336502075195, not float(0.0005).
    EXPECT_EQ(bits(filter.one_minus_coef), 0x3a031400u);
    EXPECT_NE(bits(filter.one_minus_coef), bits(0.0005f));
    EXPECT_EQ(bits(filter.coef), bits(0.9995f));
}

TEST_F(ElementTest, SetCoefKeepsLastOut) {
    OnePole filter;
    init(&filter);
    set_coef(&filter, 0.5f);
    // From a cleared memory this gives 0.5 * 0 + 0.5 * 1 = 0.5, which leaves a non-zero last_out
    // for the coefficient change to preserve.
    EXPECT_EQ(step_bandwidth(&filter, 1.0f), 0.5f);
    set_coef(&filter, 0.25f);
    EXPECT_EQ(filter.last_out, 0.5f);
    // 0.75 * 0.5 + 0 * 0.25: the memory survived the new coefficient.
    EXPECT_EQ(step_bandwidth(&filter, 0.0f), 0.375f);
}

// Both filters get the same coefficient and differ in which term it weights. For the first input,
// 1.0, bandwidth gives about 0.9995 and damping about 0.0005, so a swap of the two forms shows at
// once.
TEST_F(ElementTest, BandwidthWeightsInputByCoefDampingWeightsMemory) {
    const float a = 0.9995f;
    const double one_minus = 0.000500023365020752;  // 1 - float(0.9995), exact in float
    OnePole bandwidth, damping;
    init(&bandwidth);
    init(&damping);
    set_coef(&bandwidth, a);
    set_coef(&damping, a);
    const float xs[] = {1.0f, -0.5f, 0.3f, 0.0f, 2.0f};
    float yb = 0.0f, yd = 0.0f;
    for (float x : xs) {
        // The reference forms the sum in double and rounds once to float, and that rounded value
        // is what the next sample feeds back. Keeping yb and yd in double between samples would
        // drift from the filters' bits.
        yb = (float)(one_minus * (double)yb + (double)x * (double)a);
        yd = (float)(one_minus * (double)x + (double)yd * (double)a);
        EXPECT_EQ(bits(step_bandwidth(&bandwidth, x)), bits(yb));
        EXPECT_EQ(bits(step_damping(&damping, x)), bits(yd));
    }
    EXPECT_EQ(bits(bandwidth.last_out), bits(yb));
    EXPECT_EQ(bits(damping.last_out), bits(yd));
}

// --------------------------------------------------- delay and allpasses

struct Capacity {
    const char *name;
    int32_t capacity;
    const char *bytes_call;
};

TEST_F(ElementTest, InitTakesTheTypesBlockAndZeroesIt) {
    // Four bytes a sample give the sizes expected below: 5000, 500 and 3000 samples are 20000,
    // 2000 and 12000 bytes.
    BufferedElements elements;
    ASSERT_TRUE(elements.init_all());
    const ShortDelay &delay = elements.delay;
    const ShortAllpass &short_ap = elements.short_ap;
    const LongAllpass &long_ap = elements.long_ap;
    EXPECT_EQ(runtime.calls(), (std::vector<std::string>{"t_getbytes 20000", "t_getbytes 2000", "t_getbytes 12000"}));
    EXPECT_EQ(delay.ring.capacity, 5000);
    EXPECT_EQ(short_ap.ring.capacity, 500);
    EXPECT_EQ(long_ap.ring.capacity, 3000);
    // A length of 0 means that none has been set; UnsetLengthDelaysByTheFullCapacity shows how an
    // element steps in that state.
    EXPECT_EQ(delay.length, 0);
    EXPECT_EQ(short_ap.length, 0);
    EXPECT_EQ(long_ap.gain, 0.0f);
    EXPECT_EQ(long_ap.neg_gain, 0.0f);
    EXPECT_EQ(delay.ring.write_pos, delay.ring.buffer);
    EXPECT_EQ(delay.ring.ring_start, delay.ring.buffer);
    // ring_end is one past the last slot, so the write position has to wrap on reaching it and not
    // after.
    EXPECT_EQ(delay.ring.ring_end, delay.ring.buffer + 5000);
    EXPECT_EQ(long_ap.ring.ring_end, long_ap.ring.buffer + 3000);
    // Comparing bits asks for positive zero in each slot; a plain == would let a negative zero
    // through.
    EXPECT_TRUE(std::all_of(delay.ring.buffer, delay.ring.buffer + 5000, [](float v) { return bits(v) == 0; }));
    // The references above still name the members of elements, so the checks below see the
    // pointers that release cleared.
    elements.release_all();
    EXPECT_EQ(delay.ring.buffer, nullptr);
    EXPECT_EQ(short_ap.ring.buffer, nullptr);
    EXPECT_EQ(long_ap.ring.buffer, nullptr);
}

TEST_F(ElementTest, InitReportsAMissingBlock) {
    ShortDelay delay;
    LongAllpass allpass;
    // The failure is requested afresh before each init, so both elements meet it, and each must
    // return false with a null buffer.
    runtime.allocator().fail_request(1);
    EXPECT_FALSE(init(&delay));
    EXPECT_EQ(delay.ring.buffer, nullptr);
    runtime.allocator().fail_request(1);
    EXPECT_FALSE(init(&allpass));
    EXPECT_EQ(allpass.ring.buffer, nullptr);
    // Empties the log so that the count below covers the two releases alone. Releasing an element
    // whose init failed must free nothing.
    runtime.calls().clear();
    release(&delay);
    release(&allpass);
    EXPECT_EQ(count_calls("t_freebytes 20000") + count_calls("t_freebytes 12000"), 0);
}

// The first release leaves a null buffer, and the second must take that as nothing to free.
// Teardown code can then release an element that a test has released already.
TEST_F(ElementTest, ReleaseTwiceFreesOnce) {
    ShortDelay delay;
    ShortAllpass allpass;
    ASSERT_TRUE(init(&delay));
    ASSERT_TRUE(init(&allpass));
    release(&delay);
    release(&delay);
    release(&allpass);
    release(&allpass);
    EXPECT_EQ(count_calls("t_freebytes 20000"), 1);
    EXPECT_EQ(count_calls("t_freebytes 2000"), 1);
}

TEST_F(ElementTest, DelayReturnsLengthZerosThenItsInput) {
    // The lengths take in both ends of the range and their neighbours. At 5000 the slot to read is
    // the slot about to be written, so the step has to read before it writes.
    for (int32_t length : {1, 2, 142, 4999, 5000}) {
        SCOPED_TRACE(length);
        ShortDelay delay;
        ASSERT_TRUE(init(&delay));
        set_length(&delay, length);
        // 300 samples more than the ring holds, so each length also runs across the wrap.
        std::vector<float> in = ramp(5000 + 300);
        std::vector<float> out = run(&delay, in);
        for (size_t n = 0; n < in.size(); ++n) {
            // The test on n comes first because the subtraction is unsigned: for n below length it
            // would wrap to a huge index.
            float expected = n < (size_t)length ? 0.0f : in[n - length];
            ASSERT_EQ(bits(out[n]), bits(expected)) << "at " << n;
        }
        release(&delay);
    }
    // An accepted length prints nothing, the capacity itself included.
    EXPECT_TRUE(console().empty());
}

// With length 0 the read slot is the write slot, which still holds the sample from one whole lap
// before. The allpasses join in because their gain is 0 after init, so they return the stored
// input unchanged.
TEST_F(ElementTest, UnsetLengthDelaysByTheFullCapacity) {
    BufferedElements elements;
    ASSERT_TRUE(elements.init_all());
    // Longer than the largest ring, 5000, so each element gives back real input after its zeros.
    std::vector<float> in = ramp(6000);
    std::vector<float> d = run(&elements.delay, in);
    std::vector<float> s = run(&elements.short_ap, in);
    std::vector<float> l = run(&elements.long_ap, in);
    for (size_t n = 0; n < in.size(); ++n) {
        ASSERT_EQ(d[n], n < 5000 ? 0.0f : in[n - 5000]) << n;
        ASSERT_EQ(s[n], n < 500 ? 0.0f : in[n - 500]) << n;
        ASSERT_EQ(l[n], n < 3000 ? 0.0f : in[n - 3000]) << n;
    }
    elements.release_all();
}

TEST_F(ElementTest, WritePositionWrapsToRingStart) {
    ShortAllpass allpass;
    ASSERT_TRUE(init(&allpass));
    set_length(&allpass, 3);
    // 499 steps leave the write position on the last slot, index 499. The next step must bring it
    // back to the start instead of leaving it at ring_end. The length of 3 plays no part: the wrap
    // depends on the capacity.
    for (int n = 0; n < 499; ++n) step(&allpass, 1.0f);
    EXPECT_EQ(allpass.ring.write_pos, allpass.ring.buffer + 499);
    step(&allpass, 1.0f);
    EXPECT_EQ(allpass.ring.write_pos, allpass.ring.ring_start);
    release(&allpass);
}

template <typename Allpass>
void expect_impulse_075_142(Allpass *allpass) {
    // A failed assertion here returns from this helper only; the calling test goes on to its next
    // statement.
    ASSERT_TRUE(init(allpass));
    set_length(allpass, 142);
    set_gain(allpass, 0.75f);
    // 285 samples is the shortest run that reaches the second echo, at 2 * 142 = 284.
    std::vector<float> out = run(allpass, impulse(285));
    for (size_t n = 0; n < out.size(); ++n) {
        // The step is y = g * x + stored, then stored = x - g * y. With g = 0.75 the impulse gives
        // 0.75 and stores 1 - 0.5625 = 0.4375; at 142 that comes out and -0.75 * 0.4375 =
        // -0.328125 is stored, to come out at 284. All of these are exact in float, so bits can be
        // compared.
        float expected = n == 0 ? 0.75f : n == 142 ? 0.4375f : n == 284 ? -0.328125f : 0.0f;
        EXPECT_EQ(bits(out[n]), bits(expected)) << "at " << n;
    }
    release(allpass);
}

// Both sizes share one expectation: the ring's capacity must not affect the response when the
// length is the same.
TEST_F(ElementTest, AllpassImpulseResponse) {
    ShortAllpass short_ap;
    LongAllpass long_ap;
    expect_impulse_075_142(&short_ap);
    expect_impulse_075_142(&long_ap);
}

TEST_F(ElementTest, AllpassFeedsBackFromTheRoundedOutput) {
    // g = 0.1 is not exact; the stored value is x - g*y from the float y.
    const float g = 0.1f;
    ShortAllpass allpass;
    ASSERT_TRUE(init(&allpass));
    // With a length of 1 each step reads what the step before wrote, so the single variable stored
    // below can stand for the whole ring.
    set_length(&allpass, 1);
    set_gain(&allpass, g);
    EXPECT_EQ(bits(allpass.neg_gain), bits(-g));
    const float xs[] = {1.0f, 0.3f, -0.7f, 0.0f, 0.0f};
    float stored = 0.0f;
    for (float x : xs) {
        // For x = 1 this gives y of about 0.1 and a stored value of about 0.99, so the next
        // output, for x = 0.3, is about 0.03 + 0.99 = 1.02. Feeding back the unrounded y could
        // change the last bit. The two zeros at the end leave the feedback to run by itself.
        float y = (float)((double)x * (double)g + (double)stored);
        stored = (float)((double)y * (double)(-g) + (double)x);
        EXPECT_EQ(bits(step(&allpass, x)), bits(y));
    }
    release(&allpass);
}

TEST_F(ElementTest, AllpassWithGainZeroIsAPlainDelay) {
    LongAllpass allpass;
    ShortDelay delay;
    ASSERT_TRUE(init(&allpass));
    ASSERT_TRUE(init(&delay));
    set_length(&allpass, 1800);
    set_gain(&allpass, 0.0f);
    set_length(&delay, 1800);
    // 4000 samples wrap the allpass's ring of 3000 but not the delay's ring of 5000, so the
    // outputs agree only if the delay is set by the length and not by the capacity.
    std::vector<float> in = ramp(4000);
    EXPECT_EQ(run(&allpass, in), run(&delay, in));
    release(&allpass);
    release(&delay);
}

// The capacity is the largest valid length, not the first invalid one. The impulses then show that
// the length is really in force: with gain 0 the 1.0 comes out exactly that many samples later.
TEST_F(ElementTest, LengthAtCapacityIsAcceptedSilently) {
    BufferedElements elements;
    ASSERT_TRUE(elements.init_all());
    set_length(&elements.delay, 5000);
    set_length(&elements.short_ap, 500);
    set_length(&elements.long_ap, 3000);
    EXPECT_EQ(elements.delay.length, 5000);
    EXPECT_EQ(elements.short_ap.length, 500);
    EXPECT_EQ(elements.long_ap.length, 3000);
    EXPECT_TRUE(console().empty());
    std::vector<float> out = run(&elements.short_ap, impulse(501));
    EXPECT_EQ(out[500], 1.0f);
    out = run(&elements.long_ap, impulse(3001));
    EXPECT_EQ(out[3000], 1.0f);
    elements.release_all();
}

// One call of set_length with its outcome. kind also indexes the table of console lines in the
// test that uses this, so the two orders must agree.
struct LengthCase {
    int kind;  // 0 delay, 1 short allpass, 2 long allpass
    int32_t requested;
    int32_t expected;
    bool reported;  // with its element's line, the requested and the expected length
};

// The lines the elements print, as the host shows them; stated apart from
// reverb/console_lines.h, which the other tests read, as the one check of
// the texts themselves.
TEST_F(ElementTest, LengthLinesReadAsTheHostShowsThem) {
    // The numbers are passed as long, as in the other calls of console_text, which cast their
    // int32_t values for it.
    EXPECT_EQ(console_text(SHORT_DELAY_LENGTH_REPLACED, -7L, 5000L), "short delay: length -7 invalid, set to max 5000");
    EXPECT_EQ(console_text(SHORT_ALLPASS_LENGTH_REPLACED, 0L, 500L), "allpass short: length 0 invalid, set to max 500");
    EXPECT_EQ(console_text(LONG_ALLPASS_LENGTH_REPLACED, 3001L, 3000L),
              "allpass long: length 3001 invalid, set to max 3000");
}

TEST_F(ElementTest, SetLengthFallsBackToCapacityAndSaysSo) {
    // In the order of LengthCase::kind; c.kind picks the line below.
    const char *const lines[] = {SHORT_DELAY_LENGTH_REPLACED, SHORT_ALLPASS_LENGTH_REPLACED,
                                 LONG_ALLPASS_LENGTH_REPLACED};
    // Each type is tried on both sides of its limits. 0, negatives and anything above the capacity
    // become the capacity, and the largest and smallest int32_t must go the same way without
    // upsetting the check.
    const LengthCase cases[] = {
        {0, 0, 5000, true},     {0, -7, 5000, true}, {0, 5001, 5000, true}, {0, INT32_MIN, 5000, true},
        {0, 1, 1, false},       {1, 0, 500, true},   {1, -1, 500, true},    {1, 501, 500, true},
        {1, 500, 500, false},   {2, 0, 3000, true},  {2, 3001, 3000, true}, {2, INT32_MAX, 3000, true},
        {2, 2999, 2999, false},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.requested);
        // Starts each case with an empty console, so a line from an earlier case can neither
        // satisfy this one nor fail it.
        runtime.console().clear();
        ShortDelay delay;
        ShortAllpass short_ap;
        LongAllpass long_ap;
        int32_t length = 0;
        if (c.kind == 0) {
            ASSERT_TRUE(init(&delay));
            set_length(&delay, c.requested);
            // Copied out before the release, so that the check after the branches works for all
            // three types.
            length = delay.length;
            release(&delay);
        } else if (c.kind == 1) {
            ASSERT_TRUE(init(&short_ap));
            set_length(&short_ap, c.requested);
            length = short_ap.length;
            release(&short_ap);
        } else {
            ASSERT_TRUE(init(&long_ap));
            set_length(&long_ap, c.requested);
            length = long_ap.length;
            release(&long_ap);
        }
        EXPECT_EQ(length, c.expected);
        if (!c.reported) {
            EXPECT_TRUE(console().empty());
        } else {
            const std::string line = console_text(lines[c.kind], (long)c.requested, (long)c.expected);
            // Comparing the whole console requires exactly one line, on the Post channel; a second
            // report would fail as well.
            EXPECT_EQ(console(), (std::vector<ConsoleLine>{{Channel::Post, line}}));
        }
    }
}

// ------------------------------------------------------------ block forms

// Block sizes that end runs on either side of the ring's end and of the
// groups of eight that the block forms vectorise in.
const int32_t BLOCK_SIZES[] = {1, 8, 107, 3, 64, 9, 100, 16, 7};

// Calls block(from, n) over [0, total) in blocks of BLOCK_SIZES in turn,
// none longer than `longest`.
template <typename Block>
void in_blocks(size_t total, int32_t longest, Block block) {
    // Needs longest to be at least 1: with 0 the block size would be 0 and from would not advance.
    // The callers pass their delay length, or a fixed 107 that also bounds their arrays.
    size_t from = 0;
    for (size_t b = 0; from < total; ++b) {
        int32_t n = std::min(BLOCK_SIZES[b % std::size(BLOCK_SIZES)], longest);
        // Cuts the last block to what is left. With a total of 10 and a longest of 5 the blocks
        // are 1, 5 and 4: 8 is cut to 5 by the limit, then 107 to 5 and on to the 4 that remain.
        n = (int32_t)std::min((size_t)n, total - from);
        block(from, n);
        from += (size_t)n;
    }
}

::testing::AssertionResult same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    // Goes by the size of a, so b must be at least as long; the callers size both from the same
    // input. Bits tell the two zeros apart and let equal NaN patterns match, where == would do
    // neither.
    for (size_t n = 0; n < a.size(); ++n) {
        if (bits(a[n]) != bits(b[n])) return ::testing::AssertionFailure() << "differ at " << n;
    }
    return ::testing::AssertionSuccess();
}

// The same contents and the same write slot.
::testing::AssertionResult same_ring(const Ring &a, const Ring &b) {
    // Checked first because the loop below reads both buffers up to a's capacity.
    if (a.capacity != b.capacity) return ::testing::AssertionFailure() << "capacities differ";
    // The rings lie in different blocks of memory, so the positions are compared as offsets from
    // each buffer's start, not as pointers.
    if (a.write_pos - a.buffer != b.write_pos - b.buffer) {
        return ::testing::AssertionFailure()
               << "write slots " << a.write_pos - a.buffer << " and " << b.write_pos - b.buffer;
    }
    for (int32_t k = 0; k < a.capacity; ++k) {
        if (bits(a.buffer[k]) != bits(b.buffer[k])) {
            return ::testing::AssertionFailure() << "slot " << k << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// A length-sample delay read a block ahead of its writes, for blocks no
// longer than the length, in runs that end at the ring's end, across
// several wraps.
TEST_F(ElementTest, DelayBlockFormIsItsSteps) {
    // Length 1 forces blocks of one sample, 107 equals the largest block size, and 5000 makes the
    // read and write slots coincide.
    for (int32_t length : {1, 107, 4453, 5000}) {
        SCOPED_TRACE(length);
        ShortDelay stepped, blocked;
        ASSERT_TRUE(init(&stepped));
        ASSERT_TRUE(init(&blocked));
        set_length(&stepped, length);
        set_length(&blocked, length);
        std::vector<float> in = ramp(12000);
        // Unwritten outputs stay at -1, which neither the ramp nor the leading zeros contain, so a
        // gap in the blocks shows as a difference.
        std::vector<float> expected = run(&stepped, in), out(in.size(), -1.0f);
        // The delay length is the limit on the block: a longer one would need outputs whose inputs
        // are written in the same block.
        in_blocks(in.size(), length, [&](size_t from, int32_t n) {
            for (int32_t done = 0; done < n;) {
                // The run may be shorter than asked for when it meets the end of the ring, hence
                // the loop until the block is done.
                const int32_t run = delay_run(&blocked, n - done);
                // A run of 0 would make this loop endless; the assertion leaves the lambda
                // instead.
                ASSERT_GT(run, 0);
                // Outputs are taken before the inputs are stored. At length 5000 both are the same
                // slots, and the other order would return the new samples in place of the old.
                std::copy_n(delay_outputs(&blocked), run, out.data() + from + done);
                std::copy_n(in.data() + from + done, run, delay_inputs(&blocked));
                delay_advance(&blocked, run);
                done += run;
            }
        });
        EXPECT_TRUE(same_bits(out, expected));
        EXPECT_TRUE(same_ring(stepped.ring, blocked.ring));
        release(&stepped);
        release(&blocked);
    }
}

TEST_F(ElementTest, AllpassBlockFormIsItsSteps) {
    struct Case {
        int32_t length;
        float gain;
        bool long_size;
    };
    // Each size is run at its capacity and at a shorter length. The gain of 0.5 is a power of two
    // and takes the float path, while 0.1 is inexact and makes the rounding of each step matter.
    const Case cases[] = {{107, 0.75f, false}, {500, 0.625f, false}, {1800, 0.5f, true}, {3000, 0.1f, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        ShortAllpass short_stepped, short_blocked;
        LongAllpass long_stepped, long_blocked;
        // Pointers to the common Allpass let one body drive both sizes. init and set_length are
        // still called on the concrete types, because the capacity goes with the type.
        Allpass *stepped = c.long_size ? (Allpass *)&long_stepped : &short_stepped;
        Allpass *blocked = c.long_size ? (Allpass *)&long_blocked : &short_blocked;
        if (c.long_size) {
            ASSERT_TRUE(init(&long_stepped) && init(&long_blocked));
            set_length(&long_stepped, c.length);
            set_length(&long_blocked, c.length);
        } else {
            ASSERT_TRUE(init(&short_stepped) && init(&short_blocked));
            set_length(&short_stepped, c.length);
            set_length(&short_blocked, c.length);
        }
        set_gain(stepped, c.gain);
        set_gain(blocked, c.gain);
        std::vector<float> in = ramp(7000);
        std::vector<float> expected = run(stepped, in), out(in.size(), -1.0f);
        // Starts with nothing noted and is passed to each block in turn, so the check after the
        // loop covers the whole run.
        FiniteLanes lanes = {};
        in_blocks(in.size(), c.length, [&](size_t from, int32_t n) {
            allpass_block(blocked, in.data() + from, out.data() + from, &lanes, n);
        });
        EXPECT_TRUE(same_bits(out, expected));
        EXPECT_TRUE(same_ring(stepped->ring, blocked->ring));
        EXPECT_TRUE(all_finite(&lanes));
        // An infinity stored in any lane is noted.
        for (int32_t at : {0, 5, 8}) {
            // Lanes 0 and 5 lie in the first group of eight, and 8 is the remainder after it. A
            // fresh record for each pass keeps the passes apart, and so does the ring: the three
            // blocks write 27 samples, and the shortest length here is 107.
            FiniteLanes after = {};
            std::vector<float> x(9, 1.0f), y(9);
            // The output becomes infinite and the stored value is infinity minus g times infinity,
            // a NaN. That is not finite either, so it must be noted too.
            x[(size_t)at] = INFINITY;
            allpass_block(blocked, x.data(), y.data(), &after, 9);
            EXPECT_FALSE(all_finite(&after)) << at;
        }
        release(stepped);
        release(blocked);
    }
}

// For these gains of at most 1 that are powers of two, the bound is FLT_MIN, 2^-126, divided by
// the gain's magnitude: 0.5 gives 2^-125 and 2^-20 gives 2^-106. The result is 0 for the rest:
// 0.75, 2, zero, a subnormal gain, infinity and NaN.
TEST_F(ElementTest, ExactScalingStartsWhereTheProductIsNormal) {
    const struct {
        float gain;
        float exact_from;
    } cases[] = {
        {0.5f, 0x1p-125f}, {-0.5f, 0x1p-125f}, {1.0f, FLT_MIN},   {0x1p-20f, 0x1p-106f}, {0.75f, 0.0f},
        {2.0f, 0.0f},      {0.0f, 0.0f},       {0x1p-140f, 0.0f}, {INFINITY, 0.0f},      {NAN, 0.0f},
    };
    for (const auto &c : cases) EXPECT_EQ(bits(exact_scaling_from(c.gain)), bits(c.exact_from)) << c.gain;
}

// A gain that is a power of two runs its block form in float; values the
// gain would scale below the normal range send their runs back to double.
// Inputs about that bound, zeros, subnormals, extremes and infinities, and
// a tail fading through it, with subnormals kept and flushed.
TEST_F(ElementTest, PowerOfTwoGainBlockFormIsItsStepsAboutTheNormalRange) {
    const float edges[] = {0.0f,           -0.0f,       FLT_MIN,    -FLT_MIN,
                           1.5f * FLT_MIN, 0x1p-125f,   -0x1p-125f, nextafterf(0x1p-125f, 0.0f),
                           3.0f * FLT_MIN, FLT_MIN / 2, 1e-3f,      -0.75f,
                           1e30f,          FLT_MAX,     -FLT_MAX,   INFINITY,
                           -INFINITY};
    std::vector<float> edge_input, tail_input;
    for (size_t i = 0; i < 3000; ++i) {
        // There are 17 edges and 7 shares no factor with 17, so the stride visits each of them in
        // mixed order. The factor runs from 1 to 1.5 and moves values off the exact bounds; it
        // also carries FLT_MAX over into infinity.
        edge_input.push_back(edges[(i * 7) % std::size(edges)] * (1.0f + (float)(i % 5) * 0.125f));
        // The magnitude starts at 1e-35, passes FLT_MIN after roughly 1350 samples and ends near
        // 3e-42, well into the subnormals. Every third sample is negative.
        tail_input.push_back((i % 3 == 0 ? -1e-35f : 1e-35f) * powf(0.995f, (float)i));
    }
    for (float gain : {0.5f, -0.5f, 1.0f, 0.25f}) {
        for (bool flushed : {false, true}) {
            for (const std::vector<float> *in : {&edge_input, &tail_input}) {
                SCOPED_TRACE(::testing::Message()
                             << "gain " << gain << (flushed ? ", flushed" : "") << (in == &tail_input ? ", tail" : ""));
                ShortAllpass stepped, blocked;
                ASSERT_TRUE(init(&stepped) && init(&blocked));
                set_length(&stepped, 142);
                set_length(&blocked, 142);
                set_gain(&stepped, gain);
                set_gain(&blocked, gain);
                // Set only around the steps and the blocks, which assert nothing.
                const FpMode mode = flush_subnormals();
                // flush_subnormals returns the mode it replaced. The unflushed case puts that back
                // at once, the flushed case only after the blocks, so the stepped and the blocked
                // run share one mode in both cases.
                if (!flushed) restore_fp_mode(mode);
                std::vector<float> expected = run(&stepped, *in), out(in->size(), -1.0f);
                // Needed for the call but not checked afterwards: the edge input holds infinities,
                // so the stored values are not all finite.
                FiniteLanes lanes = {};
                in_blocks(in->size(), 142, [&](size_t from, int32_t n) {
                    allpass_block(&blocked, in->data() + from, out.data() + from, &lanes, n);
                });
                if (flushed) restore_fp_mode(mode);
                EXPECT_TRUE(same_bits(out, expected));
                // Compares what was stored as well as what came out, since a wrong value in the
                // ring would otherwise show only one length later.
                EXPECT_TRUE(same_ring(stepped.ring, blocked.ring));
                release(&stepped);
                release(&blocked);
            }
        }
    }
}

// -------------------------------------------------------------- SineTable

TEST_F(ElementTest, SineTableHoldsOneCycle) {
    SineTable table;
    ASSERT_TRUE(init(&table));
    // 1024 floats of four bytes. The quarter points, 256 and 768, hold exactly 1 and -1.
    EXPECT_EQ(runtime.calls(), (std::vector<std::string>{"t_getbytes 4096"}));
    EXPECT_EQ(table.size, 1024);
    EXPECT_EQ(bits(table.samples[0]), 0u);
    EXPECT_EQ(table.samples[256], 1.0f);
    EXPECT_EQ(table.samples[768], -1.0f);
    // sin(3.141592654) = -(3.141592654 - pi), about -4.1e-10, not 0.
    EXPECT_NEAR(table.samples[512], -4.10206857e-10, 1e-15);
    EXPECT_LT(table.samples[512], 0.0f);
    for (int i = 0; i < 1024; ++i) {
        // The tolerance of 1e-6 is too wide to tell the tiny value at 512 from 0, which is why
        // that point has its own check above.
        ASSERT_NEAR(table.samples[i], sin(2.0 * M_PI * i / 1024.0), 1e-6) << i;
    }
    release(&table);
    release(&table);
    EXPECT_EQ(count_calls("t_freebytes 4096"), 1);
    EXPECT_EQ(table.samples, nullptr);
}

// A failed init leaves samples null, and the release that follows must free nothing.
TEST_F(ElementTest, SineTableReportsAMissingBlock) {
    SineTable table;
    runtime.allocator().fail_request(1);
    EXPECT_FALSE(init(&table));
    EXPECT_EQ(table.samples, nullptr);
    release(&table);
    EXPECT_EQ(count_calls("t_freebytes 4096"), 0);
}

// ------------------------------------------------------------ interp_read

TEST_F(ElementTest, InterpReadFeedsBackThePreviousResult) {
    // Small whole numbers, so each result is exact. Point 0 stands out from the rest, which shows
    // when the upper neighbour has wrapped round to it.
    const float v[] = {8.0f, 1.0f, 2.0f, 4.0f};
    struct Case {
        float position;
        float previous;
        float expected;
    };
    const Case cases[] = {
        {2.25f, 2.0f, 2.5f},   // (4 - 2) * 0.25 + 2
        {2.25f, 0.0f, 3.0f},   // (4 - 0) * 0.25 + 2
        {1.0f, 100.0f, 1.0f},  // no fraction: the lower point
        {3.5f, 2.0f, 7.0f},    // upper neighbour wraps to point 0: (8 - 2) * 0.5 + 4
        {3.75f, 0.0f, 10.0f},  // (8 - 0) * 0.75 + 4
        {0.5f, 1.0f, 8.0f},    // (1 - 1) * 0.5 + 8
    };
    for (const Case &c : cases) {
        // The result is (upper - previous) * fraction + lower, where plain linear interpolation
        // would subtract the lower point. It therefore depends on the order of calls as well as on
        // the position.
        EXPECT_EQ(interp_read(v, c.position, 4, c.previous), c.expected) << c.position << " " << c.previous;
    }
}

// ------------------------------------------------------ ModulatedAllpass

class ModulatedTest : public ElementTest {
protected:
    // The base sets up the runtime that both inits allocate from. The table comes before the
    // allpass, which keeps a pointer to it.
    void SetUp() override {
        ElementTest::SetUp();
        ASSERT_TRUE(init(&table));
        ASSERT_TRUE(init(&allpass, &table));
    }
    // Undoes SetUp in reverse: the allpass goes before the table it points to, and the base comes
    // last so that both blocks are back when it finishes. A test may have released the allpass
    // already, as a second release frees nothing.
    void TearDown() override {
        release(&allpass);
        release(&table);
        ElementTest::TearDown();
    }
    SineTable table;
    ModulatedAllpass allpass;
};

TEST_F(ModulatedTest, InitZeroesEverything) {
    EXPECT_EQ(allpass.ring.capacity, 1000);
    // Looks at the last call because the log already holds the table's 4096 bytes from SetUp.
    EXPECT_EQ(runtime.calls().back(), "t_getbytes 4000");
    EXPECT_EQ(allpass.ring.ring_end, allpass.ring.buffer + 1000);
    EXPECT_EQ(allpass.ring.write_pos, allpass.ring.buffer);
    EXPECT_EQ(allpass.write_index, 0);
    EXPECT_EQ(allpass.length, 0);
    // The pointer itself is kept, not a copy of the samples, so the table must outlive the
    // allpass.
    EXPECT_EQ(allpass.sine, &table);
    EXPECT_EQ(allpass.lfo_increment, 0.0f);
    EXPECT_EQ(allpass.lfo_phase, 0.0f);
    EXPECT_EQ(allpass.excursion, 0.0f);
    EXPECT_EQ(allpass.last_tap, 0.0f);
    EXPECT_EQ(allpass.last_lfo, 0.0f);
}

// This element applies the gain with the opposite sign to the plain allpasses, hence 0.7 here
// against -0.7 below. With no LFO and no excursion the tap stays at the set length.
TEST_F(ModulatedTest, WithTheLfoStoppedItIsAPlainAllpassOfMinusG) {
    set_length(&allpass, 672);
    set_gain(&allpass, 0.7f);
    LongAllpass plain;
    ASSERT_TRUE(init(&plain));
    set_length(&plain, 672);
    set_gain(&plain, -0.7f);
    std::vector<float> in(3000, 0.0f);
    // Impulses of 0.3, 0.9, 1.5, 0.6 and 1.2 in turn. Since 672 is not a multiple of 97, the first
    // echoes fall between the inputs and can be told from them.
    for (size_t n = 0; n < in.size(); n += 97) in[n] = (float)((n % 5) + 1) * 0.3f;
    EXPECT_EQ(run(&allpass, in), run(&plain, in));
    release(&plain);
}

TEST_F(ModulatedTest, ImpulseWithTheLfoStopped) {
    set_length(&allpass, 672);
    set_gain(&allpass, 0.7f);
    // 673 samples reach just as far as the first echo, at index 672.
    std::vector<float> out = run(&allpass, impulse(673));
    EXPECT_EQ(bits(out[0]), bits(-0.7f));
    // 1 + 0.7 * -0.7, from the floats
    EXPECT_EQ(bits(out[672]), bits((float)(1.0 + (double)-0.7f * (double)0.7f)));
    EXPECT_NEAR(out[672], 0.51f, 1e-6);
    for (size_t n = 1; n < 672; ++n) ASSERT_EQ(out[n], 0.0f) << n;
}

TEST_F(ModulatedTest, SetRateGivesTableIncrementPerSample) {
    // The increment is counted in table points: rate * 1024 / sample rate, about 0.0264, so one
    // LFO cycle takes about 38800 samples.
    set_rate(&allpass, 1.13671f, 44100.0f);
    EXPECT_EQ(bits(allpass.lfo_rate), bits(1.13671f));
    EXPECT_NEAR(allpass.lfo_increment, 0.0263944, 5e-8);
    EXPECT_EQ(bits(allpass.lfo_increment), bits((float)((double)1.13671f * 1024.0 / 44100.0)));
    // A later rate changes only the speed.
    step(&allpass, 0.0f);
    // Taken after a step, so the phase is no longer 0 and a reset by the second set_rate would
    // show.
    float phase = allpass.lfo_phase;
    set_rate(&allpass, 1.11718f, 48000.0f);
    EXPECT_EQ(allpass.lfo_phase, phase);
}

TEST_F(ModulatedTest, SetRateWithoutAUsableIncrementStopsTheLfo) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float rate;
        float sample_rate;
    };
    const Case cases[] = {
        {1.13671f, 0.0f}, {1.13671f, -0.0f},    {1.13671f, -44100.0f}, {1.13671f, nan},
        {1.13671f, inf},  {44100.0f, 44100.0f},  // an increment of the whole table
        {1e30f, 1.0f},    {inf, 44100.0f},      {nan, 44100.0f},       {-1.0f, 44100.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz at " << c.sample_rate);
        // A working rate goes in first, so a bad one has to replace the increment with 0 and
        // cannot pass by finding 0 there.
        set_rate(&allpass, 1.0f, 44100.0f);
        ASSERT_GT(allpass.lfo_increment, 0.0f);
        set_rate(&allpass, c.rate, c.sample_rate);
        // Bits ask for positive zero, so a sample rate of -0 must not leave a negative one behind.
        EXPECT_EQ(bits(allpass.lfo_increment), 0u);
        float phase = allpass.lfo_phase;
        // With the LFO stopped a step must leave the phase where it was, not return it to 0.
        step(&allpass, 0.0f);
        EXPECT_EQ(allpass.lfo_phase, phase);
    }
    // Just below the table size still runs.
    set_rate(&allpass, 1023.0f, 1024.0f);
    EXPECT_EQ(allpass.lfo_increment, 1023.0f);
}

TEST_F(ModulatedTest, LfoPhaseNeverReachesTheTableSize) {
    set_rate(&allpass, 256.0f, 1024.0f);
    ASSERT_EQ(allpass.lfo_increment, 256.0f);
    // Four steps of 256 make one cycle of 1024, and the fourth lands exactly on the table size and
    // must become 0.
    const float expected[] = {256.0f, 512.0f, 768.0f, 0.0f, 256.0f};
    for (float phase : expected) {
        step(&allpass, 0.0f);
        EXPECT_EQ(allpass.lfo_phase, phase);
    }
    // With an increment of 1000 almost every step wraps, and the phase falls by 24 each time. A
    // phase of 1024 or more would index past the table.
    set_rate(&allpass, 1000.0f, 1024.0f);
    for (int n = 0; n < 5000; ++n) {
        step(&allpass, 0.0f);
        ASSERT_GE(allpass.lfo_phase, 0.0f);
        ASSERT_LT(allpass.lfo_phase, 1024.0f);
    }
}

// The phase moves on before the table is read. An increment of 256 puts the first read on the
// sine's peak, where the old order of read and advance would give the 0 at the start.
TEST_F(ModulatedTest, FirstStepReadsTheTableAtOneIncrement) {
    set_rate(&allpass, 256.0f, 1024.0f);
    step(&allpass, 0.0f);
    EXPECT_EQ(allpass.last_lfo, 1.0f);  // point 256, not point 0
}

// The allpass keeps its position twice, as a pointer and as an index. They must move and wrap
// together, or the taps, worked out from the index, would miss the samples stored through the
// pointer.
TEST_F(ModulatedTest, WriteIndexWrapsWithWritePos) {
    set_length(&allpass, 10);
    for (int n = 1; n < 1000; ++n) {
        step(&allpass, 0.5f);
        ASSERT_EQ(allpass.write_index, n);
        ASSERT_EQ(allpass.ring.write_pos, allpass.ring.ring_start + n);
    }
    step(&allpass, 0.5f);
    EXPECT_EQ(allpass.write_index, 0);
    EXPECT_EQ(allpass.ring.write_pos, allpass.ring.ring_start);
}

TEST_F(ModulatedTest, SetLengthFallbackAllowsForTheExcursion) {
    struct Case {
        float excursion;
        int32_t requested;
        int32_t expected;
        bool reported;  // with the long allpass's line
    };
    // The replacement lengths are 1001 less the whole part of the excursion: 1001 - 16 = 985 and
    // 1001 - 15 = 986. Valid requests are kept as they are: 1000 stands even with an excursion of
    // 16.11.
    const Case cases[] = {
        {16.11f, 0, 985, true},  {0.0f, 0, 1001, true},       {15.87f, 1001, 986, true},
        {16.11f, -5, 985, true}, {16.11f, 1000, 1000, false}, {16.11f, 1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        runtime.console().clear();
        // Set before set_length, which reads it to work out the replacement.
        allpass.excursion = c.excursion;
        set_length(&allpass, c.requested);
        EXPECT_EQ(allpass.length, c.expected);
        if (!c.reported) {
            EXPECT_TRUE(console().empty());
        } else {
            const std::string line = console_text(LONG_ALLPASS_LENGTH_REPLACED, (long)c.requested, (long)c.expected);
            EXPECT_EQ(console(), (std::vector<ConsoleLine>{{Channel::Post, line}}));
        }
    }
}

// A block as the tank's schedule runs it: the LFO's phases, its table
// points element-wise and its values; the points of the taps element-wise,
// the taps in a recursion loop, then the outputs and writes; every third block as its steps one after the
// other, the form the tank takes when the LFO swings wide. Either way the
// same as stepping the allpass sample by sample.
TEST_F(ModulatedTest, BlockFormIsItsSteps) {
    fill_wide_sine();
    ModulatedAllpass stepped;
    ASSERT_TRUE(init(&stepped, &table));
    // Both get the same settings and share the table; one is stepped and the other runs in blocks.
    for (ModulatedAllpass *a : {&stepped, &allpass}) {
        set_length(a, 672);
        set_gain(a, 0.7f);
        a->excursion = 16.11f;
        set_rate(a, 1.13671f, 44100.0f);
    }
    std::vector<float> in = ramp(9000), out(in.size(), -1.0f);
    std::vector<float> expected = run(&stepped, in);
    size_t block = 0;
    FiniteLanes lanes = {};
    // The limit of 107 matches the local arrays. It is also far below the shortest tap, about 672
    // - 16 = 656 samples back, so no tap in a block needs a sample that the same block writes.
    in_blocks(in.size(), 107, [&](size_t from, int32_t n) {
        float lfo[107], phases[107];
        int32_t k[107], j[107], lfo_k[107], lfo_j[107];
        double f[107], lfo_f[107], taps[107];
        // A working copy of the LFO and tap memory. Changes to it reach the allpass only through
        // keep_tap_state, so both branches below must call that.
        TapState state = tap_state(&allpass);
        state.lfo_phase = lfo_phases(&allpass, state.lfo_phase, phases, 0, n);
        in_vector_parts(
            n, [&](int32_t part, int32_t count) { lfo_points_range(phases, lfo_k, lfo_j, lfo_f, part, count); });
        for (int32_t i = 0; i < n; ++i) {
            // Each value depends on the one before through last_lfo, so this loop has to run in
            // order, unlike the table points above. What is carried is the value rounded to float,
            // as in the single step.
            lfo[i] = lfo_value(lfo_k[i], lfo_j[i], lfo_f[i], state.last_lfo);
            state.last_lfo = (double)lfo[i];
        }
        // Picks blocks 2, 5, 8 and so on, so each form has to pick up from state that the other
        // left.
        if (block++ % 3 == 2) {
            // Must come before modulated_steps: the LFO has already been advanced for the whole
            // block in the copy.
            keep_tap_state(&allpass, state);
            // The steps take their taps themselves, from the last tap kept.
            modulated_steps(&allpass, lfo, in.data() + from, out.data() + from, &lanes, n);
            return;
        }
        tap_points(&allpass, state.write_index, lfo, k, j, f, n);
        // tap_at reads the last tap and replaces it through the pointer, so the taps must be taken
        // in order. They are all read before modulated_block writes to the ring.
        for (int32_t i = 0; i < n; ++i) taps[i] = tap_at(allpass.ring.buffer, k[i], j[i], f[i], &state.last_tap);
        // Only now does the copy hold the block's last tap; keeping it earlier would start the
        // next block from an old one.
        keep_tap_state(&allpass, state);
        modulated_block(&allpass, in.data() + from, taps, out.data() + from, &lanes, n);
    });
    EXPECT_TRUE(all_finite(&lanes));
    EXPECT_TRUE(same_bits(out, expected));
    EXPECT_TRUE(same_ring(stepped.ring, allpass.ring));
    // Equal outputs are not enough: a difference in the position, the phase or the memories would
    // show only in later blocks.
    EXPECT_EQ(allpass.write_index, stepped.write_index);
    EXPECT_EQ(bits(allpass.lfo_phase), bits(stepped.lfo_phase));
    EXPECT_EQ(bits(allpass.last_lfo), bits(stepped.last_lfo));
    EXPECT_EQ(bits(allpass.last_tap), bits(stepped.last_tap));
    release(&stepped);
}

TEST_F(ModulatedTest, ReleaseIsTheAllpassRelease) {
    release(&allpass);
    release(&allpass);
    // Counts the allpass's own 4000 bytes; the table's block has another size and stays until
    // TearDown, which releases the allpass a third time.
    EXPECT_EQ(count_calls("t_freebytes 4000"), 1);
    EXPECT_EQ(allpass.ring.buffer, nullptr);
}

}  // namespace
