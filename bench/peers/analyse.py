# SPDX-License-Identifier: GPL-3.0-or-later
"""The side-by-side measures of bench/peers/compare.sh, with numpy only.

  analyse.py signals DIR            writes impulse.wav and pink.wav into DIR
  analyse.py row DIR                measures DIR's outputs: one line of
                                    name=value pairs (compare.sh adds run_ns)
  analyse.py table ROWS             the markdown tables of a file of lines
                                    "LABEL<tab>SETTINGS<tab>row<tab>cpu"

The inputs, 48 kHz mono 32-bit float, each after 0.1 s of silence (mda
Ambience clears its buffers in its first run, so a sound at frame 0 would
be lost): impulse.wav (1.0, then 10 s of silence), pink.wav (12 s of pink
noise, -20 dBFS RMS), and snare.wav, which compare.sh has sox make (0.2 s
of white noise with a logarithmic fade, peaking at -6 dBFS, then 6 s of
silence). The outputs are measured from the same frame.
"""
import struct
import sys

import numpy as np

RATE = 48000
LEAD = RATE // 10  # the frames of silence before each input
OCTAVES = [125, 250, 500, 1000, 2000, 4000, 8000]
FIT_TOP_DB, FIT_BOTTOM_DB = -5.0, -35.0
ONSET_DB = -40.0  # the first arrival: the first sample this far below the peak
STEADY_FROM_S = 4.0  # pink noise measured from here, once the tail has built up


def write_wav(path, channels):
    data = np.asarray(channels, dtype="<f4").T.copy()  # frames x channels
    count = data.shape[1] if data.ndim > 1 else 1
    body = data.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, count, RATE, RATE * 4 * count, 4 * count, 32)
    header += b"data" + struct.pack("<I", len(body))
    with open(path, "wb") as out:
        out.write(header + body)


def read_wav(path):
    """The channels of a 32-bit float or 16/24/32-bit PCM WAV, as float64."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        sys.exit(f"analyse.py: {path}: not a WAV file")
    at, fmt, data = 12, None, None
    while at + 8 <= len(raw):
        tag, size = raw[at:at + 4], struct.unpack("<I", raw[at + 4:at + 8])[0]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", raw[at + 8:at + 24])
            if fmt[0] == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = (struct.unpack("<H", raw[at + 32:at + 34])[0],) + fmt[1:]
        elif tag == b"data":
            data = raw[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    tag, channels, _, _, _, bits = fmt
    if tag == 3 and bits == 32:
        samples = np.frombuffer(data, dtype="<f4").astype(np.float64)
    elif tag == 1 and bits in (16, 32):
        samples = np.frombuffer(data, dtype=f"<i{bits // 8}").astype(np.float64) / 2.0 ** (bits - 1)
    elif tag == 1 and bits == 24:
        b = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        samples = ((b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)) << 8 >> 8) / 2.0 ** 23
    else:
        sys.exit(f"analyse.py: {path}: format {tag}, {bits} bits is not read here")
    return samples.reshape(-1, channels).T


def signals(folder):
    rng = np.random.default_rng(20270103)
    lead = np.zeros(LEAD)
    impulse = np.zeros(RATE * 10 + 1)
    impulse[0] = 1.0
    write_wav(f"{folder}/impulse.wav", [np.concatenate([lead, impulse])])

    n = RATE * 12
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    spectrum[1:] /= np.sqrt(f[1:])
    spectrum[f < 10.0] = 0.0
    pink = np.fft.irfft(spectrum, n)
    pink *= 10 ** (-20 / 20) / np.sqrt(np.mean(pink**2))
    write_wav(f"{folder}/pink.wav", [np.concatenate([lead, pink])])



def biquad_response(b, a, w):
    z = np.exp(-1j * w)
    return (b[0] + b[1] * z + b[2] * z * z) / (1.0 + a[0] * z + a[1] * z * z)


def butterworth(corner, high):
    """The second-order Butterworth of the audio EQ cookbook, as msphost ir has it."""
    w = 2 * np.pi * corner / RATE
    alpha = np.sin(w) / (2 * np.sqrt(0.5))
    c, a0 = np.cos(w), 1 + alpha
    b0 = ((1 + c) if high else (1 - c)) / 2
    b1 = -(1 + c) if high else (1 - c)
    return (np.array([b0, b1, b0]) / a0, np.array([-2 * c, 1 - alpha]) / a0)


def octave_filter(centre, size):
    """Two high-passes at centre/sqrt 2 and two low-passes at centre*sqrt 2, on an rfft grid."""
    w = 2 * np.pi * np.fft.rfftfreq(size, 1.0 / RATE) / RATE
    response = np.ones(w.size, dtype=complex)
    for corner, high in ((centre / np.sqrt(2), True), (centre * np.sqrt(2), False)):
        b, a = butterworth(corner, high)
        response *= biquad_response(b, a, w)**2
    return response


def decay_time(h):
    """Schroeder integration, a line fitted from -5 to -35 dB, its time to -60 dB in s."""
    energy = np.cumsum((h * h)[::-1])[::-1]
    if not energy[0] > 0:
        return float("nan")
    with np.errstate(divide="ignore"):
        curve = 10 * np.log10(energy / energy[0])
    below_top = np.nonzero(curve < FIT_TOP_DB)[0]
    below_bottom = np.nonzero(curve < FIT_BOTTOM_DB)[0]
    if below_bottom.size == 0 or below_bottom[0] <= below_top[0] + 1:
        return float("nan")
    span = slice(below_top[0], below_bottom[0])
    t = np.arange(h.size)[span] / RATE
    slope = np.polyfit(t, curve[span], 1)[0]
    return -60.0 / slope


def db(x):
    return 10 * np.log10(x) if x > 0 else float("-inf")


def row(folder):
    values = {}
    ir = read_wav(f"{folder}/impulse.out.wav")[:, LEAD:]
    size = 1 << int(np.ceil(np.log2(ir.shape[1] * 2)))
    spectra = [np.fft.rfft(channel, size) for channel in ir]
    values["rt_broadband"] = np.mean([decay_time(channel) for channel in ir])
    for centre in OCTAVES:
        response = octave_filter(centre, size)
        values[f"rt_{centre}"] = np.mean(
            [decay_time(np.fft.irfft(s * response, size)[:ir.shape[1]]) for s in spectra])
    peak = np.max(np.abs(ir))
    loud = np.nonzero(np.max(np.abs(ir), axis=0) >= peak * 10**(ONSET_DB / 20))[0]
    values["onset_ms"] = loud[0] / RATE * 1000 if peak > 0 else float("nan")

    steady = LEAD + int(STEADY_FROM_S * RATE)
    dry = read_wav(f"{folder}/pink.wav")[0][steady:]
    wet = read_wav(f"{folder}/pink.out.wav")[:, steady:]
    left, right = wet[0], wet[-1]
    channel_power = np.mean(wet**2)
    values["wet_db"] = db(channel_power / np.mean(dry**2))
    values["correlation"] = np.sum(left * right) / np.sqrt(np.sum(left**2) * np.sum(right**2))
    values["mono_db"] = db(np.mean(((left + right) / 2)**2) / channel_power)

    snare = read_wav(f"{folder}/snare.out.wav")
    values["snare_dbfs"] = 20 * np.log10(np.max(np.abs(snare)))
    print(" ".join(f"{name}={value:.6g}" for name, value in values.items()))


def table(path):
    rows = []
    with open(path) as f:
        for line in f:
            label, settings, measured, cpu = line.rstrip("\n").split("\t")
            values = dict(pair.split("=") for pair in measured.split())
            rows.append((label, settings, {k: float(v) for k, v in values.items()}, cpu))

    def seconds(v):
        return "-" if np.isnan(v) else f"{v:.2f}"

    bands = ["125", "250", "500", "1k", "2k", "4k", "8k"]
    print("| plug-in | " + " | ".join(bands) + " | broadband |")
    print("|---|" + "---:|" * (len(bands) + 1))
    for label, _, v, _ in rows:
        cells = [seconds(v[f"rt_{c}"]) for c in OCTAVES] + [seconds(v["rt_broadband"])]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    print("| plug-in | onset (ms) | wet - dry (dB) | L/R correlation | mono sum (dB) | snare peak (dBFS) "
          "| jalv (% of a core) | run (ns per frame) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for label, _, v, cpu in rows:
        print(f"| {label} | {v['onset_ms']:.1f} | {v['wet_db']:+.1f} | {v['correlation']:+.2f} | "
              f"{v['mono_db']:+.1f} | {v['snare_dbfs']:+.1f} | {cpu} | {v['run_ns']:.1f} |")
    print()
    print("| plug-in | settings |")
    print("|---|---|")
    for label, settings, _, _ in rows:
        print(f"| {label} | {settings} |")


if __name__ == "__main__":
    commands = {"signals": signals, "row": row, "table": table}
    if len(sys.argv) != 3 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](sys.argv[2])
