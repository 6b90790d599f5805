# SPDX-License-Identifier: GPL-3.0-or-later
"""A folder of audio files through a class: on every core of this machine,
or on the workers of a Dask cluster."""
import concurrent.futures
import multiprocessing
import os
import pathlib

import numpy

from ._msp_plugins import render


def render_file(name, source, destination, creation_args=(), tail=None, vector=64, send=()):
    """The audio file `source` through class `name`, as msphost render
    takes it, into `destination`, a 32-bit float WAV written whole or not
    at all. Returns the frames written."""
    import soundfile

    signal, rate = soundfile.read(source, dtype="float32", always_2d=True)
    output = render(name, numpy.ascontiguousarray(signal.T), rate, *creation_args, tail=tail, vector=vector, send=send)
    partial = destination + ".part"
    try:
        soundfile.write(partial, output.T, rate, subtype="FLOAT", format="WAV")
        os.replace(partial, destination)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    return output.shape[1]


def batch(name, source, destination, *creation_args, tail=None, vector=64, send=(), pattern="*.wav",
          workers=None, client=None, force=False):
    """Every file of the folder `source` matching `pattern` through class
    `name` into the folder `destination` (made if missing), each as a 32-bit
    float WAV of the same stem. With a dask.distributed `client` the files
    are rendered on its workers, which must see both folders at the same
    paths; without one, in `workers` processes of this machine (all cores by
    default: processes, since reading and writing the files hold the GIL
    for as long as a render takes; started by a fork server, so that none
    inherits a lock some thread of this one held). An output
    that exists already is an error before anything is rendered, unless
    `force`. Returns {output path: frames written}, in file-name order."""
    sources = sorted(path for path in pathlib.Path(source).glob(pattern) if path.is_file())
    folder = pathlib.Path(destination)
    folder.mkdir(parents=True, exist_ok=True)
    outputs = [str(folder / (path.stem + ".wav")) for path in sources]
    if len(set(outputs)) < len(outputs):
        raise ValueError(f"{source}: two inputs of one stem would write the same output")
    existing = [path for path in outputs if os.path.exists(path)]
    if existing and not force:
        raise FileExistsError(f"{existing[0]}: exists (and {len(existing) - 1} more); force=True replaces them")
    # One message or several, as render takes them.
    sends = (send,) if isinstance(send, str) else tuple(send)
    jobs = [(name, str(path), output, tuple(creation_args), tail, vector, sends)
            for path, output in zip(sources, outputs)]
    if client is not None:
        futures = client.map(render_file, *zip(*jobs), pure=False) if jobs else []
        frames = client.gather(futures)
    else:
        count = min(workers or os.cpu_count(), max(len(jobs), 1))
        with concurrent.futures.ProcessPoolExecutor(count, mp_context=multiprocessing.get_context("forkserver")) as pool:
            frames = list(pool.map(render_file, *zip(*jobs))) if jobs else []
    return dict(zip(outputs, frames))
