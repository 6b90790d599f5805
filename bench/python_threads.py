#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Threads on instances of their own: N threads each streaming the same
work through a Plugin of its own, against one thread doing one share.
The module releases the GIL while the vectors run, so the work of N
threads should take about as long as one share while N cores are free.

    PYTHONPATH=build/default/lib/python3/dist-packages \\
        /usr/bin/python3 bench/python_threads.py [--class platetank~] [--seconds 300] [--blocks 4096 65536]

Each process() call takes the GIL for a few microseconds around its
vectors; with short blocks those moments queue up behind one another, so
the table shows the speed-up for each block length.
"""
import argparse
import os
import threading
import time

import numpy

import msp_plugins


def share(name, args, blocks):
    plugin = msp_plugins.Plugin(name, *args)
    for block in blocks:
        plugin.process(block)
    plugin.flush()


def timed(threads, name, args, signal, block):
    # Cut before the clock starts: a column slice of more than one row is
    # not C-contiguous, and process() takes only C-contiguous arrays.
    blocks = [numpy.ascontiguousarray(signal[:, start:start + block]) for start in range(0, signal.shape[1], block)]
    workers = [threading.Thread(target=share, args=(name, args, blocks)) for _ in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--class", dest="name", default="platetank~")
    parser.add_argument("--args", type=float, nargs="*", default=[2000.0])
    parser.add_argument("--seconds", type=float, default=300.0, help="audio each thread streams")
    parser.add_argument("--blocks", type=int, nargs="*", default=[4096, 16384, 65536],
                        help="frames per process() call")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each count; the fastest is kept")
    parser.add_argument("--threads", type=int, nargs="*", default=[1, 2, 4, 8, 15])
    options = parser.parse_args()
    inlets = len(msp_plugins.Plugin(options.name).audio_inlets)
    rate = 44100
    rng = numpy.random.default_rng(1)
    signal = (0.25 * rng.standard_normal((inlets, int(options.seconds * rate)))).astype(numpy.float32)
    print(f"{options.name} {' '.join(f'{a:g}' for a in options.args)}: {options.seconds:g} s of audio per thread, "
          f"{os.cpu_count()} cores, best of {options.repeat}; speed-up over one thread (audio per second of wall time)")
    print("| threads | " + " | ".join(f"blocks of {block}" for block in options.blocks) + " |")
    print("|---:|" + "---:|" * len(options.blocks))
    one = {}
    for count in options.threads:
        cells = []
        for block in options.blocks:
            best = min(timed(count, options.name, options.args, signal, block) for _ in range(options.repeat))
            one.setdefault(block, best)
            cells.append(f"{count * one[block] / best:.2f}x ({count * options.seconds / best:.0f} s/s)")
        print(f"| {count} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
