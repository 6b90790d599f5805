# SPDX-License-Identifier: GPL-3.0-or-later
"""The classes of msp-plugins from Python: numpy float32 arrays in and out.

classes()                  the class names found
Plugin(name, *args, sample_rate=44100, vector=64)
                           one instance as a stream: process(), flush(), send(), console()
render(name, signal, sample_rate, *args, tail=None, vector=64, send=())
                           a whole signal, as msphost render takes a file
batch(name, source, destination, *args, ...)
                           a folder of files, on every core or on a Dask cluster

Arrays are (channels, frames), float32, C-contiguous; any other array is
refused with an exception, never converted. docs/python.md has the whole
manual.
"""
from ._msp_plugins import Error, Plugin, classes, plugin_folders, render
from .batch import batch, render_file

__all__ = ["Error", "Plugin", "batch", "classes", "plugin_folders", "render", "render_file"]
