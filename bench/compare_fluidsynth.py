#!/usr/bin/env python3
"""Renders every General MIDI file of the openttd-openmsx package offline, with
pelodrine-render (factory bank) and with FluidSynth's fast renderer (FluidR3 GM
sound font), both to WAV in the same run, and prints per file: the audio's
length, each one's CPU seconds (user plus system, one core), real-time factor
(seconds of audio per CPU second) and peak resident memory, and the ratio of the
real-time factors; then the totals.

usage: compare_fluidsynth.py [--build DIR] [--runs N] [MIDI ...]

Without MIDI files it takes every .mid file the package installed."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
PACKAGE = "openttd-openmsx"


def package_midi_files():
    try:
        listing = subprocess.run(["dpkg", "-L", PACKAGE], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        sys.exit(f"{PACKAGE} is not installed: run scripts/setup.sh")
    return sorted(p for p in listing.splitlines() if p.endswith(".mid"))


def run_measured(argv):
    """Runs argv to completion; returns (cpu seconds, peak RSS in KiB, error text or None)."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    failed = os.waitstatus_to_exitcode(status) != 0
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss, (err.strip() or "failed") if failed else None


def measure(argv, out, runs):
    cpu, rss = [], []
    for _ in range(runs):
        c, r, error = run_measured(argv)
        if error is not None:
            return {"error": error.splitlines()[-1]}
        cpu.append(c)
        rss.append(r)
    with wave.open(out) as w:
        seconds = w.getnframes() / w.getframerate()
    median = statistics.median(cpu)
    return {"audio": seconds, "cpu": median, "factor": seconds / median if median > 0 else float("inf"),
            "rss": max(rss) / 1024}


def cell(r):
    if "error" in r:
        return f"{'failed: ' + r['error'][-32:]:>40}"
    return f"{r['audio']:7.1f} {r['cpu']:7.2f} {r['factor']:8.1f} {r['rss']:7.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("midi", nargs="*")
    args = parser.parse_args()

    renderer = os.path.join(args.build, "pelodrine-render")
    if not os.path.exists(renderer):
        sys.exit(f"missing {renderer}: build it first")
    if not os.path.exists(SOUND_FONT):
        sys.exit(f"missing {SOUND_FONT}: run scripts/setup.sh (fluid-soundfont-gm)")
    files = args.midi or package_midi_files()

    print(f"Offline render of {len(files)} MIDI files ({args.runs} runs each, median CPU; "
          f"{os.cpu_count()} cores, one used). Columns: audio s, CPU s, x real time, peak RSS MB")
    header = f"{'audio s':>7} {'CPU s':>7} {'x RT':>8} {'RSS MB':>7}"
    print(f"{'file':34} {'pelodrine-render':^31}   {'fluidsynth -F':^31}  {'ratio':>6}")
    print(f"{'':34} {header}   {header}")
    totals = {"pel": [0.0, 0.0], "fluid": [0.0, 0.0]}
    peak = {"pel": 0.0, "fluid": 0.0}
    work = tempfile.mkdtemp(prefix="pel-compare-")
    try:
        ours = os.path.join(work, "pelodrine.wav")
        theirs = os.path.join(work, "fluidsynth.wav")
        for midi in files:
            pel = measure([renderer, midi, "-q", "-o", ours], ours, args.runs)
            fluid = measure(["fluidsynth", "-ni", "-q", "-F", theirs, "-r", "44100", SOUND_FONT, midi],
                            theirs, args.runs)
            ratio = f"{pel['factor'] / fluid['factor']:6.2f}" if "error" not in pel and "error" not in fluid else "     -"
            print(f"{os.path.basename(midi)[:34]:34} {cell(pel)}   {cell(fluid)}  {ratio}", flush=True)
            for key, r in (("pel", pel), ("fluid", fluid)):
                if "error" not in r:
                    totals[key][0] += r["audio"]
                    totals[key][1] += r["cpu"]
                    peak[key] = max(peak[key], r["rss"])
    finally:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)

    def summary(key):
        audio, cpu = totals[key]
        return f"{audio:7.0f} {cpu:7.2f} {audio / cpu if cpu else 0:8.1f} {peak[key]:7.1f}"
    print(f"{'all files (RSS: the largest)':34} {summary('pel')}   {summary('fluid')}", end="")
    if totals["pel"][1] and totals["fluid"][1]:
        pel_factor = totals["pel"][0] / totals["pel"][1]
        fluid_factor = totals["fluid"][0] / totals["fluid"][1]
        print(f"  {pel_factor / fluid_factor:6.2f}")
    else:
        print()


if __name__ == "__main__":
    main()
