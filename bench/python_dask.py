#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""msp_plugins.batch in processes of this machine and on a Dask LocalCluster
of 1, 2, 4 and 8 worker processes (one thread each), over a folder of
files it makes, against the serial run: files rendered per second and audio per second of wall time,
reading and writing included (in /dev/shm where there is one). Each count's outputs are checked against the
serial run's.

    PYTHONPATH=build/default/lib/python3/dist-packages \\
        /usr/bin/python3 bench/python_dask.py [--files 96] [--seconds 30] [--workers 1 2 4 8]
"""
import argparse
import logging
import os
import pathlib
import shutil
import tempfile
import time

import distributed
import numpy
import soundfile

import msp_plugins


def same_outputs(folder, other):
    for path in sorted(folder.iterdir()):
        a, _ = soundfile.read(path, dtype="float32")
        b, _ = soundfile.read(other / path.name, dtype="float32")
        if not numpy.array_equal(a.view(numpy.uint32), b.view(numpy.uint32)):
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--class", dest="name", default="platetank~")
    parser.add_argument("--args", type=float, nargs="*", default=[2000.0])
    parser.add_argument("--files", type=int, default=96)
    parser.add_argument("--seconds", type=float, default=30.0, help="audio per file")
    parser.add_argument("--tail", type=float, default=2.0)
    parser.add_argument("--workers", type=int, nargs="*", default=[1, 2, 4, 8])
    options = parser.parse_args()
    rate = 44100
    # In memory where there is /dev/shm, so that the disk's writing back
    # is not what is measured.
    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=memory) as scratch:
        scratch = pathlib.Path(scratch)
        dry = scratch / "dry"
        dry.mkdir()
        rng = numpy.random.default_rng(1)
        for k in range(options.files):
            soundfile.write(dry / f"take{k:03d}.wav",
                            (0.25 * rng.standard_normal(int(options.seconds * rate))).astype(numpy.float32), rate,
                            subtype="FLOAT")
        audio = options.files * (options.seconds + options.tail)

        def row(label, wall, same=""):
            print(f"| {label} | {wall:.2f} | {options.files / wall:.1f} | {audio / wall:.0f} s | "
                  f"{base / wall:.2f}x{same} |")

        # One batch into `folder`, its row, its outputs checked against the
        # serial run's.
        def batch(label, folder, **where):
            start = time.perf_counter()
            msp_plugins.batch(options.name, dry, folder, *options.args, tail=options.tail, **where)
            wall = time.perf_counter() - start
            same = "" if same_outputs(folder, serial) else " (outputs differ!)"
            shutil.rmtree(folder)
            row(label, wall, same)

        serial = scratch / "serial"
        start = time.perf_counter()
        serial.mkdir()
        for path in sorted(dry.glob("*.wav")):
            msp_plugins.render_file(options.name, str(path), str(serial / path.name), options.args, tail=options.tail)
        wall = time.perf_counter() - start
        print(f"{options.name} {' '.join(f'{a:g}' for a in options.args)}: {options.files} files of "
              f"{options.seconds:g} s (+{options.tail:g} s tail), {os.cpu_count()} cores")
        print("| run | wall time (s) | files per second | audio per second of wall time | speed-up |")
        print("|---|---:|---:|---:|---:|")
        base = wall
        row("serial, render_file in a loop", wall)
        for count in [*options.workers, os.cpu_count()]:
            batch(f"processes of this machine, {count}", scratch / f"processes{count}", workers=count)
        for count in options.workers:
            with distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
                    distributed.Client(cluster) as client:
                # The workers' first import of the module is not the batch's.
                client.run(lambda: __import__("msp_plugins").classes())
                batch(f"Dask, {count} worker(s)", scratch / f"dask{count}", client=client)


if __name__ == "__main__":
    main()
