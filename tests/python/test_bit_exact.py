# SPDX-License-Identifier: GPL-3.0-or-later
# msp_plugins gives the samples msphost render writes, to the bit: render()
# and a stream through Plugin in uneven pieces, for every class of the
# class list at vector lengths about and across the input's length.
import numpy
import pytest

import msp_plugins
from conftest import msphost_render, same_bits

RATE = 44100
FRAMES = 13230  # 0.3 s: no whole number of any vector below
VECTORS = [1, 64, 100, 4096]
TAIL = 0.2


def test_signal(channels, frames=FRAMES, seed=7):
    rng = numpy.random.default_rng(seed)
    signal = (30.0 * rng.standard_normal((channels, frames))).astype(numpy.float32)
    # What a converter or the plate has to take as it is.
    signal[:, 10] = -0.0
    signal[0, 20:23] = [numpy.nan, numpy.inf, -numpy.inf]
    signal[:, 3000:3500] = 0.0
    return signal


test_signal.__test__ = False


def pieces(total, seed):
    """Uneven lengths adding up to `total`, some 0, some longer than a vector."""
    rng = numpy.random.default_rng(seed)
    cuts = numpy.sort(rng.integers(0, total + 1, size=40))
    return numpy.diff(numpy.concatenate([[0], cuts, [total]]))


def stream(plugin, signal, seed):
    done, out = 0, []
    for length in pieces(signal.shape[1], seed):
        out.append(plugin.process(numpy.ascontiguousarray(signal[:, done:done + length])))
        done += length
    out.append(plugin.flush())
    return numpy.concatenate(out, axis=1)


def test_the_list_is_what_the_module_finds(class_list):
    assert sorted(class_list) == sorted(msp_plugins.classes())


@pytest.mark.parametrize("vector", VECTORS)
def test_every_class_as_msphost_renders_it(msphost, class_list, tmp_path, vector):
    for name in class_list:
        fed = msp_plugins.Plugin(name).audio_inlets
        # A stream feeds its first inlets; every class's audio inlets lead.
        assert fed == list(range(len(fed))), name
        signal = test_signal(len(fed))
        expected = msphost_render(msphost, tmp_path, name, signal, RATE, options=["--vector", str(vector), "--tail", str(TAIL)])
        assert expected.shape == (msp_plugins.Plugin(name).outlets, FRAMES + round(TAIL * RATE)), name
        rendered = msp_plugins.render(name, signal, RATE, tail=TAIL, vector=vector)
        assert same_bits(rendered, expected), f"{name} render at vector {vector}"
        tail = numpy.zeros((len(fed), round(TAIL * RATE)), numpy.float32)
        streamed = stream(msp_plugins.Plugin(name, vector=vector), numpy.concatenate([signal, tail], axis=1), vector)
        assert same_bits(streamed, expected), f"{name} stream at vector {vector}"


@pytest.mark.parametrize("case", [
    # The plate's tail until quiet, a creation argument and a timed decay.
    dict(name="platetank~", args=[300], channels=1, options=["--send", "float 1 150@0.1"],
         kwargs=dict(send=["float 1 150@0.1"])),
    # Two channels into one audio inlet: their mean, at another rate.
    dict(name="platetank~", args=[2000], channels=2, rate=48000, options=["--tail", "1", "--vector", "32"],
         kwargs=dict(tail=1, vector=32)),
    # An int message, and a whole-second tail.
    dict(name="platetank~", args=[], channels=1, options=["--send", "int 1 400", "--tail", "2"],
         kwargs=dict(send="int 1 400", tail=2)),
])
def test_plate_renders_as_msphost_does(msphost, tmp_path, case):
    rate = case.get("rate", RATE)
    signal = test_signal(case["channels"], frames=rate // 4) / 30
    expected = msphost_render(msphost, tmp_path, case["name"], signal, rate, case["args"], case["options"])
    rendered = msp_plugins.render(case["name"], signal, rate, *case["args"], **case["kwargs"])
    assert rendered.shape[1] > signal.shape[1] and same_bits(rendered, expected)


def test_a_stream_with_a_message_between_pieces():
    # The plate answers after about 4200 samples: the message comes after that.
    signal = test_signal(1, frames=16384) / 30
    whole = msp_plugins.Plugin("platetank~", 800, vector=64)
    first = whole.process(numpy.ascontiguousarray(signal[:, :8010]))
    whole.send("float 1 100")
    second = whole.process(numpy.ascontiguousarray(signal[:, 8010:]))
    unchanged = msp_plugins.Plugin("platetank~", 800, vector=64).process(signal)
    # 125 vectors have run; from the next on (which holds the 10 samples
    # still waiting), the decay is the new one.
    assert first.shape == (2, 8000) and numpy.any(first) and same_bits(first, unchanged[:, :8000])
    assert second.shape == (2, 8384) and not numpy.array_equal(second[:, :64], unchanged[:, 8000:8064])
