# SPDX-License-Identifier: GPL-3.0-or-later
# Plugin and render as a caller meets them: what they take, what they
# refuse and how, what the plug-ins print, threads, and memory that stays flat.
import os
import pathlib
import threading
import warnings

import numpy
import pytest

import msp_plugins
from conftest import same_bits

TEST_PLUGINS = pathlib.Path(os.environ["MSP_TEST_PLUGIN_DIR"])


def plate():
    return msp_plugins.Plugin("platetank~", 500)


def test_what_an_instance_says_of_itself():
    p = msp_plugins.Plugin("platetank~", 500, sample_rate=48000, vector=32)
    assert (p.name, p.inlets, p.outlets, p.audio_inlets, p.vector, p.sample_rate) == ("platetank~", 2, 2, [0], 32,
                                                                                      48000)
    assert p.inlet_texts == ["(signal) input", "(signal/float) reverb decay length in ms"]
    assert p.outlet_texts == ["(signal) left channel output", "(signal) right channel output"]
    banner = p.info()
    assert banner[0] == "platetank~ object by Tavrin" and banner[1].startswith("Last updated on ")
    assert p.console() == []


def test_a_stream_returns_what_its_vectors_gave():
    p = msp_plugins.Plugin("ztimes~", vector=64)
    rows = numpy.arange(4 * 100, dtype=numpy.float32).reshape(4, 100)
    first = p.process(rows)
    assert first.shape == (2, 64) and first.dtype == numpy.float32
    assert p.process(numpy.zeros((4, 0), numpy.float32)).shape == (2, 0)
    rest = p.flush()
    assert rest.shape == (2, 36) and p.flush().shape == (2, 0)
    product = numpy.concatenate([first, rest], axis=1)
    wide = rows.astype(numpy.float64)
    assert numpy.array_equal(product[0], (wide[0] * wide[2] - wide[1] * wide[3]).astype(numpy.float32))
    assert numpy.array_equal(product[1], (wide[0] * wide[3] + wide[1] * wide[2]).astype(numpy.float32))


def test_fewer_rows_leave_the_last_inlets_unconnected():
    # The decay inlet unconnected takes the decay from messages, as in a
    # render, which feeds the audio inlet only; fed, from its samples. The
    # impulse's first echo comes after 4217 samples.
    impulse = numpy.zeros(16384, numpy.float32)
    impulse[0] = 1
    p = plate()
    p.send("float 1 3000")
    one = p.process(impulse[numpy.newaxis])
    two = plate().process(numpy.vstack([impulse, numpy.full_like(impulse, 3000)]))
    assert one.shape == two.shape == (2, 16384)
    assert same_bits(one, two)
    assert same_bits(one, msp_plugins.render("platetank~", impulse, 44100, 500, tail=0, send="float 1 3000"))
    assert not numpy.array_equal(one, plate().process(impulse[numpy.newaxis]))


def test_messages_and_console_lines():
    p = plate()
    p.send("float 1 -5")
    p.send("int 0 3")
    assert p.console() == [("error", "platetank~: decay time must be greater than zero"),
                           ("error", "platetank~: this inlet does not accept integers")]
    assert p.console() == []


@pytest.mark.parametrize("inputs, kind, message", [
    (numpy.zeros((1, 8)), TypeError, "process: dtype float64, expected float32"),
    (numpy.zeros((1, 8), numpy.int16), TypeError, "dtype int16"),
    (numpy.zeros((1, 8), ">f4"), TypeError, "dtype >f4"),
    ([[0.0] * 8], TypeError, "expected a numpy array of float32, got list"),
    (numpy.zeros(8, numpy.float32), ValueError, "shape (8,), expected (inlets, frames)"),
    (numpy.zeros((1, 2, 8), numpy.float32), ValueError, "shape (1, 2, 8)"),
    (numpy.zeros((3, 8), numpy.float32), ValueError, "3 rows, but platetank~ has 2 signal inlet(s)"),
    (numpy.zeros((8, 2), numpy.float32).T, ValueError,
     "not C-contiguous (a slice or a transpose?); numpy.ascontiguousarray(x) gives a C-contiguous copy"),
    (numpy.zeros((1, 16), numpy.float32)[:, ::2], ValueError, "not C-contiguous"),
])
def test_process_refuses(inputs, kind, message):
    p = plate()
    with pytest.raises(kind) as raised:
        p.process(inputs)
    assert message in str(raised.value)
    # Refused whole: the stream goes on as if nothing was given.
    assert p.process(numpy.zeros((1, 64), numpy.float32)).shape == (2, 64)


def test_the_first_call_fixes_the_inlets_fed():
    p = plate()
    p.process(numpy.zeros((1, 10), numpy.float32))
    with pytest.raises(ValueError, match="2 rows, but this stream feeds 1 inlet"):
        p.process(numpy.zeros((2, 10), numpy.float32))


@pytest.mark.parametrize("make, kind, message", [
    (lambda: msp_plugins.Plugin("nosuch~"), ValueError, "nosuch~: unknown class"),
    (lambda: msp_plugins.Plugin("/no/such/file.so"), ValueError, "no such plug-in file"),
    (lambda: msp_plugins.Plugin(str(TEST_PLUGINS / "nomain~.so")), msp_plugins.Error, "no 'main' entry"),
    (lambda: msp_plugins.Plugin(str(TEST_PLUGINS / "nosignal~.so")), msp_plugins.Error, "did not mark"),
    (lambda: msp_plugins.Plugin(str(TEST_PLUGINS / "nocreate~.so")), msp_plugins.Error, "could not create"),
    (lambda: msp_plugins.Plugin(__file__), msp_plugins.Error, "cannot load"),
    (lambda: msp_plugins.Plugin("platetank~", 1, 2), ValueError, "takes 1 creation argument(s), 2 given"),
    (lambda: msp_plugins.Plugin("platetank~", "500"), TypeError, "expected a number, got str"),
    (lambda: msp_plugins.Plugin("platetank~", vector=0), ValueError, "vector: must be from 1 to 65536"),
    (lambda: msp_plugins.Plugin("platetank~", vector=2.5), TypeError, "vector: expected an int"),
    (lambda: msp_plugins.Plugin("platetank~", sample_rate=100), ValueError, "sample_rate 100: must be"),
    (lambda: msp_plugins.Plugin("platetank~", rate=100), TypeError, "unexpected keyword argument 'rate'"),
    (lambda: plate().send("float 2 1"), ValueError, "platetank~ has inlets 0 to 1"),
    (lambda: plate().send("bang 0"), ValueError, "expected 'float|int INLET VALUE'"),
    (lambda: plate().send("float 1 5@1"), ValueError, "a time (@SECONDS) is not taken here"),
    (lambda: msp_plugins.Plugin("ztimes~").send("float 0 1"), ValueError, "ztimes~ takes no float messages"),
    (lambda: msp_plugins.render("platetank~", numpy.zeros(8), 44100), TypeError, "dtype float64"),
    (lambda: msp_plugins.render("binlevel~", numpy.zeros((3, 8), numpy.float32), 44100), ValueError,
     "3 channel(s), but binlevel~ has 2 audio inlet(s)"),
    (lambda: msp_plugins.render("platetank~", numpy.zeros(8, numpy.float32), 44100, tail=-1), ValueError,
     "tail: must be from 0 to 3600 s"),
    (lambda: msp_plugins.render("platetank~", numpy.zeros(8, numpy.float32), 44100, send=["float 1 5@x"]),
     ValueError, "'x' is not a time in seconds"),
])
def test_refusals_are_clear_exceptions(make, kind, message):
    with pytest.raises(kind) as raised:
        make()
    assert message in str(raised.value)


def test_a_perform_routine_that_breaks_the_contract():
    p = msp_plugins.Plugin(str(TEST_PLUGINS / "badpointer~.so"))
    with pytest.raises(msp_plugins.Error, match="perform routine returned"):
        p.process(numpy.zeros((p.inlets, 64), numpy.float32))


def test_what_the_host_catches_is_a_warning():
    p = msp_plugins.Plugin(str(TEST_PLUGINS / "wrongfree~.so"))
    del p
    with pytest.warns(RuntimeWarning, match="the host caught: .*256.*128|the host caught: .*128.*256"):
        msp_plugins.Plugin("ztimes~")


def test_render_warns_of_a_message_it_ended_before_and_a_tail_at_its_cap(caplog):
    with caplog.at_level("INFO", logger="msp_plugins"):
        msp_plugins.render("platetank~", numpy.ones(64, numpy.float32), 44100, 100000, send="float 1 5@100")
    assert [r.levelname for r in caplog.records] == ["WARNING", "WARNING"]
    assert caplog.records[0].getMessage().startswith("notice: the tail stopped at its 60 s cap with the output still at")
    assert caplog.records[1].getMessage() == "--send 'float 1 5@100' not sent: the render ended before it"


def test_render_logs_what_the_plug_in_printed(caplog):
    with caplog.at_level("INFO", logger="msp_plugins"):
        msp_plugins.render("platetank~", numpy.zeros(64, numpy.float32), 44100, tail=0, send="int 0 3")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ERROR", "platetank~: this inlet does not accept integers")]


def test_one_instance_in_two_threads_at_once_is_an_error():
    p = msp_plugins.Plugin("platetank~", vector=64)
    long = numpy.zeros((1, 44100 * 20), numpy.float32)
    errors = []
    started = threading.Event()

    def run():
        started.set()
        p.process(long)

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    for _ in range(2000):
        try:
            p.process(numpy.zeros((1, 64), numpy.float32))
        except RuntimeError as error:
            errors.append(str(error))
            break
    worker.join()
    assert errors == ["platetank~: in use by another thread"]


def test_threads_on_their_own_instances_give_what_one_thread_gives():
    signal = (numpy.random.default_rng(3).standard_normal((1, 44100)) * 0.2).astype(numpy.float32)

    def both():
        p = msp_plugins.Plugin("platetank~", 700)
        streamed = numpy.concatenate([p.process(signal), p.flush()], axis=1)
        return numpy.concatenate([streamed, msp_plugins.render("platetank~", signal[0], 44100, 700, tail=0)])

    alone = both()
    results = [None] * 8

    def run(k):
        results[k] = both()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        assert numpy.array_equal(result, alone)


def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def test_ten_thousand_instances_leave_memory_flat():
    block = numpy.ones((1, 256), numpy.float32)

    def round_of(count):
        for _ in range(count):
            p = msp_plugins.Plugin("platetank~", 300)
            p.process(block)
            p.send("float 1 200")
            p.console()
            del p

    round_of(500)
    before = resident_kib()
    round_of(10000)
    grown = resident_kib() - before
    # AddressSanitizer keeps what is freed in quarantine, so memory grows
    # there whatever happens; the loop still runs under it for what it
    # catches. Elsewhere a leak of even 100 bytes an instance would show as
    # 1000 KiB.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert grown < 1000, f"{grown} KiB more after 10000 instances"
