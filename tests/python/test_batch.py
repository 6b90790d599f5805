# SPDX-License-Identifier: GPL-3.0-or-later
# msp_plugins.batch over a folder the test makes: on threads and on a Dask
# LocalCluster of two worker processes, each output as the serial run
# writes it and as msphost render writes it.
import logging
import os
import subprocess

import numpy
import pytest

import msp_plugins
from conftest import read_wav, same_bits, write_wav

RATE = 22050


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    source = tmp_path_factory.mktemp("dry")
    rng = numpy.random.default_rng(11)
    for k in range(6):
        # Mono and stereo, of lengths that are no whole number of vectors.
        channels = 1 + k % 2
        write_wav(source / f"take{k}.wav", (0.3 * rng.standard_normal((channels, 2000 + 777 * k))).astype(numpy.float32),
                  RATE)
    (source / "notes.txt").write_text("not audio, not matched by the pattern\n")
    return source


@pytest.fixture(scope="module")
def serial(folder, tmp_path_factory):
    out = tmp_path_factory.mktemp("serial")
    for path in sorted(folder.glob("*.wav")):
        msp_plugins.render_file("platetank~", str(path), str(out / path.name), (400,), tail=0.25)
    return out


def assert_same_outputs(written, expected_folder, count=6):
    assert len(written) == count
    for path, frames in written.items():
        got, rate = read_wav(path)
        assert rate == RATE and got.shape[1] == frames
        assert same_bits(got, read_wav(expected_folder / os.path.basename(path))[0])


def test_the_serial_run_is_msphost_render(folder, serial, msphost, tmp_path):
    for path in sorted(folder.glob("*.wav")):
        subprocess.run([msphost, "render", "platetank~", "400", str(path), "-o", str(tmp_path / path.name),
                        "--tail", "0.25"], check=True, capture_output=True)
        assert same_bits(read_wav(tmp_path / path.name)[0], read_wav(serial / path.name)[0])


def test_on_every_core(folder, serial, tmp_path):
    written = msp_plugins.batch("platetank~", folder, tmp_path / "wet", 400, tail=0.25)
    assert list(written) == sorted(written)
    assert_same_outputs(written, serial)


def test_nothing_is_replaced_unless_asked(folder, tmp_path):
    msp_plugins.batch("platetank~", folder, tmp_path, 400, tail=0, workers=2)
    before = {path: path.stat().st_mtime_ns for path in tmp_path.iterdir()}
    with pytest.raises(FileExistsError, match="force=True replaces them"):
        msp_plugins.batch("platetank~", folder, tmp_path, 400, tail=0)
    assert {path: path.stat().st_mtime_ns for path in tmp_path.iterdir()} == before
    assert len(msp_plugins.batch("platetank~", folder, tmp_path, 400, tail=0, force=True)) == 6


def test_one_message_or_several(folder, tmp_path):
    one = msp_plugins.batch("platetank~", folder, tmp_path / "one", 400, tail=0, send="float 1 150", workers=2)
    several = msp_plugins.batch("platetank~", folder, tmp_path / "several", 400, tail=0, send=["float 1 150"], workers=2)
    assert len(one) == len(several) == 6
    for path in one:
        name = os.path.basename(path)
        assert same_bits(read_wav(path)[0], read_wav(tmp_path / "several" / name)[0])
        assert same_bits(read_wav(path)[0],
                         msp_plugins.render("platetank~", read_wav(folder / name)[0], RATE, 400, tail=0, send="float 1 150"))


def test_a_failing_file_fails_the_batch_and_leaves_no_part(folder, tmp_path):
    source = tmp_path / "dry"
    source.mkdir()
    (source / "broken.wav").write_bytes(b"RIFF....WAVEfmt nothing more")
    with pytest.raises(RuntimeError, match="broken.wav"):
        msp_plugins.batch("platetank~", source, tmp_path / "wet", tail=0)
    assert list((tmp_path / "wet").iterdir()) == []


# Debian's tornado warns of its own event loop's set-up.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_on_a_dask_cluster(folder, serial, tmp_path):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        written = msp_plugins.batch("platetank~", folder, tmp_path / "wet", 400, tail=0.25, client=client)
        workers = client.run(os.getpid)
    assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
    assert_same_outputs(written, serial)
