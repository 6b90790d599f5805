# SPDX-License-Identifier: GPL-3.0-or-later
# Every example of docs/python.md typed into python3 gives what the page
# shows, and the page's spectral gate gives what the Pd example's does.
import doctest
import os
import re
import shutil
import subprocess

import numpy
import pytest

from conftest import read_wav, write_wav


@pytest.fixture(scope="module")
def page(source_dir):
    path = source_dir / "docs" / "python.md"
    # A code fence closes an example's output, as a blank line does.
    text = re.sub(r"^```.*$", "", path.read_text(), flags=re.MULTILINE)
    test = doctest.DocTestParser().get_doctest(text, {}, path.name, str(path), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test, clear_globs=False)
    return test, runner


def test_the_python_page_runs_as_shown(page):
    test, runner = page
    assert len(test.examples) > 30 and runner.failures == 0


# The Pd example's gate in a patch that plays a file through it and writes
# what comes out.
GATE_PATCH = """#N canvas 0 0 400 400 12;
#X obj 10 10 loadbang;
#X obj 10 30 t b b b;
#X obj 10 50 table in;
#X obj 10 70 table out {frames};
#X msg 10 90 read -resize in.wav in;
#X obj 10 110 soundfiler;
#X msg 10 130 \\; pd dsp 1;
#X obj 10 150 tabplay~ in;
#X obj 10 170 spectral-gate~ {threshold};
#X obj 10 190 tabwrite~ out;
#X obj 10 210 delay {milliseconds};
#X obj 10 230 t b b;
#X msg 10 250 write -bytes 4 out.wav out;
#X obj 10 270 soundfiler;
#X msg 10 290 \\; pd quit;
#X connect 0 0 1 0;
#X connect 1 2 4 0;
#X connect 4 0 5 0;
#X connect 1 1 6 0;
#X connect 1 0 7 0;
#X connect 1 0 9 0;
#X connect 1 0 10 0;
#X connect 7 0 8 0;
#X connect 8 0 9 0;
#X connect 10 0 11 0;
#X connect 11 1 12 0;
#X connect 12 0 13 0;
#X connect 11 0 14 0;
"""
PD_LATENCY = 1024 - 64


@pytest.mark.parametrize("threshold", [15, 0])
def test_the_gate_gives_what_the_pd_example_gives(page, tmp_path, threshold):
    pd_dir = os.environ.get("MSP_PD_DIR")
    if not pd_dir or not shutil.which("pd"):
        pytest.skip("the Pd externals or Pd are not here")
    test, _ = page
    spectral_gate, sound = test.globs["spectral_gate"], test.globs["sound"]
    write_wav(tmp_path / "in.wav", sound, 44100)
    (tmp_path / "gate.pd").write_text(GATE_PATCH.format(frames=len(sound), threshold=threshold, milliseconds=2000))
    subprocess.run(["pd", "-batch", "-noaudio", "-nrt", "-stderr", "-path", pd_dir, "-path", pd_dir + "/examples",
                    "-open", "gate.pd"], cwd=tmp_path, check=True, capture_output=True, timeout=60)
    from_pd = read_wav(tmp_path / "out.wav")[0][0, PD_LATENCY:]
    here = spectral_gate(sound, threshold)[:len(from_pd)]
    # Pd's transform is in single precision, numpy's in double: a bin at a
    # hair's breadth from the threshold could fall on the other side of it,
    # and would show far above this.
    difference_db = 10 * numpy.log10(numpy.sum((from_pd - here) ** 2) / numpy.sum(here ** 2))
    assert len(from_pd) == len(sound) - PD_LATENCY and difference_db < -120
