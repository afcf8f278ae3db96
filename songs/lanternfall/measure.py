#!/usr/bin/env python3
"""Measures a 16-bit stereo WAV against the mix limits: peak, samples at the
converter's clamp, DC offset, and integrated loudness (through ffmpeg's ebur128).

usage: python3 measure.py OUT.wav
"""

import math
import re
import subprocess
import sys
import wave
from array import array

CLAMP = 32600


def measure(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 2, "expects 16-bit stereo"
        frames = w.getnframes()
        data = array("h", w.readframes(frames))
    if sys.byteorder != "little":
        data.byteswap()
    left, right = data[0::2], data[1::2]
    peak = max(max(data), -min(data))
    clamped = sum(1 for s in data if s >= CLAMP or s <= -CLAMP)
    dc = [sum(side) / len(side) / 32768 for side in (left, right)]
    rms = math.sqrt(sum(s * s for s in data) / len(data)) / 32768
    lufs = None
    try:
        out = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-af", "ebur128", "-f", "null", "-"],
                             capture_output=True, text=True, check=True).stderr
        found = re.findall(r"I:\s+(-?[0-9.]+) LUFS", out)
        lufs = float(found[-1]) if found else None
    except (OSError, subprocess.CalledProcessError):
        pass
    return {
        "seconds": frames / 44100,
        "peak_dbfs": 20 * math.log10(peak / 32768) if peak else -math.inf,
        "clamped": clamped,
        "dc_percent": [100 * abs(d) for d in dc],
        "rms_dbfs": 20 * math.log10(rms) if rms else -math.inf,
        "lufs": lufs,
    }


if __name__ == "__main__":
    m = measure(sys.argv[1])
    print(f"length {m['seconds']:.1f} s, peak {m['peak_dbfs']:.2f} dBFS, {m['clamped']} samples at the clamp, "
          f"DC {m['dc_percent'][0]:.4f} % / {m['dc_percent'][1]:.4f} %, RMS {m['rms_dbfs']:.2f} dBFS, "
          f"integrated {m['lufs']} LUFS")
