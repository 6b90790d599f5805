# SPDX-License-Identifier: GPL-3.0-or-later
# What the Python tests share: the build's msphost, the class list, and a
# WAV round trip through the files msphost reads and writes.
import os
import pathlib
import subprocess

import numpy
import pytest
import soundfile


@pytest.fixture(scope="session")
def msphost():
    return os.environ["MSPHOST"]


@pytest.fixture(scope="session")
def class_list():
    return os.environ["MSP_CLASSES"].split()


@pytest.fixture(scope="session")
def source_dir():
    return pathlib.Path(os.environ["MSP_SOURCE_DIR"])


def write_wav(path, signal, rate):
    """(channels, frames) float32 as a 32-bit float WAV."""
    soundfile.write(str(path), numpy.atleast_2d(signal).T, rate, subtype="FLOAT")


def read_wav(path):
    """A WAV as (channels, frames) float32, with its rate."""
    samples, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    return numpy.ascontiguousarray(samples.T), rate


def msphost_render(msphost, folder, name, signal, rate, args=(), options=()):
    """`signal` through msphost render: what it writes, as (outlets, frames)."""
    given, written = folder / "in.wav", folder / "out.wav"
    write_wav(given, signal, rate)
    subprocess.run([msphost, "render", name, *[str(a) for a in args], str(given), "-o", str(written), "--force",
                    *options], check=True, capture_output=True)
    return read_wav(written)[0]


def same_bits(a, b):
    """Equal to the bit, NaN patterns and signs of zero included."""
    return a.shape == b.shape and numpy.array_equal(a.view(numpy.uint32), b.view(numpy.uint32))
