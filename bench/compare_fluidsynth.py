#!/usr/bin/env python3
"""Renders the built-in song offline with pelodrine-render and its own MIDI file
with FluidSynth's fast renderer (General MIDI sound font), both to WAV, in the
same run, and prints each one's real-time factor (seconds of audio per second of
CPU time, user plus system, on one core), their ratio, and each one's peak
resident memory.

usage: compare_fluidsynth.py [--build DIR] [--runs N] [--midi FILE] [--song IMAGE]

Without --midi the song's MIDI file is the first songs/*/*.mid; without --song
pelodrine-render plays the song built into it."""

import argparse
import glob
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


def run_measured(argv):
    """Runs argv to completion; returns (cpu seconds, wall seconds, peak RSS in KiB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed:\n{err}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss


def wav_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def measure(name, argv, out, runs):
    cpu, wall, rss = [], [], []
    for _ in range(runs):
        c, w, r = run_measured(argv)
        cpu.append(c)
        wall.append(w)
        rss.append(r)
    seconds = wav_seconds(out)
    factors = sorted(seconds / c for c in cpu)
    return {
        "name": name, "audio": seconds, "cpu": statistics.median(cpu), "wall": statistics.median(wall),
        "factor": statistics.median(factors), "low": factors[0], "high": factors[-1],
        "rss": max(rss),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--midi")
    parser.add_argument("--song")
    args = parser.parse_args()

    renderer = os.path.join(args.build, "pelodrine-render")
    if not os.path.exists(renderer):
        sys.exit(f"missing {renderer}: build it first")
    midi = args.midi
    if midi is None:
        found = sorted(glob.glob(os.path.join(SOURCE, "songs", "*", "*.mid")))
        if not found:
            sys.exit("no songs/*/*.mid: give --midi")
        midi = found[0]
    if not os.path.exists(SOUND_FONT):
        sys.exit(f"missing {SOUND_FONT}: run scripts/setup.sh (fluid-soundfont-gm)")

    work = tempfile.mkdtemp(prefix="pel-compare-")
    try:
        ours = os.path.join(work, "pelodrine.wav")
        theirs = os.path.join(work, "fluidsynth.wav")
        song = [args.song] if args.song else []
        pel = measure("pelodrine-render", [renderer] + song + ["-o", ours], ours, args.runs)
        fluid = measure("fluidsynth -F (fast render)",
                        ["fluidsynth", "-ni", "-q", "-F", theirs, "-r", "44100", SOUND_FONT, midi],
                        theirs, args.runs)
    finally:
        for f in glob.glob(os.path.join(work, "*")):
            os.remove(f)
        os.rmdir(work)

    print(f"Offline render of {os.path.relpath(midi, SOURCE)} ({args.runs} runs each, "
          f"{os.cpu_count()} cores, one used)")
    print(f"{'renderer':30} {'audio s':>8} {'CPU s':>7} {'wall s':>7} {'x real time':>12} "
          f"{'(min..max)':>16} {'peak RSS':>10}")
    for r in (pel, fluid):
        print(f"{r['name']:30} {r['audio']:8.1f} {r['cpu']:7.2f} {r['wall']:7.2f} {r['factor']:12.1f} "
              f"{'(%.1f..%.1f)' % (r['low'], r['high']):>16} {r['rss'] / 1024:8.1f} MB")
    print(f"pelodrine-render is {pel['factor'] / fluid['factor']:.2f} times as fast as FluidSynth")


if __name__ == "__main__":
    main()
