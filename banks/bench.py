#!/usr/bin/env python3
"""Measures the factory General MIDI bank against a General MIDI reference.

Every program and every percussion key is played by our renderer
(build/pelodrine-render on the factory bank) and by FluidSynth with the FluidR3
GM sound font from the same small MIDI files, written here; then the
openttd-openmsx songs are rendered by both. The figures go into the
"Measured against the reference" part of docs/gm-bank.md:

    python3 banks/bench.py                 # everything, the table into the doc
    python3 banks/bench.py --only 0,9,k36  # a few programs and keys, printed
    python3 banks/bench.py --no-songs      # the sounds only

Per sound: the shape (attack to 90 % of the peak envelope, the hold 0.8 s after
the onset over the peak, the spectral centroid over the first half second),
which matches when the attack is within a factor 3 (or both under 15 ms), the
hold within 0.25 (or both under 0.1) and the centroid within a factor 2.5;
then the pitch, the level span and brightness change from velocity 20 to 127,
the level spread over four identical notes, the share of energy above 8 kHz,
the note-off click and the dry ring. Per song: the loudness range (ffmpeg's
ebur128), the share of energy above 6 kHz and the stereo width (side over mid).

The reference renders are cached in build/bank-bench/ref (keyed by the MIDI
bytes and the reference's options); ours are made afresh on every run. At most
four processes run at once: the machine is shared.
"""

import argparse
import hashlib
import math
import os
import re
import shutil
import struct
import subprocess
import sys
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOC = os.path.join(ROOT, "docs", "gm-bank.md")
SF2 = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
SONG_DIR = "/usr/share/games/openttd/baseset/openmsx"
RATE = 44100
SECTION = "## Measured against the reference"

FAMILIES = [
    "Piano", "Chromatic percussion", "Organ", "Guitar", "Bass", "Strings", "Ensemble",
    "Brass", "Reed", "Pipe", "Synth lead", "Synth pad", "Synth effects", "Ethnic",
    "Percussive", "Sound effects",
]

DRUM_NAMES = {
    35: "acoustic bass drum", 36: "bass drum 1", 37: "side stick", 38: "acoustic snare",
    39: "hand clap", 40: "electric snare", 41: "low floor tom", 42: "closed hi-hat",
    43: "high floor tom", 44: "pedal hi-hat", 45: "low tom", 46: "open hi-hat",
    47: "low-mid tom", 48: "hi-mid tom", 49: "crash cymbal 1", 50: "high tom",
    51: "ride cymbal 1", 52: "chinese cymbal", 53: "ride bell", 54: "tambourine",
    55: "splash cymbal", 56: "cowbell", 57: "crash cymbal 2", 58: "vibraslap",
    59: "ride cymbal 2", 60: "hi bongo", 61: "low bongo", 62: "mute hi conga",
    63: "open hi conga", 64: "low conga", 65: "high timbale", 66: "low timbale",
    67: "high agogo", 68: "low agogo", 69: "cabasa", 70: "maracas", 71: "short whistle",
    72: "long whistle", 73: "short guiro", 74: "long guiro", 75: "claves",
    76: "hi wood block", 77: "low wood block", 78: "mute cuica", 79: "open cuica",
    80: "mute triangle", 81: "open triangle",
}

# ---------------------------------------------------------------- the test notes

NOTE = 60            # C4, 261.63 Hz
SHAPE_AT = 0.0       # velocity 100, held 1 s, then 1 s of release
VELOCITY_AT = (3.0, 5.0)                 # velocity 20, then 127, held 0.5 s
REPEAT_AT = (7.0, 9.1, 11.35, 17.0)      # four identical notes, irregularly spaced
DRY_AT = 20.5        # velocity 100 with the reverb send at 0, held 1 s
END_AT = 24.0


def vlq(n):
    out = [n & 0x7f]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7f))
        n >>= 7
    return bytes(reversed(out))


def midi_file(events):
    """A format-0 file at 120 bpm and 480 ticks a quarter: 960 ticks a second.
    events: (seconds, bytes), in any order."""
    events = sorted(events, key=lambda e: e[0])
    track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")
    last = 0
    for t, data in events:
        tick = int(round(t * 960))
        track += vlq(tick - last) + bytes(data)
        last = tick
    track += b"\x00\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track))
            + bytes(track))


def sound_midi(program, key):
    """The test notes of one program (key None) or one percussion key."""
    ch = 9 if key is not None else 0
    note = key if key is not None else NOTE
    on, cc = 0x90 | ch, 0xb0 | ch
    ev = [(0, [cc, 91, 40]), (0, [cc, 93, 0])]
    if key is None:
        ev.append((0, [0xc0 | ch, program]))

    def play(t, length, vel):
        ev.append((t, [on, note, vel]))
        ev.append((t + length, [on, note, 0]))

    play(SHAPE_AT, 1.0, 100)
    play(VELOCITY_AT[0], 0.5, 20)
    play(VELOCITY_AT[1], 0.5, 127)
    for t in REPEAT_AT:
        play(t, 0.5, 100)
    ev.append((DRY_AT - 0.5, [cc, 91, 0]))
    play(DRY_AT, 1.0, 100)
    # A last controller keeps both renderers going to the end of the time line.
    ev.append((END_AT, [cc, 7, 100]))
    return midi_file(ev)


# ---------------------------------------------------------------- rendering

def read_wav(path):
    """Interleaved samples of a 16-bit or float WAV file as a (frames, 2) float array."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(path + ": not a WAV file")
    pos, fmt, channels, bits, pcm = 12, None, 2, 16, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt, channels = struct.unpack("<HH", body[:4])
            bits = struct.unpack("<H", body[14:16])[0]
            if fmt == 0xfffe:
                fmt = struct.unpack("<H", body[24:26])[0]
        elif cid == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    if fmt == 3 and bits == 32:
        x = np.frombuffer(pcm, dtype="<f4").astype(np.float64)
    elif fmt == 1 and bits == 16:
        x = np.frombuffer(pcm, dtype="<i2").astype(np.float64) / 32768.0
    else:
        raise ValueError("%s: format %d with %d bits" % (path, fmt, bits))
    x = x[:len(x) // channels * channels].reshape(-1, channels)
    return x if channels == 2 else np.repeat(x[:, :1], 2, axis=1)


def cache_dir():
    d = os.path.join(ROOT, "build", "bank-bench")
    os.makedirs(os.path.join(d, "ref"), exist_ok=True)
    os.makedirs(os.path.join(d, "ours"), exist_ok=True)
    return d


REF_OPTS = ["-q", "-ni", "-r", str(RATE), "-O", "float", "-T", "wav", "-o", "synth.cpu-cores=1"]


def render_ref(midi_path, key):
    """FluidSynth's render of a MIDI file, cached by content."""
    h = hashlib.sha1(open(midi_path, "rb").read() + " ".join(REF_OPTS).encode()).hexdigest()[:20]
    out = os.path.join(cache_dir(), "ref", "%s-%s.wav" % (key, h))
    if not os.path.exists(out):
        tmp = out + ".part%d" % os.getpid()
        subprocess.run(["fluidsynth"] + REF_OPTS + ["-F", tmp, SF2, midi_path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp, out)
    return out


def render_ours(midi_path, key, extra=()):
    out = os.path.join(cache_dir(), "ours", key + ".wav")
    render = os.path.join(ROOT, "build", "pelodrine-render")
    subprocess.run([render, midi_path, "-o", out, "--float", "--seed", "1", "-q"] + list(extra),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


# ---------------------------------------------------------------- features

def db(x, floor=1e-20):
    return 10 * math.log10(max(x, floor))


def envelope(x, window=0.02, hop=0.001):
    """RMS every millisecond over a window centred there (20 ms: long enough to
    smooth the ripple of a low note, short enough to time a fast attack)."""
    w, h = int(window * RATE), int(hop * RATE)
    x = np.concatenate((np.zeros(w // 2), x, np.zeros(w - w // 2)))
    c = np.concatenate(([0.0], np.cumsum(x * x)))
    starts = np.arange(0, max(1, len(x) - w), h)
    return np.sqrt(np.maximum(c[starts + w] - c[starts], 0) / w)


def spectrum(x, n=None):
    n = n or len(x)
    p = np.abs(np.fft.rfft(x * np.hanning(len(x)), n)) ** 2
    return np.fft.rfftfreq(n, 1.0 / RATE), p


def centroid(x):
    f, p = spectrum(x)
    return float((f * p).sum() / max(p.sum(), 1e-30))


def share_above(x, hz):
    f, p = spectrum(x)
    return db(p[f >= hz].sum() / max(p.sum(), 1e-30))


def share_below(x, hz):
    f, p = spectrum(x)
    return p[f < hz].sum() / max(p.sum(), 1e-30)


def seg(x, start, length):
    a = int(round(start * RATE))
    return x[a:a + int(round(length * RATE))]


def level(x):
    return db(float(np.mean(x * x)))


def ring_time(x):
    """Seconds until the envelope stays 30 dB below its peak."""
    e = envelope(x)
    if e.max() <= 0:
        return 0.0
    above = np.nonzero(e > e.max() * 10 ** (-30 / 20))[0]
    return (above[-1] + 1) * 0.001


def pitch(x, f0):
    """The strongest partial within a semitone of f0: its offset in cents and its
    level against the strongest partial anywhere, in dB."""
    f, p = spectrum(x, 1 << 18)
    band = (f > f0 * 2 ** (-1 / 12)) & (f < f0 * 2 ** (1 / 12))
    i = np.nonzero(band)[0][np.argmax(p[band])]
    a, b, c = (math.log(max(p[j], 1e-30)) for j in (i - 1, i, i + 1))
    frac = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c != 0 else 0
    hz = (i + frac) * RATE / (1 << 18)
    return 1200 * math.log2(hz / f0), db(p[i] / max(p.max(), 1e-30))


def click(x, off):
    """The loudest 2 ms of energy above 5 kHz in the 30 ms after a note-off, over
    that band's level in the 200 ms before it (at least the full band's less 40 dB)."""
    part = seg(x, off - 0.3, 0.4)
    spectrum = np.fft.rfft(part)
    f = np.fft.rfftfreq(len(part), 1.0 / RATE)
    spectrum[f < 5000] = 0
    hf = np.fft.irfft(spectrum, len(part))
    before = level(part[int(0.1 * RATE):int(0.3 * RATE)])
    hf_before = level(hf[int(0.1 * RATE):int(0.3 * RATE)])
    after = hf[int(0.3 * RATE):int(0.33 * RATE)]
    e = envelope(after, 0.002, 0.0005)[2:-2]
    burst = db(float(e.max()) ** 2) if len(e) else -200
    return burst - max(hf_before, before - 40)


def features(path, key):
    st = read_wav(path)
    x = st.mean(axis=1)
    x = np.concatenate((x, np.zeros(int(END_AT * RATE) + RATE - len(x)))) if len(x) < (
        END_AT + 1) * RATE else x
    shape = seg(x, SHAPE_AT, 2.0)
    e = envelope(shape)
    peak = float(e.max())
    r = {}
    if peak <= 1e-9:
        return dict(silent=True)
    r["attack"] = float(np.argmax(e >= 0.9 * peak)) * 0.001
    r["hold"] = float(e[800]) / peak
    r["tail_db"] = 20 * math.log10(max(float(e[800]) / peak, 1e-10))
    first = seg(x, SHAPE_AT, 0.5)
    r["centroid"] = centroid(first)
    r["hf8"] = share_above(seg(x, SHAPE_AT, 1.0), 8000)
    r["low150"] = share_below(first, 150)
    f, p = spectrum(first)
    r["peak_hz"] = float(f[np.argmax(p)])
    r["level"] = level(seg(x, SHAPE_AT, 0.5))
    r["crest"] = 20 * math.log10(max(float(np.abs(seg(x, SHAPE_AT, 2.0)).max()), 1e-10)) - r["level"]
    if not key.startswith("k"):
        r["cents"], r["pitch_db"] = pitch(seg(x, SHAPE_AT + 0.05, 0.5), 440 * 2 ** ((NOTE - 69) / 12))
    soft, loud = seg(x, VELOCITY_AT[0], 0.5), seg(x, VELOCITY_AT[1], 0.5)
    r["vel_span"] = level(loud) - level(soft)
    r["vel_bright"] = centroid(loud) / max(centroid(soft), 1.0)
    reps = [level(seg(x, t, 0.5)) for t in REPEAT_AT]
    r["spread"] = max(reps) - min(reps)
    r["click"] = click(x, SHAPE_AT + 1.0)
    r["dry_ring"] = ring_time(seg(x, DRY_AT, 3.0))
    return r


def matches(o, f):
    if o.get("silent") or f.get("silent"):
        return False
    a = (o["attack"] < 0.015 and f["attack"] < 0.015) or (
        max(o["attack"], 0.001) / max(f["attack"], 0.001) <= 3
        and max(f["attack"], 0.001) / max(o["attack"], 0.001) <= 3)
    h = (o["hold"] < 0.1 and f["hold"] < 0.1) or abs(o["hold"] - f["hold"]) <= 0.25
    c = max(o["centroid"], f["centroid"]) / max(min(o["centroid"], f["centroid"]), 1) <= 2.5
    return a and h and c


# ---------------------------------------------------------------- jobs

SCALE = (60, 62, 64, 65, 67, 69, 71, 72)  # C major, C4 to C5
SCALE_STEP = 0.6                         # a note every 0.6 s, held 0.4 s


def scale_midi(program):
    ev = [(0, [0xb0, 91, 40]), (0, [0xb0, 93, 0]), (0, [0xc0, program])]
    for i, note in enumerate(SCALE):
        ev.append((0.5 + i * SCALE_STEP, [0x90, note, 100]))
        ev.append((0.9 + i * SCALE_STEP, [0x90, note, 0]))
    ev.append((6.0, [0xb0, 7, 100]))
    return midi_file(ev)


def scale_spread(path):
    """The spread in dB of a scale's notes at one velocity, each over its first
    0.3 s, as heard in stereo (the power of both sides, so that what the two
    sides differ by does not count as a level change)."""
    st = read_wav(path)
    x = np.sqrt((st[:, 0] ** 2 + st[:, 1] ** 2) / 2)
    levels = [level(seg(x, 0.5 + i * SCALE_STEP, 0.3)) for i in range(len(SCALE))]
    return max(levels) - min(levels)


def sound_job(item):
    kind, n = item
    key = ("p%d" % n) if kind == "p" else ("k%d" % n)
    d = cache_dir()
    mid = os.path.join(d, "ours", key + ".mid")
    open(mid, "wb").write(sound_midi(n if kind == "p" else 0, None if kind == "p" else n))
    ref = features(render_ref(mid, key), key)
    ours = features(render_ours(mid, key), key)
    if kind == "p" and not (ref.get("silent") or ours.get("silent")):
        mid = os.path.join(d, "ours", key + "-scale.mid")
        open(mid, "wb").write(scale_midi(n))
        ref["scale"] = scale_spread(render_ref(mid, key + "-scale"))
        ours["scale"] = scale_spread(render_ours(mid, key + "-scale"))
    return key, ours, ref


def ebur128(path):
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af", "ebur128",
                          "-f", "null", "-"], capture_output=True, text=True).stderr
    summary = out[out.rfind("Summary:"):]
    lra = float(re.search(r"LRA:\s+(-?[\d.]+)", summary).group(1))
    i = float(re.search(r"I:\s+(-?[\d.]+)", summary).group(1))
    return i, lra


def song_figures(path):
    st = read_wav(path)
    i, lra = ebur128(path)
    mid, side = st.mean(axis=1), (st[:, 0] - st[:, 1]) / 2
    # Welch's average of 8192-sample spectra.
    n = 8192
    frames = len(mid) // n
    blocks = mid[:frames * n].reshape(frames, n) * np.hanning(n)
    p = (np.abs(np.fft.rfft(blocks, axis=1)) ** 2).sum(axis=0)
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    return dict(lufs=i, lra=lra, hf6=db(p[f >= 6000].sum() / p.sum()),
                width=db(float((side * side).sum()) / max(float((mid * mid).sum()), 1e-30)))


def song_job(path):
    name = os.path.splitext(os.path.basename(path))[0]
    ref = song_figures(render_ref(path, "song-" + name))
    ours = song_figures(render_ours(path, "song-" + name))
    return name, ours, ref


# ---------------------------------------------------------------- fitting

FIT = os.path.join(HERE, "gm_fit.txt")
FRAME = 128.0 / RATE
HELD_FRAMES = 0.8 / FRAME


def bank_params():
    """Every program's parameters as banks/gm.txt sets them."""
    progs, cur = {}, None
    for line in open(os.path.join(HERE, "gm.txt")):
        m = re.match(r"\[program (\S+)\]", line)
        if m:
            cur = progs.setdefault(m.group(1), {})
        elif cur is not None and "=" in line and not line.startswith("#"):
            k, v = (t.strip() for t in line.split("=", 1))
            cur[k] = int(v) if v.isdigit() else v
    return progs


def cutoff_for(hz):
    """The cutoff value of a filter at hz: 64 is 440 Hz, 12.8 steps an octave."""
    return int(round(min(127, max(0, 64 + 12.8 * math.log2(max(hz, 20) / 440)))))


def fit_program(o, f, params):
    """Moves one program's attack, sustain and tone towards the reference's
    shape; returns the parameters to change."""
    out = {}
    get = lambda k, d: params.get(k, d)
    a_ok = (o["attack"] < 0.015 and f["attack"] < 0.015) or (
        max(o["attack"], 0.001) / max(f["attack"], 0.001) <= 3
        and max(f["attack"], 0.001) / max(o["attack"], 0.001) <= 3)
    if not a_ok:
        if f["attack"] < 0.015:
            out["env1_attack"] = 0
        else:
            # A linear rise to full level lasts 2^(0.09375 x value) frames.
            a0 = get("env1_attack", 0)
            if a0 == 0 or o["attack"] < 0.015:
                a = math.log2(max(f["attack"] / 0.9, FRAME) / FRAME) / 0.09375
            else:
                a = a0 + math.log2(f["attack"] / o["attack"]) / 0.09375
            out["env1_attack"] = int(round(min(127, max(0, a))))
    h_ok = (o["hold"] < 0.1 and f["hold"] < 0.1) or abs(o["hold"] - f["hold"]) <= 0.25
    if not h_ok:
        target = max(f["hold"], 0.03)
        if f["hold"] < 0.1 or get("env1_sustain", 127) == 0:
            # Decay towards nothing: the level after 0.8 s is k^frames.
            k = target ** (1 / HELD_FRAMES)
            out["env1_sustain"] = 0
            out["env1_sustain_slope"] = 64
            out["env1_decay"] = int(round(min(127, max(1, -math.log2(1 - k) * 128 / 11))))
        else:
            s0 = get("env1_sustain", 127)
            if get("env1_sustain_slope", 64) < 64:
                out["env1_sustain_slope"] = 64
            s = s0 * target / max(o["hold"], 0.05)
            out["env1_sustain"] = int(round(min(127, max(1, s))))
            if get("env1_decay", 0) < 40 and s < s0:
                out["env1_decay"] = 64
    c_ratio = f["centroid"] / max(o["centroid"], 1)
    if not 1 / 2.5 <= c_ratio <= 2.5:
        step = 12.8 * math.log2(c_ratio)
        routing = get("filter_routing", "single")
        if get("filter1_type", "off") == "lowpass":
            out["filter1_cutoff"] = int(round(min(127, max(0, get("filter1_cutoff", 127) + step))))
        elif get("filter1_type", "off") == "off":
            # make_gm.py adds key tracking to the filters fitted here: +25.6 at C4.
            out["filter1_type"] = "lowpass"
            out["filter1_cutoff"] = max(0, cutoff_for(2 * f["centroid"]) - 26)
        elif routing == "serial" and get("filter2_type", "off") == "lowpass":
            out["filter2_cutoff"] = int(round(min(127, max(0, get("filter2_cutoff", 127) + step))))
        elif routing == "single" and c_ratio < 1:
            out["filter_routing"] = "serial"
            out["filter2_type"] = "lowpass"
            out["filter2_cutoff"] = max(0, cutoff_for(2 * f["centroid"]) - 26)
    if not any(k.startswith("filter") for k in out):
        out.update(fit_air(o, f, params))
    return out


def fit_air(o, f, params):
    """Darkens a program whose share above 8 kHz lies well over the reference's
    (a noise bed, an open filter). The channel's own low-pass (its distortion
    stage as a filter) takes the top octaves away first: a fixed cutoff of some
    kHz leaves a note's body and attack as they were. Where the channel stage
    is taken, the voice's low-pass comes down instead, a step of cutoff a dB of
    excess at most, as long as the centroid stays above half the reference's
    (the shape rule allows 0.4)."""
    excess = o["hf8"] - max(f["hf8"], -70.0)
    if excess <= 6:
        return {}
    get = lambda k, d: params.get(k, d)
    step = -int(round(min(excess * 0.8, 16)))
    # A sound already duller than the reference loses only its top octaves.
    lowest = cutoff_for(2500 if o["centroid"] >= 0.5 * f["centroid"] else 5000)
    channel = get("ch_dist_mode", "off")
    if channel == "off":
        return {"ch_dist_mode": "lowpass", "ch_dist_a": max(lowest, cutoff_for(10000) + step),
                "ch_dist_b": 0}
    if channel == "lowpass":
        if get("ch_dist_a", 64) > lowest:
            return {"ch_dist_a": max(lowest, get("ch_dist_a", 64) + step)}
    if o["centroid"] < 0.6 * f["centroid"]:
        return {}
    routing = get("filter_routing", "single")
    one, two = get("filter1_type", "off"), get("filter2_type", "off")
    if one == "lowpass" and routing != "parallel":
        return {"filter1_cutoff": max(0, get("filter1_cutoff", 127) + step)}
    if routing == "serial" and two == "lowpass":
        return {"filter2_cutoff": max(0, get("filter2_cutoff", 127) + step)}
    return {}


def fit(sounds):
    params = bank_params()
    names = program_names()
    old, kept = [], set()
    if os.path.exists(FIT):
        for line in open(FIT):
            f = line.split("#")[0].split()
            if len(f) == 3:
                old.append(f)
                if "# by hand" in line:
                    kept.add((f[0], f[1]))
    table = {(n, k): v for n, k, v in old}
    changed = 0
    for key, o, f in sounds:
        if not key.startswith("p") or o.get("silent") or f.get("silent"):
            continue
        name = names[int(key[1:])]
        for k, v in fit_program(o, f, params[name]).items():
            if (name, k) not in kept:
                table[(name, k)] = str(v)
                changed += 1
    with open(FIT, "w") as out:
        out.write("# Shape settings fitted against the General MIDI reference by "
                  "banks/bench.py --fit:\n# name parameter value; banks/make_gm.py lays them "
                  "over the recipes.\n# A line marked \"# by hand\" is left alone by the fit.\n")
        for name in names:
            for (n, k), v in sorted(table.items()):
                if n == name:
                    out.write("%s %s %s%s\n" % (n, k, v, "  # by hand" if (n, k) in kept else ""))
    print("bench.py: %d settings moved in %s" % (changed, os.path.relpath(FIT, ROOT)))


# ---------------------------------------------------------------- report

def program_names():
    names = []
    for line in open(os.path.join(HERE, "gm.txt")):
        m = re.match(r"\[program (\S+)\]", line)
        if m:
            names.append(m.group(1))
    return names


def item_name(key, names):
    if key.startswith("p"):
        n = int(key[1:])
        return "`%s` (%d)" % (names[n], n)
    return "key %s %s" % (key[1:], DRUM_NAMES[int(key[1:])])


def fmt_ms(s):
    return "%d" % round(s * 1000)


def pair(o, f, fmt):
    return "%s / %s" % (fmt(o), fmt(f))


def median(v):
    v = sorted(v)
    return (v[len(v) // 2] + v[(len(v) - 1) // 2]) / 2 if v else float("nan")


def report(sounds, songs):
    names = program_names()
    lines = []
    fam = {}
    total = 0
    for key, o, f in sounds:
        ok = matches(o, f)
        total += ok
        group = FAMILIES[int(key[1:]) // 8] if key.startswith("p") else "Percussion keys"
        m = fam.setdefault(group, [0, 0])
        m[0] += ok
        m[1] += 1
    lines.append(SECTION)
    lines.append("")
    lines.append("Written by `python3 banks/bench.py` (FluidSynth with FluidR3 GM as the "
                 "reference): every figure is ours / the reference's. Each program plays C4 "
                 "and each percussion key its own note at velocity 100, held 1 s with 1 s of "
                 "release; a sound's shape matches when its attack (time to 90 % of the peak "
                 "envelope) is within a factor 3 or both are under 15 ms, its hold (the "
                 "envelope 0.8 s after the onset over its peak) within 0.25 or both under 0.1, "
                 "and its centroid over the first half second within a factor 2.5.")
    lines.append("")
    lines.append("Shape matches: **%d of %d** (%.0f %%)." % (total, len(sounds),
                                                             100.0 * total / max(len(sounds), 1)))
    lines.append("")
    lines.append("| Family | Matches |")
    lines.append("|---|---|")
    for g in FAMILIES + ["Percussion keys"]:
        if g in fam:
            lines.append("| %s | %d of %d |" % (g, fam[g][0], fam[g][1]))
    lines.append("")
    # Summary figures over every sound.
    def count(pred):
        return sum(1 for _, o, f in sounds if not o.get("silent") and pred(o, f))
    lines.append("| Figure over the sounds | Ours | Reference |")
    lines.append("|---|---|---|")
    lines.append("| sounds whose four identical notes spread over 1 dB | %d | %d |" % (
        count(lambda o, f: o["spread"] > 1), count(lambda o, f: f["spread"] > 1)))
    lines.append("| largest spread of four identical notes (dB) | %.1f | %.1f |" % (
        max((o["spread"] for _, o, _f in sounds if not o.get("silent")), default=float("nan")),
        max((f["spread"] for _, _o, f in sounds if not f.get("silent")), default=float("nan"))))
    lines.append("| median share of energy above 8 kHz (dB) | %.1f | %.1f |" % (
        median([o["hf8"] for _, o, _f in sounds if not o.get("silent")]),
        median([f["hf8"] for _, _o, f in sounds if not f.get("silent")])))
    lines.append("| sounds more than 10 dB over the reference above 8 kHz | %d | |" % count(
        lambda o, f: not f.get("silent") and o["hf8"] > f["hf8"] + 10))
    scaled = [(o, f) for _k, o, f in sounds if "scale" in o]
    if scaled:
        lines.append("| median spread of a C major scale at one velocity (dB) | %.1f | %.1f |" % (
            median([o["scale"] for o, _f in scaled]), median([f["scale"] for _o, f in scaled])))
    lines.append("| median velocity span, 20 to 127 (dB) | %.1f | %.1f |" % (
        median([o["vel_span"] for _, o, _f in sounds if not o.get("silent")]),
        median([f["vel_span"] for _, _o, f in sounds if not f.get("silent")])))
    lines.append("| note-off clicks over 10 dB | %d | %d |" % (
        count(lambda o, f: o["click"] > 10), count(lambda o, f: f["click"] > 10)))
    by_key = {key: (o, f) for key, o, f in sounds}
    winds = [by_key["p%d" % n] for n in range(64, 80) if "p%d" % n in by_key]
    if winds:
        lines.append("| reeds and pipes: median energy above 8 kHz (dB) | %.1f | %.1f |" % (
            median([o["hf8"] for o, _f in winds]), median([f["hf8"] for _o, f in winds])))
    if "k36" in by_key:
        # The room: what is left of a kick 0.8 s after it, with the usual send.
        o, f = by_key["k36"]
        lines.append("| the room: a kick's tail 0.8 s after the hit (dB) | %.1f | %.1f |" % (
            o["tail_db"], f["tail_db"]))
    lines.append("")
    if songs:
        lines.append("Over the %d openttd-openmsx songs (medians): " % len(songs))
        lines.append("")
        lines.append("| Song figure | Ours | Reference |")
        lines.append("|---|---|---|")
        for k, label, fmt in (("lra", "loudness range (LU)", "%.1f"),
                              ("hf6", "energy above 6 kHz (dB)", "%.1f"),
                              ("width", "stereo width, side over mid (dB)", "%.1f"),
                              ("lufs", "integrated loudness (LUFS)", "%.1f")):
            lines.append("| %s | %s | %s |" % (label, fmt % median([o[k] for _, o, _f in songs]),
                                               fmt % median([f[k] for _, _o, f in songs])))
        lines.append("")
    lines.append("Per sound (ours / reference): attack and dry ring in ms, hold over the "
                 "peak, centroid in Hz, pitch in cents off the note (and the partial's level "
                 "under the strongest, dB), velocity span in dB and brightness change "
                 "(centroid at 127 over 20), spread of four identical notes in dB, energy "
                 "above 8 kHz in dB of the whole, the note-off click in dB over the sustained "
                 "high band.")
    lines.append("")
    lines.append("| Sound | Match | Attack | Hold | Centroid | Pitch | Velocity | Brighter | "
                 "Spread | Above 8 kHz | Click | Dry ring |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for key, o, f in sounds:
        name = item_name(key, names)
        if o.get("silent") or f.get("silent"):
            lines.append("| %s | silent (%s) |" % (name, "ours" if o.get("silent") else "ref"))
            continue
        pitch_s = ("%+.0f (%.0f) / %+.0f (%.0f)" % (o["cents"], o["pitch_db"], f["cents"],
                                                    f["pitch_db"]) if "cents" in o else "")
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, "yes" if matches(o, f) else "**no**",
            pair(o["attack"], f["attack"], fmt_ms),
            pair(o["hold"], f["hold"], lambda v: "%.2f" % v),
            pair(o["centroid"], f["centroid"], lambda v: "%d" % round(v)),
            pitch_s,
            pair(o["vel_span"], f["vel_span"], lambda v: "%.0f" % v),
            pair(o["vel_bright"], f["vel_bright"], lambda v: "%.2f" % v),
            pair(o["spread"], f["spread"], lambda v: "%.1f" % v),
            pair(o["hf8"], f["hf8"], lambda v: "%.0f" % v),
            pair(o["click"], f["click"], lambda v: "%.0f" % v),
            pair(o["dry_ring"], f["dry_ring"], fmt_ms)))
    if songs:
        lines.append("")
        lines.append("| Song | Loudness range (LU) | Above 6 kHz (dB) | Side over mid (dB) | "
                     "Loudness (LUFS) |")
        lines.append("|---|---|---|---|---|")
        for name, o, f in songs:
            lines.append("| `%s` | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f | %.1f / %.1f |" % (
                name, o["lra"], f["lra"], o["hf6"], f["hf6"], o["width"], f["width"],
                o["lufs"], f["lufs"]))
    return "\n".join(lines) + "\n", total, fam


def write_doc(section):
    text = open(DOC).read()
    at = text.find(SECTION)
    text = (text[:at] if at >= 0 else text.rstrip("\n") + "\n\n") + section
    open(DOC, "w").write(text)


def parse_only(listing):
    items = []
    for part in listing.split(","):
        part = part.strip()
        if part.startswith("k"):
            items.append(("k", int(part[1:])))
        elif "-" in part:
            a, b = part.split("-")
            items += [("p", n) for n in range(int(a), int(b) + 1)]
        else:
            items.append(("p", int(part)))
    return items


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", help="programs and keys to measure, e.g. 0,9,16-23,k36; printed only")
    ap.add_argument("--no-songs", action="store_true", help="leave out the songs")
    ap.add_argument("--songs-only", action="store_true", help="measure the songs alone, printed")
    ap.add_argument("--fit", action="store_true",
                    help="move the shapes in banks/gm_fit.txt towards the reference (then run "
                         "make_gm.py and build again)")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = ap.parse_args()
    for tool in ("fluidsynth", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit("bench.py: %s is missing (scripts/setup.sh installs it)" % tool)
    if not os.path.exists(os.path.join(ROOT, "build", "pelodrine-render")):
        sys.exit("bench.py: build/pelodrine-render is missing: build first")
    jobs = max(1, min(args.jobs, 4))
    items = parse_only(args.only) if args.only else (
        [("p", n) for n in range(128)] + [("k", k) for k in sorted(DRUM_NAMES)])
    if args.songs_only:
        items = []
    songs_paths = [] if (args.no_songs or args.only) else sorted(
        os.path.join(SONG_DIR, f) for f in os.listdir(SONG_DIR) if f.lower().endswith(".mid"))
    with Pool(jobs) as pool:
        sounds = pool.map(sound_job, items, chunksize=1)
        songs = pool.map(song_job, songs_paths, chunksize=1)
    import json
    json.dump(dict(sounds=sounds, songs=songs), open(os.path.join(cache_dir(), "results.json"), "w"))
    if args.fit:
        fit(sounds)
    section, total, fam = report(sounds, songs)
    if args.only or args.songs_only:
        print(section)
    else:
        write_doc(section)
        print(section[:section.find("Per sound")])


if __name__ == "__main__":
    main()
