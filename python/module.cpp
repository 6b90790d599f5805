// SPDX-License-Identifier: GPL-3.0-or-later
// msp_plugins._msp_plugins: the classes of the collection hosted on the
// runtime for Python, numpy arrays in and out.
//
// Every runtime operation (load, create, destroy, a message, a chain's
// compile) runs with the GIL held and the runtime's lock; only the vectors'
// runs, which call the host for nothing, run without the GIL, so that
// threads on instances of their own run at once.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tools/core/assist.h"
#include "tools/core/lookup.h"
#include "tools/core/tool.h"
#include "tools/render/render_loop.h"

namespace py = pybind11;

namespace {

// The folder this module was loaded from.
std::string module_folder() {
    // dladdr maps an address to the shared object that contains it, so asking about this very
    // function yields the module's own file wherever it was loaded from. When the lookup fails,
    // the answer is ".", the current folder.
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&module_folder), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path(info.dli_fname);
    // "/opt/site/mod.so" gives "/opt/site", and a bare "mod.so" gives ".". The callers add their
    // own "/" after the result.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// MSPHOST_PATH, then the plug-in folders of an install and of the build
// tree relative to this module, wherever either was copied.
std::vector<std::string> plugin_folders() {
    // The order of this list is the search order, so a folder named in the environment comes ahead
    // of the two built-in ones.
    std::vector<std::string> folders = msphost::path_folders();
    std::string here = module_folder();
    for (const char *relative : {MSP_PYTHON_INSTALL_PLUGINS, MSP_PYTHON_BUILD_PLUGINS}) {
        char resolved[PATH_MAX];
        std::string beside = here + "/" + relative;
        // realpath fails for a folder that does not exist. The unresolved path is kept then, so
        // the list still shows where the module would look.
        folders.push_back(realpath(beside.c_str(), resolved) != nullptr ? std::string(resolved) : beside);
    }
    return folders;
}

const char *const listing = "msp_plugins.classes()";

// What the plug-ins printed in this thread since the last call, and what
// the host caught them doing wrong, which becomes a RuntimeWarning; the
// log of host calls is dropped, so that it does not grow with every
// instance made.
std::vector<msp::ConsoleLine> take_console() {
    msp::Runtime &runtime = msp::Runtime::get();
    std::vector<std::string> problems;
    std::vector<msp::ConsoleLine> lines;
    {
        // One hold of the lock covers the copy and the clearing, so a line or problem added by
        // another thread cannot fall between the two and be lost.
        std::lock_guard<std::recursive_mutex> hold(runtime.mutex());
        lines = runtime.console().lines();
        runtime.console().clear();
        // The swap leaves the runtime with the empty local vector, which both takes the problems
        // and clears them.
        problems.swap(runtime.problems());
        runtime.calls().clear();
    }
    // Warnings are raised after the lock is released, since a warning can run Python code of the
    // user's (filters, showwarning).
    for (const std::string &problem : problems) {
        // PyErr_WarnEx returns a negative value when a filter turns the warning into an exception.
        // That exception is already set in Python and only has to be carried through the C++
        // frames.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, ("msp_plugins: the host caught: " + problem).c_str(), 1) < 0) {
            throw py::error_already_set();
        }
    }
    return lines;
}

py::list console_list(const std::vector<msp::ConsoleLine> &lines) {
    py::list list;
    for (const msp::ConsoleLine &line : lines) {
        list.append(py::make_tuple(line.channel == msp::Channel::Error ? "error" : "post", line.text));
    }
    return list;
}

msp::PluginClass &load(const std::string &name) {
    std::string path = msphost::find_plugin_in(plugin_folders(), name, listing);
    return msp::Runtime::get().load(path);
}

// A float32 array of the native byte order, C-contiguous, of one or two
// dimensions; anything else is refused, never converted, so that what runs
// is exactly what was given.
py::array samples_of(const py::handle &given, const char *what, bool one_dimension_too) {
    if (!py::isinstance<py::array>(given)) {
        throw py::type_error(std::string(what) + ": expected a numpy array of float32, got " +
                             std::string(py::str(py::type::of(given).attr("__name__"))));
    }
    py::array array = py::reinterpret_borrow<py::array>(given);
    // With flags 0 this tests the element type alone, with no conversion and no look at the
    // layout. The layout gets its own test below, and so its own message.
    if (!py::isinstance<py::array_t<float, 0>>(array)) {
        throw py::type_error(std::string(what) + ": dtype " + std::string(py::str(array.dtype())) +
                             ", expected float32 (msp_plugins converts nothing: convert with .astype(numpy.float32))");
    }
    // A one-dimensional array passes only where the caller allows it: render does, process does
    // not.
    bool one = array.ndim() == 1 && one_dimension_too;
    if (array.ndim() != 2 && !one) {
        std::string shape = py::str(array.attr("shape"));
        throw py::value_error(std::string(what) + ": shape " + shape + ", expected (inlets, frames)" +
                              (one_dimension_too ? " or (frames,)" : ""));
    }
    // The callers reach row k by plain pointer arithmetic, at k * frames from the first sample,
    // which holds only for rows packed one after another.
    if (!(array.flags() & py::array::c_style)) {
        throw py::value_error(std::string(what) + ": not C-contiguous (a slice or a transpose?); " +
                              "numpy.ascontiguousarray(x) gives a C-contiguous copy");
    }
    return array;
}

// A Python or numpy number; a bool or a string is refused.
double number_of(const py::handle &value, const std::string &what) {
    double number = -1.0;
    // Python's bool is a subclass of int and would pass PyNumber_Check, so it has to be ruled out
    // by name.
    if (!py::isinstance<py::bool_>(value) && !py::isinstance<py::str>(value) && PyNumber_Check(value.ptr())) {
        number = PyFloat_AsDouble(value.ptr());
        // -1.0 is also what PyFloat_AsDouble returns on failure. A genuine -1.0 is told from it by
        // no Python error being pending.
        if (!(number == -1.0 && PyErr_Occurred())) return number;
        // The pending error is dropped in favour of the TypeError below, which names the argument
        // at fault.
        PyErr_Clear();
    }
    throw py::type_error(what + ": expected a number, got " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
}

std::vector<double> creation_arguments(const msp::PluginClass &plugin, const py::args &given) {
    // Only too many arguments are refused here; a shorter list goes on to the runtime as it was
    // given.
    if (given.size() > plugin.argument_types.size()) {
        throw py::value_error(plugin.name + " takes " + std::to_string(plugin.argument_types.size()) +
                              " creation argument(s), " + std::to_string(given.size()) + " given");
    }
    std::vector<double> arguments;
    for (const py::handle &value : given) arguments.push_back(number_of(value, plugin.name + " creation argument"));
    return arguments;
}

// The keyword arguments a call takes, with their defaults; any other is a
// TypeError.
struct Keywords {
    double sample_rate = 44100.0;
    int vector = 64;
    // Kept as a Python object so that None (run until quiet) stays distinct from 0 (no tail at
    // all).
    py::object tail = py::none();
    std::vector<std::string> sends;
};

// `keywords` comes in holding the caller's defaults. render uses this to pass its positional
// sample rate through the same check as Plugin's keyword.
Keywords keywords_of(const py::kwargs &given, const std::vector<std::string> &allowed, const char *call,
                     Keywords keywords = {}) {
    for (const auto &[key, value] : given) {
        std::string name = py::str(key);
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            throw py::type_error(std::string(call) + "() got an unexpected keyword argument '" + name + "'");
        }
        if (name == "sample_rate") {
            keywords.sample_rate = number_of(value, "sample_rate");
        } else if (name == "vector") {
            // PyIndex_Check accepts numpy integers as well as int, and refuses a float, even 64.0.
            if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr())) {
                throw py::type_error("vector: expected an int");
            }
            // With no exception type given, a value too large for Py_ssize_t is clipped instead of
            // raising OverflowError, so 10**30 simply fails the range test that follows.
            Py_ssize_t vector = PyNumber_AsSsize_t(value.ptr(), nullptr);
            // The range is tested before the narrowing to int. 0 marks a value out of range (65537
            // becomes 0) and is turned into the ValueError after the loop.
            keywords.vector = vector < 1 || vector > 65536 ? 0 : static_cast<int>(vector);
        } else if (name == "tail") {
            // Called for its type check only; the number is dropped here, and render reads it
            // again and checks its range.
            if (!value.is_none()) number_of(value, "tail");
            keywords.tail = py::reinterpret_borrow<py::object>(value);
        } else if (name == "send") {
            // A lone string is wrapped in a tuple, because iterating over the string itself would
            // give its characters, each taken for a message.
            py::object texts =
                py::isinstance<py::str>(value) ? py::make_tuple(value) : py::reinterpret_borrow<py::object>(value);
            for (const py::handle &text : texts) {
                if (!py::isinstance<py::str>(text)) throw py::type_error("send: expected a string or strings");
                keywords.sends.push_back(text.cast<std::string>());
            }
        }
    }
    // Runs after the loop so that a default or positional rate is checked too, not just one given
    // by keyword.
    msphost::check_sample_rate_option("sample_rate", keywords.sample_rate, false);
    if (keywords.vector == 0) throw py::value_error("vector: must be from 1 to 65536");
    return keywords;
}

// An instance, destroyed with the GIL and the runtime's lock held.
struct Held {
    msp::Object *object = nullptr;
    Held() = default;
    // Not copyable, since two holders of one object would destroy it twice.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        // The pointer is still null when creation threw, and then there is nothing to destroy.
        if (object != nullptr) msp::Runtime::get().destroy(*object);
    }
};

// Makes an instance at `sample_rate` (what sys_getsr answers its
// constructor).
void create(Held &held, msp::PluginClass &plugin, const std::vector<double> &arguments, double sample_rate) {
    msp::Runtime &runtime = msp::Runtime::get();
    // The rate is a setting of the whole runtime, so the lock is held from setting it until the
    // constructor has run. Otherwise another thread could change it in between.
    std::lock_guard<std::recursive_mutex> hold(runtime.mutex());
    runtime.set_sample_rate(static_cast<float>(sample_rate));
    // Assigned only once creation has succeeded; if it throws, `held` stays empty.
    held.object = &runtime.create(plugin, arguments);
}

// Gives inlet indexes in ascending order. render uses the list as its map from channel number to
// inlet.
std::vector<int> audio_inlets_of(msp::Object &object) {
    std::vector<int> inlets;
    for (int k = 0; k < object.signal_inlets(); ++k) {
        if (msphost::is_audio_inlet(object, k)) inlets.push_back(k);
    }
    return inlets;
}

// One instance as a stream: the samples given go through it in vectors,
// a vector run as soon as it is full.
class Plugin {
public:
    Plugin(const std::string &name, const py::args &args, const py::kwargs &kwargs) {
        // Keywords are checked first, so a misspelt one fails before any plug-in is loaded.
        Keywords keywords = keywords_of(kwargs, {"sample_rate", "vector"}, "Plugin");
        msp::PluginClass &plugin = load(name);
        create(held_, plugin, creation_arguments(plugin, args), keywords.sample_rate);
        // The chain is made with the same rate the constructor saw, but is not compiled yet: how
        // many inlets are fed is known only from the first process call.
        chain_ = std::make_unique<msp::SignalChain>(keywords.vector, static_cast<float>(keywords.sample_rate));
        audio_inlets_ = audio_inlets_of(object());
        keep_console();
    }

    msp::Object &object() const { return *held_.object; }
    int vector() const { return chain_->vector_length(); }
    double sample_rate() const { return chain_->sample_rate(); }

    py::array_t<float> process(const py::handle &given) {
        py::array inputs = samples_of(given, "process", false);
        size_t rows = static_cast<size_t>(inputs.shape(0)), frames = static_cast<size_t>(inputs.shape(1));
        std::unique_lock<std::mutex> busy = claim();
        if (rows > static_cast<size_t>(object().signal_inlets())) {
            throw py::value_error("process: " + std::to_string(rows) + " rows, but " + object().name() + " has " +
                                  std::to_string(object().signal_inlets()) + " signal inlet(s)");
        }
        // The first call settles the number of rows for the life of the stream, because the
        // compiled chain cannot take another inlet later.
        if (fed_ < 0) {
            compile(static_cast<int>(rows));
        } else if (rows != static_cast<size_t>(fed_)) {
            throw py::value_error("process: " + std::to_string(rows) + " rows, but this stream feeds " +
                                  std::to_string(fed_) + " inlet(s), as its first call did");
        }
        size_t length = static_cast<size_t>(vector());
        // Only whole vectors come out. With a vector of 64, 40 samples waiting and 100 given, 140
        // / 64 makes 2 runs: 128 frames are returned and 12 wait. A short input can return 0
        // frames.
        size_t runs = (waiting_ + frames) / length;
        py::array_t<float> outputs({static_cast<size_t>(object().outlets()), runs * length});
        const float *in = static_cast<const float *>(inputs.data());
        float *out = outputs.mutable_data();
        {
            // Both data pointers are taken before this, as the block may touch no Python object.
            // `inputs` and `outputs` keep the arrays alive meanwhile, and `busy` keeps out other
            // calls that claim this instance.
            py::gil_scoped_release released;
            stream(in, frames, out, runs * length);
        }
        return outputs;
    }

    // The samples still waiting for their vector to fill, run with zeros
    // after them: the stream's last output.
    py::array_t<float> flush() {
        std::unique_lock<std::mutex> busy = claim();
        // Before the first process call there is no compiled chain, so the result has 0 frames and
        // nothing is run.
        size_t rest = fed_ < 0 ? 0 : waiting_;
        py::array_t<float> outputs({static_cast<size_t>(object().outlets()), rest});
        if (rest > 0) {
            // Past waiting_ the vectors still hold samples of an earlier run, which must not be
            // heard again. With 12 waiting in a vector of 64, slots 12 to 63 are zeroed.
            for (float *in : inputs_) std::fill(in + waiting_, in + vector(), 0.0f);
            waiting_ = 0;
            float *out = outputs.mutable_data();
            py::gil_scoped_release released;
            chain_->run();
            // The vector ran at full length, but only the first `rest` samples answer to real
            // input, so a flush of 12 waiting samples returns 12 frames.
            take(out, rest, 0, rest);
        }
        return outputs;
    }

    void send(const std::string &text) {
        // Claimed so that the message cannot arrive while another thread is running this
        // instance's vectors.
        std::unique_lock<std::mutex> busy = claim();
        msphost::SendSchedule sends({text}, false);
        sends.check(object());
        sends.deliver_due(object(), 0.0);
        keep_console();
    }

    py::list console() {
        // Gathers what the runtime still holds first, so that the result includes lines printed
        // since the last gathering.
        keep_console();
        py::list lines = console_list(console_);
        console_.clear();
        return lines;
    }

    std::vector<std::string> assist(msphost::Side side, int count) {
        std::vector<std::string> texts;
        for (int k = 0; k < count; ++k) texts.push_back(msphost::assist_text(object(), side, k));
        // Asking for the texts calls into the plug-in, so whatever it printed while answering is
        // gathered here.
        keep_console();
        return texts;
    }

    const std::vector<int> &audio_inlets() const { return audio_inlets_; }

    // The info banner, apart from the console.
    std::vector<std::string> info() {
        // Moves earlier lines to console_ first; what take_console returns after getinfo is then
        // the banner alone.
        keep_console();
        msp::Runtime::get().getinfo(object());
        std::vector<std::string> banner;
        for (const msp::ConsoleLine &line : take_console()) banner.push_back(line.text);
        return banner;
    }

private:
    // This instance for one call: another thread's call on it at the same
    // time is an error, not a race.
    std::unique_lock<std::mutex> claim() {
        // Tries and never waits. A thread waiting here would hold the GIL, which the thread
        // running the vectors needs back before it can let go of busy_, and both would hang.
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) throw std::runtime_error(object().name() + ": in use by another thread");
        return busy;
    }

    void compile(int rows) {
        // Row k feeds signal inlet k directly, counting every signal inlet. render differs: it
        // spreads its channels over the audio inlets only.
        for (int k = 0; k < rows; ++k) chain_->feed(object(), k);
        for (int k = 0; k < object().outlets(); ++k) chain_->tap(object(), k);
        chain_->add(object());
        chain_->compile();
        // The vectors' addresses are asked for only after compile(), and are then used for every
        // later run.
        for (int k = 0; k < rows; ++k) inputs_.push_back(chain_->input(object(), k));
        for (int k = 0; k < object().outlets(); ++k) outputs_.push_back(chain_->output(object(), k));
        // Set last, once the chain is compiled and the pointers are in place, since a value of 0
        // or more tells process and flush that both are ready.
        fed_ = rows;
        keep_console();
    }

    // `frames` samples per row from `in` into the vectors, each run when
    // full and its outputs written to `out`, rows of `out_frames`.
    void stream(const float *in, size_t frames, float *out, size_t out_frames) {
        size_t length = static_cast<size_t>(vector());
        size_t written = 0;
        for (size_t done = 0; done < frames;) {
            // Takes what fits in the vector or what is left, whichever is less. With 40 of 64
            // waiting and 100 given, the passes take 24, 64 and 12.
            size_t now = std::min(length - waiting_, frames - done);
            for (size_t k = 0; k < inputs_.size(); ++k)
                std::memcpy(inputs_[k] + waiting_, in + k * frames + done, now * sizeof(float));
            waiting_ += now;
            done += now;
            // The input ran out before the vector filled. The samples stay in place and waiting_
            // tells the next process or flush where to go on.
            if (waiting_ < length) break;
            chain_->run();
            // Copied out straight after the run, because the next run writes to the same output
            // vectors.
            take(out, out_frames, written, length);
            written += length;
            waiting_ = 0;
        }
    }

    // `out_frames` is the length of a whole output row, `at` the place within it. With rows of 128
    // and `at` 64, outlet 1 is written from out + 192.
    void take(float *out, size_t out_frames, size_t at, size_t count) const {
        for (size_t k = 0; k < outputs_.size(); ++k)
            std::memcpy(out + k * out_frames + at, outputs_[k], count * sizeof(float));
    }

    void keep_console() {
        for (msp::ConsoleLine &line : take_console()) console_.push_back(std::move(line));
    }

    // Declared before chain_ and so destroyed after it: the chain goes first, while the object it
    // was built on still exists.
    Held held_;
    std::unique_ptr<msp::SignalChain> chain_;
    std::vector<int> audio_inlets_;
    // The number of inlets fed, or -1 until the chain is compiled. 0 is a real value, for a stream
    // given no input rows.
    int fed_ = -1;
    // These and outputs_ point into the chain's own vectors; nothing here frees them.
    std::vector<float *> inputs_;
    std::vector<const float *> outputs_;
    size_t waiting_ = 0;  // samples in the vectors, not yet run
    std::mutex busy_;
    std::vector<msp::ConsoleLine> console_;
};

// What a render's plug-in printed, and the host's notices about the render
// as warnings, to the logger "msp_plugins".
void log_console(const std::vector<msp::ConsoleLine> &lines, const std::vector<std::string> &notices) {
    // A silent render returns before logging is even imported.
    if (lines.empty() && notices.empty()) return;
    py::object logger = py::module_::import("logging").attr("getLogger")("msp_plugins");
    for (const msp::ConsoleLine &line : lines) {
        // The text is passed as the argument of a fixed format, so a percent sign in it is printed
        // as it stands.
        logger.attr(line.channel == msp::Channel::Error ? "error" : "info")("%s", line.text);
    }
    for (const std::string &notice : notices) logger.attr("warning")("%s", notice);
}

// A whole signal through a class as msphost render takes a file through
// it: the channels feed the audio inlets in order (several into a class of
// one audio inlet: their mean), the render loop runs it with its tail.
py::array_t<float> render(const std::string &name, const py::handle &given, double sample_rate, const py::args &args,
                          const py::kwargs &kwargs) {
    py::array signal = samples_of(given, "render", true);
    Keywords defaults;
    defaults.sample_rate = sample_rate;
    Keywords keywords = keywords_of(kwargs, {"vector", "tail", "send"}, "render", defaults);
    msphost::Tail tail;
    if (!keywords.tail.is_none()) {
        tail.seconds = keywords.tail.cast<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(tail.seconds >= 0.0 && tail.seconds <= 3600.0)) {
            throw py::value_error("tail: must be from 0 to 3600 s, or None (until quiet, at most 60 s)");
        }
    }
    msphost::SendSchedule sends(keywords.sends);
    // A one-dimensional signal counts as one channel. The last dimension is the frames in either
    // shape.
    size_t channels = signal.ndim() == 1 ? 1 : static_cast<size_t>(signal.shape(0));
    size_t frames = static_cast<size_t>(signal.shape(signal.ndim() - 1));
    const float *samples = static_cast<const float *>(signal.data());

    msp::PluginClass &plugin = load(name);
    // Destroys the instance on every way out, exceptions included. The block that releases the GIL
    // is nested inside, so the GIL is held again by then.
    Held held;
    create(held, plugin, creation_arguments(plugin, args), sample_rate);
    msp::Object &object = *held.object;
    sends.check(object);
    std::vector<int> audio = audio_inlets_of(object);
    std::vector<std::vector<float>> fed;
    if (audio.size() == 1 && channels > 1) {
        fed.emplace_back(frames);
        // Channel c of frame i lies at i + c * frames, hence the stride of `frames`. Two channels
        // holding 0.2 and 0.6 at a frame feed 0.4.
        for (size_t i = 0; i < frames; ++i) fed[0][i] = msphost::channel_mean(samples + i, channels, frames);
    } else if (channels > audio.size()) {
        throw py::value_error("render: " + std::to_string(channels) + " channel(s), but " + name + " has " +
                              std::to_string(audio.size()) + " audio inlet(s)");
    } else {
        for (size_t c = 0; c < channels; ++c) fed.emplace_back(samples + c * frames, samples + (c + 1) * frames);
    }
    // One entry per signal inlet, null where nothing is fed. With audio inlets 0 and 2 and two
    // channels, entries 0 and 2 are set and 1 stays null. The entries point into `fed`, which must
    // not grow after this.
    std::vector<const std::vector<float> *> feeds(static_cast<size_t>(object.signal_inlets()), nullptr);
    for (size_t c = 0; c < fed.size(); ++c) feeds[static_cast<size_t>(audio[c])] = &fed[c];

    msphost::RenderPlan plan = msphost::signal_plan(sample_rate, keywords.vector, frames, tail);
    std::vector<std::string> notices;
    // The plan keeps only a pointer, so `notices` has to outlive the render.
    plan.notices = &notices;
    size_t outlets = static_cast<size_t>(object.outlets());
    // Checked before anything runs, with the tail at its full planned length, so that a size too
    // large fails at once and not after a long render.
    msphost::check_render_size(frames, frames + plan.tail, outlets, "channel(s)", "render's signal",
                               tail.seconds >= 0 ? "tail" : "the default tail (up to 60 s)");
    msphost::ChannelSource source(feeds);
    // When the tail runs until quiet its length is not known beforehand, so the sink is told of
    // the signal's frames alone.
    msphost::AudioSink sink(static_cast<int>(sample_rate), static_cast<int>(outlets),
                            frames + (plan.until_quiet ? 0 : plan.tail));
    {
        // No claim is needed as in Plugin: the instance belongs to this call and no other thread
        // can reach it.
        py::gil_scoped_release released;
        msphost::render(object, plan, source, sink, sends, nullptr);
    }
    log_console(take_console(), notices);
    // The length is read from the sink, since a tail that stops at quiet can end sooner than
    // planned.
    size_t out_frames = sink.audio.frames();
    py::array_t<float> outputs({outlets, out_frames});
    for (size_t k = 0; k < outlets; ++k) {
        std::memcpy(outputs.mutable_data(k), sink.audio.channels[k].data(), out_frames * sizeof(float));
    }
    return outputs;
}

py::list classes() {
    py::list names;
    for (const std::string &path : msphost::plugins_in(plugin_folders())) {
        std::string file = path.substr(path.find_last_of('/') + 1);
        // Drops the three characters of ".so": "gain~.so" becomes "gain~".
        names.append(file.substr(0, file.size() - 3));
    }
    return names;
}

}  // namespace

PYBIND11_MODULE(_msp_plugins, m) {
    m.doc() = "The classes of the collection hosted on the runtime: numpy arrays in and out.";
    // Static because the translator below, a lambda without captures, goes on using it after this
    // function has returned.
    static py::exception<msp::Error> error(m, "Error", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            // An exception of neither type caught here leaves the translator again, and pybind11
            // hands it to the next one registered.
            if (raised) std::rethrow_exception(raised);
        } catch (const msphost::UsageError &usage) {
            PyErr_SetString(PyExc_ValueError, usage.what());
        } catch (const msp::Error &failure) {
            error(failure.what());
        }
    });

    m.def("classes", &classes, "The class names found in MSPHOST_PATH and the plug-in folder, one each.");
    m.def("plugin_folders", &plugin_folders, "The folders searched for a class name, in order.");
    m.def("render", &render, py::arg("name"), py::arg("signal"), py::arg("sample_rate"),
          "render(name, signal, sample_rate, *creation_args, tail=None, vector=64, send=())\n\n"
          "A whole signal through a class, as msphost render takes a file through it.");

    py::class_<Plugin>(m, "Plugin",
                       "Plugin(name, *creation_args, sample_rate=44100, vector=64): one instance as a stream.")
        .def(py::init<const std::string &, const py::args &, const py::kwargs &>(), py::arg("name"))
        .def("process", &Plugin::process, py::arg("inputs"),
             "float32 (inlets fed, frames) in, float32 (outlets, frames run) out.")
        .def("flush", &Plugin::flush, "The samples still waiting, run with zeros after them.")
        .def("send", &Plugin::send, py::arg("message"), "A number message: 'float|int INLET VALUE'.")
        .def("console", &Plugin::console, "The lines printed since the last call, as (channel, text).")
        .def("info", &Plugin::info, "The class's info banner, its lines.")
        .def_property_readonly("name", [](const Plugin &p) { return p.object().name(); })
        .def_property_readonly("inlets", [](const Plugin &p) { return p.object().signal_inlets(); })
        .def_property_readonly("outlets", [](const Plugin &p) { return p.object().outlets(); })
        .def_property_readonly("audio_inlets", &Plugin::audio_inlets)
        .def_property_readonly("vector", &Plugin::vector)
        .def_property_readonly("sample_rate", &Plugin::sample_rate)
        .def_property_readonly("inlet_texts",
                               [](Plugin &p) { return p.assist(msphost::Side::Inlet, p.object().signal_inlets()); })
        .def_property_readonly("outlet_texts",
                               [](Plugin &p) { return p.assist(msphost::Side::Outlet, p.object().outlets()); });
}
