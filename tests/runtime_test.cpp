// SPDX-License-Identifier: GPL-3.0-or-later
// The stand-in host itself: loading, instances, messages, signal chains,
// console capture and allocation accounting, shown with test-only plug-ins.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "class_list.h"
#include "tests/support.h"

namespace msp::test {
namespace {

using RuntimeHost = RuntimeTest;

// Exercises the test host by loading small fixture plug-ins, creating objects from them, sending
// messages and running signal chains, then comparing exact error texts, call logs, console lines
// and samples. The tests share one runtime whose call, problem and console logs accumulate, so a
// test clears a log before checking a later phase or after provoking entries on purpose. Objects
// are created and destroyed explicitly, and a chain is wired, compiled, filled and run in that
// order. The helper here returns the message of a thrown Error, or "(no error)" when the action
// returns, so a missing refusal shows up as a text mismatch.
std::string error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const Error &failure) {
        return failure.what();
    }
    return "(no error)";
}

TEST_F(RuntimeHost, RefusesFilesThatAreNotSignalPlugins) {
    struct Case {
        const char *fixture;
        const char *ending;
    } cases[] = {
        {"nomain~", ": no 'main' entry: not a plug-in"},
        {"noclass~", ": 'main' registered no class"},
        {"nosignal~", ": 'main' did not mark nosignal~ a signal class"},
    };
    for (const Case &c : cases) {
        std::string path = fixture_path(c.fixture);
        EXPECT_EQ(error_of([&] { runtime.load(path); }), path + c.ending);
        // A refused file must leave no entry behind: the name stays unknown after the failed load.
        EXPECT_EQ(runtime.find(c.fixture), nullptr);
    }
    std::string missing = fixture_path("absent~");
    // The tail of this message is not compared, only its start: rfind with position 0 can match
    // nowhere but at the beginning, so a result of 0 means "starts with".
    EXPECT_EQ(error_of([&] { runtime.load(missing); }).rfind(missing + ": cannot load: ", 0), 0u);
}

TEST_F(RuntimeHost, RegistersTheClassUnderItsFileName) {
    PluginClass &doubler = load_fixture("doubler~");
    EXPECT_EQ(doubler.name, "doubler~");
    EXPECT_TRUE(doubler.signal_class);
    // Addresses are compared, not contents, so a second PluginClass with equal fields would fail
    // here.
    EXPECT_EQ(&load_fixture("doubler~"), &doubler) << "a second load gives the class already known";
    EXPECT_EQ(runtime.find("doubler~"), &doubler);
}

// The same file name in two folders: the first file loaded is the class;
// the second is refused with both paths, the first again (by another path
// to it) is the class already known, and the first under another name is
// refused too.
TEST_F(RuntimeHost, KnowsAClassByItsFileNotByItsFileName) {
    namespace fs = std::filesystem;
    // The process id gives each running test process a folder of its own, so parallel runs do not
    // overwrite each other's copies.
    const fs::path base = fs::temp_directory_path() / ("msp-twins-" + std::to_string(getpid()));
    fs::create_directories(base / "a");
    fs::create_directories(base / "b");
    for (const char *folder : {"a", "b"}) {
        fs::copy_file(fixture_path("doubler~"), base / folder / "twin~.so", fs::copy_options::overwrite_existing);
    }
    // create_symlink throws if the name already exists, so a link left from an interrupted run
    // with the same process id has to go first. Removing a file that is not there is no error.
    fs::remove(base / "alias~.so");
    fs::create_symlink(base / "a" / "twin~.so", base / "alias~.so");
    // The class records the resolved path, so the expected text is resolved too; the temporary
    // folder may itself be reached through a symbolic link.
    const std::string first = fs::canonical(base / "a" / "twin~.so").string();

    PluginClass &twin = runtime.load((base / "a" / "twin~.so").string());
    EXPECT_EQ(twin.name, "twin~");
    EXPECT_EQ(twin.path, first);
    EXPECT_EQ(&runtime.load((base / "b" / ".." / "a" / "twin~.so").string()), &twin);
    const std::string second = (base / "b" / "twin~.so").string();
    // The refused file appears as the caller spelled it, while the file already loaded appears by
    // its canonical path.
    EXPECT_EQ(error_of([&] { runtime.load(second); }), second + ": class twin~ is already loaded from " + first);
    const std::string alias = (base / "alias~.so").string();
    EXPECT_EQ(error_of([&] { runtime.load(alias); }), alias + ": " + first + " is already loaded as class twin~");
    EXPECT_EQ(runtime.find("alias~"), nullptr);
    fs::remove_all(base);
}

// Used in two ways: as the exact list of C names the runtime must export, and as the filter that
// picks host calls out of a plug-in's undefined symbols. A new host operation has to be added here
// or the export comparison fails.
const std::set<std::string> host_operations = {
    "setup",     "addmess",    "addfloat",           "addint",      "newobject",  "outlet_new",
    "post",      "error",      "z_add_signalmethod", "z_dsp_setup", "z_dsp_free", "dsp_add",
    "sys_getsr", "t_getbytes", "t_freebytes"};

std::vector<std::string> dynamic_symbols(const std::string &path, const char *which) {
    return lines_of(command_output(std::string("nm -D ") + which + " --format=just-symbols '" + path + "'"));
}

// The runtime's C names are the host operations, each of them under the
// version MSP_HOST_1 (beside the names of its two versions); every
// plug-in exports only main and refers to each host operation under that
// version.
TEST(RuntimeExports, HostOperationsCarryTheirOwnVersion) {
    std::set<std::string> c_names;
    for (const std::string &symbol : dynamic_symbols(MSP_RUNTIME_LIBRARY, "--defined-only")) {
        // Mangled C++ names begin with _Z and are left out. The test is case-sensitive, so
        // z_dsp_setup and its like stay in.
        if (symbol.rfind("_Z", 0) != 0) c_names.insert(symbol);
    }
    std::set<std::string> expected = {"MSP_HOST_1", "MSP_RUNTIME_1"};
    // nm writes @@ before the default version of a defined symbol, but a single @ in a reference
    // to it, which is why the plug-in check below uses the shorter form.
    for (const std::string &operation : host_operations) expected.insert(operation + "@@MSP_HOST_1");
    EXPECT_EQ(c_names, expected);

    for (const class_list::ClassFacts &facts : class_list::CLASSES) {
        const std::string path = plugin_path(facts.name);
        EXPECT_EQ(dynamic_symbols(path, "--defined-only"), std::vector<std::string>{"main"}) << path;
        size_t referred = 0;
        for (const std::string &symbol : dynamic_symbols(path, "--undefined-only")) {
            const std::string bare = symbol.substr(0, symbol.find('@'));
            // Other undefined symbols, such as those of the C library, are not the host's and are
            // passed over. A host operation referred to without a version still gets past this
            // filter, because its bare name equals the whole symbol, and then fails the
            // comparison.
            if (host_operations.count(bare) == 0) continue;
            EXPECT_EQ(symbol, bare + "@MSP_HOST_1") << path;
            ++referred;
        }
        EXPECT_GE(referred, 5u) << path << ": setup, addmess, newobject, z_dsp_setup and outlet_new at least";
    }
}

// What the process writes on its standard error while `action` runs.
std::string stderr_of(const std::function<void()> &action) {
    // Text already buffered must reach the real standard error before the descriptor is switched,
    // or it would land in the capture.
    std::fflush(stderr);
    FILE *capture = std::tmpfile();
    if (capture == nullptr) return "(no temporary file)";
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    action();
    // Flushed while the descriptor still points at the temporary file; after the switch back,
    // buffered output would go to the real standard error.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares its file offset with the capture stream, so writing has
    // left the position at the end of the text.
    std::rewind(capture);
    std::string text;
    char buffer[256];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) text.append(buffer, got);
    std::fclose(capture);
    return text;
}

// A library that is no plug-in, loaded into this process beside the
// runtime, calls error(3): the C library's runs, not the host operation.
TEST_F(RuntimeHost, AnotherLibrarysErrorIsTheCLibrarys) {
    void *library = dlopen(MSP_LIBC_USER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto report = reinterpret_cast<void (*)(const char *)>(dlsym(library, "libc_user_report"));
    ASSERT_NE(report, nullptr);
    const std::string printed = stderr_of([&] { report("a library's complaint"); });
    // This is the C library's format: program name, message, then the text for an error number,
    // here the one for ENOENT. The empty console and call log below show that the host's function
    // of the same name was not entered.
    EXPECT_EQ(printed, std::string(program_invocation_name) + ": a library's complaint: No such file or directory\n");
    EXPECT_TRUE(console().empty());
    EXPECT_TRUE(runtime.calls().empty());
    dlclose(library);
}

TEST_F(RuntimeHost, RecordsTheHostCallsOfRegistrationAndConstruction) {
    load_fixture("leaky~");
    EXPECT_EQ(runtime.calls(),
              (std::vector<std::string>{"setup", "addmess dsp", "addmess assist", "z_add_signalmethod"}));
    // Clearing here separates the calls made by registration from those made by construction.
    runtime.calls().clear();
    Object &leaky = runtime.create(*runtime.find("leaky~"));
    EXPECT_EQ(runtime.calls(),
              (std::vector<std::string>{"newobject", "z_dsp_setup 1", "outlet_new signal", "t_getbytes 64"}));
    runtime.destroy(leaky);
    ASSERT_EQ(runtime.allocator().live_blocks(), 1u) << "the block leaky~ never returns";
    std::string problem;
    // The live entry pairs the block with its size. It is copied out and released by hand with the
    // matching size, so the deliberate leak does not stay in the allocator's accounts.
    auto leaked = *runtime.allocator().live().begin();
    EXPECT_EQ(leaked.second, 64);
    runtime.allocator().release(leaked.first, leaked.second, problem);
}

TEST_F(RuntimeHost, AConstructorWithoutInstanceIsCouldNotCreate) {
    PluginClass &nocreate = load_fixture("nocreate~");
    EXPECT_EQ(error_of([&] { runtime.create(nocreate); }), "nocreate~: could not create");
}

TEST_F(RuntimeHost, TheFaultSwitchFailsTheChosenRequest) {
    PluginClass &doubler = load_fixture("doubler~");
    uint64_t before = runtime.allocator().requests();
    runtime.allocator().fail_request(1);
    EXPECT_EQ(error_of([&] { runtime.create(doubler); }), "doubler~: could not create");
    // The failed request is counted as well, and the constructor makes no further request after
    // it.
    EXPECT_EQ(runtime.allocator().requests(), before + 1);
    Object &made = runtime.create(doubler);  // the switch fires once only
    runtime.destroy(made);
}

TEST_F(RuntimeHost, MessagesTheClassDoesNotBindAreErrors) {
    Object &doubler = runtime.create(load_fixture("doubler~"));
    EXPECT_EQ(error_of([&] { runtime.send_float(doubler, 0, 1.0); }), "doubler~: no method for float");
    EXPECT_EQ(error_of([&] { runtime.send_int(doubler, 0, 1); }), "doubler~: no method for int");
    EXPECT_EQ(error_of([&] { runtime.getinfo(doubler); }), "doubler~: no method for 'getinfo'");
    runtime.destroy(doubler);
}

TEST_F(RuntimeHost, CatchesFreesOfUnknownBlocksAndWrongSizes) {
    Object &wrongfree = runtime.create(load_fixture("wrongfree~"));
    runtime.destroy(wrongfree);
    // The block leaves the accounts even though the size given was wrong; the mismatch is reported
    // as a problem instead.
    EXPECT_EQ(runtime.allocator().live_blocks(), 0u);
    ASSERT_EQ(runtime.problems().size(), 1u);
    EXPECT_EQ(runtime.problems()[0], "t_freebytes: block of 256 bytes freed with a size of 128");

    runtime.problems().clear();
    int local = 0;
    t_freebytes(&local, 4);
    ASSERT_EQ(runtime.problems().size(), 1u);
    EXPECT_NE(runtime.problems()[0].find("was not obtained from the host (4 bytes)"), std::string::npos);
    runtime.problems().clear();
}

TEST_F(RuntimeHost, HostCallsOutOfPlaceAreCaughtNotObeyed) {
    // Both calls come straight from the test body, with no dsp method or registration in progress.
    // Each leaves a problem entry and returns, rather than throwing.
    dsp_add(nullptr, 0);
    addmess(nullptr, "dsp", TYPE_DIRECT, TYPE_NONE);
    EXPECT_EQ(runtime.problems(), (std::vector<std::string>{"dsp_add called outside a dsp method",
                                                            "addmess called outside a plug-in's registration"}));
    runtime.problems().clear();
}

TEST_F(RuntimeHost, ConsoleKeepsEachLineWithItsChannel) {
    post("%s: length %ld invalid", "allpass", -3L);
    error("%s: bad", "x~");
    EXPECT_EQ(console(),
              (std::vector<ConsoleLine>{{Channel::Post, "allpass: length -3 invalid"}, {Channel::Error, "x~: bad"}}));
    EXPECT_EQ(runtime.calls(), (std::vector<std::string>{"post", "error"}));
}

// Threads each making, messaging, running and freeing plates of their own,
// at two sample rates: each gets what one thread alone gets at its rate,
// and its console holds its own lines only.
TEST_F(RuntimeHost, ThreadsRunInstancesOfTheirOwnAtOnce) {
    PluginClass &plate = load("platetank~");
    // Longer than the plate takes to answer, about 4200 samples.
    std::vector<float> noise(8192);
    // A fixed formula rather than a random source, so that every render gets identical input and
    // outputs can be compared exactly.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>(std::sin(0.37 * i * i));
    const float rates[] = {44100.0f, 48000.0f};
    auto render = [&](float rate) {
        Object *object;
        {
            // The sample rate belongs to the shared runtime, so setting it and creating the object
            // form one step under the lock. Without it, another thread could change the rate in
            // between.
            std::lock_guard<std::recursive_mutex> hold(runtime.mutex());
            runtime.set_sample_rate(rate);
            object = &runtime.create(plate, {300.0});
        }
        runtime.send_float(*object, 0, 1.0);
        runtime.send_float(*object, 1, 150.0);
        std::vector<std::vector<float>> out = run_object(*object, {noise}, 64, rate);
        runtime.destroy(*object);
        return out;
    };
    std::vector<std::vector<float>> alone[2] = {render(rates[0]), render(rates[1])};
    // If both rates gave the same output, a thread working at the wrong rate would go unnoticed.
    ASSERT_NE(alone[0], alone[1]);
    runtime.console().clear();
    constexpr int threads = 8, rounds = 20;
    std::vector<int> wrong(threads, 0), foreign_lines(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Neighbouring threads start at opposite rates and each alternates: thread 0
                // begins at 44100, thread 1 at 48000, and both switch in the next round. Each
                // thread writes only its own elements of the result vectors, so these need no
                // lock.
                if (render(rates[(t + r) % 2]) != alone[(t + r) % 2]) ++wrong[t];
            }
            // Each round's float at the left inlet prints one line, here.
            std::vector<ConsoleLine> lines = runtime.console().lines();
            // With 20 rounds, 20 lines are expected: 21 would give 1, and 19 would give -1, so
            // lost lines show as well. A line with another text adds one more.
            foreign_lines[t] = static_cast<int>(lines.size()) - rounds;
            for (const ConsoleLine &line : lines) {
                if (line.text != "platetank~: left inlet does not accept floats") ++foreign_lines[t];
            }
            runtime.console().clear();
        });
    }
    for (std::thread &worker : workers) worker.join();
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
    EXPECT_EQ(foreign_lines, std::vector<int>(threads, 0));
    EXPECT_TRUE(console().empty());
    runtime.calls().clear();
}

TEST_F(RuntimeHost, UnconnectedInletsGetZeroVectors) {
    Object &doubler = runtime.create(load_fixture("doubler~"));
    SignalChain chain(8, 44100.0f);
    chain.add(doubler);
    chain.tap(doubler, 0);
    chain.compile();
    chain.run();
    // Bits are compared because -0.0 equals 0.0 as a float but has a different pattern.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(chain.output(doubler, 0)[i]), 0u);
    runtime.destroy(doubler);
}

TEST_F(RuntimeHost, SumsEveryConnectionIntoAnInletInOrder) {
    PluginClass &doubler = load_fixture("doubler~");
    Object &a = runtime.create(doubler), &b = runtime.create(doubler), &sum = runtime.create(doubler);
    SignalChain chain(4, 48000.0f);
    chain.connect(a, 0, sum, 0);  // added before its sources: the chain sorts them
    chain.connect(b, 0, sum, 0);
    chain.feed(a, 0);
    chain.feed(b, 0);
    chain.tap(sum, 0);
    chain.compile();
    EXPECT_EQ(runtime.sample_rate(), 48000.0f) << "sys_getsr follows the chain";
    for (int i = 0; i < 4; ++i) {
        chain.input(a, 0)[i] = static_cast<float>(i);
        chain.input(b, 0)[i] = 10.0f;
    }
    chain.run();
    // Each source doubles its input and the last object doubles the total: at i = 3 they give 6
    // and 20, which sum to 26 and come out as 52.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(chain.output(sum, 0)[i], 2.0f * (2.0f * i + 20.0f));
    for (Object *object : {&a, &b, &sum}) runtime.destroy(*object);
}

TEST_F(RuntimeHost, HonoursTheNoInPlaceFlag) {
    struct Case {
        const char *fixture;
        bool shares_vector;
    } cases[] = {{"doubler~", false}, {"inplace~", true}};
    for (const Case &c : cases) {
        Object &object = runtime.create(load_fixture(c.fixture));
        SignalChain chain(4, 44100.0f);
        chain.feed(object, 0);
        chain.tap(object, 0);
        chain.compile();
        const std::vector<intptr_t> &list = chain.routines().at(0).list;
        // Entries 1 and 2 of the perform arguments are compared as addresses; they are equal when
        // the input and output signals were given the same vector.
        EXPECT_EQ(list[1] == list[2], c.shares_vector) << c.fixture;
        for (int i = 0; i < 4; ++i) chain.input(object, 0)[i] = 1.5f;
        chain.run();
        EXPECT_EQ(chain.output(object, 0)[3], 3.0f) << c.fixture;
        EXPECT_EQ(chain.input(object, 0)[3], 1.5f) << "the caller's vector is never written: " << c.fixture;
        runtime.destroy(object);
    }
}

TEST_F(RuntimeHost, AWrongPerformPointerStopsTheChain) {
    Object &bad = runtime.create(load_fixture("badpointer~"));
    SignalChain chain(4, 44100.0f);
    chain.feed(bad, 0);
    chain.tap(bad, 0);
    chain.compile();
    EXPECT_EQ(error_of([&] { chain.run(); }),
              "badpointer~: perform routine returned its argument list advanced by 3 entries instead of 4");
    // A failed run leaves the chain uncompiled, so trying again is refused before any perform
    // routine is called.
    EXPECT_EQ(error_of([&] { chain.run(); }), "the signal chain must be compiled before it runs");
    runtime.destroy(bad);
}

TEST_F(RuntimeHost, RefusesLoopsAndSignalsThatDoNotExist) {
    PluginClass &doubler = load_fixture("doubler~");
    Object &a = runtime.create(doubler), &b = runtime.create(doubler);
    SignalChain chain(4, 44100.0f);
    EXPECT_EQ(error_of([&] { chain.connect(a, 1, b, 0); }), "doubler~: no signal outlet 1");
    EXPECT_EQ(error_of([&] { chain.feed(a, -1); }), "doubler~: no signal inlet -1");
    // Each connection is valid by itself and is accepted; the loop is found only when compile has
    // to put the objects in order.
    chain.connect(a, 0, b, 0);
    chain.connect(b, 0, a, 0);
    EXPECT_EQ(error_of([&] { chain.compile(); }), "the signal chain has a loop");
    EXPECT_EQ(error_of([&] { SignalChain(4, 0.0f); }), "sample rate 0.000000 is not a positive finite number");
    runtime.destroy(a);
    runtime.destroy(b);
}

}  // namespace
}  // namespace msp::test
