#!/usr/bin/env python3
"""Plays the built-in song in real time with the real pelodrine player, through
ALSA into a private PulseAudio server's null sink, and reports the player's
average CPU use (user plus system time over wall time, in percent of one core),
that of each of its threads (main: console and spinner; the render thread and
the ALSA writer thread, both named pelodrine; threaded-ml: the PulseAudio client
library's own), and its peak resident memory.

usage: player_cpu.py [--build DIR] [--seconds S]

The measurement starts once the player shows its status lines (the song is
playing) and lasts S seconds (default: the whole song, 175 s); then a key stops
the player."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from pty_session import PtySession  # noqa: E402
from sound_server import SoundServer  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / TICKS


def threads(pid):
    """(name, CPU seconds) of each thread of the process, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[tid] = (name, cpu_seconds(f"/proc/{pid}/task/{tid}/stat"))
        except OSError:
            pass
    return out


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-perf"))
    parser.add_argument("--seconds", type=float, default=175.0)
    args = parser.parse_args()
    player = os.path.join(args.build, "pelodrine")
    if not os.path.exists(player):
        sys.exit(f"missing {player}: build it first")

    with SoundServer() as server:
        with PtySession([player], server.client_env()) as session:
            if not session.wait_for(b"Press a key to exit", 10):
                sys.exit("the player did not start:\n%r" % session.output)
            pid = session.process.pid
            start_wall = time.monotonic()
            start_total = cpu_seconds(f"/proc/{pid}/stat")
            start_threads = threads(pid)
            session.read(args.seconds)
            wall = time.monotonic() - start_wall
            total = cpu_seconds(f"/proc/{pid}/stat") - start_total
            end_threads = threads(pid)
            rss = peak_rss_kib(pid)
            session.type(b"q")
            session.wait_for(b"Music Stopped", 3)

    print(f"Real-time playback of the built-in song for {wall:.0f} s ({os.cpu_count()} cores)")
    print(f"  player process: {100 * total / wall:.2f} % of one core on average")
    used = []
    for tid, (name, seconds) in end_threads.items():
        before = start_threads.get(tid, (name, 0.0))[1]
        role = "main" if tid == str(pid) else name
        used.append((seconds - before, role, tid))
    for seconds, role, tid in sorted(used, reverse=True):
        print(f"    thread {tid} ({role}): {100 * seconds / wall:.2f} %")
    print(f"  peak resident memory: {rss / 1024:.1f} MB")

if __name__ == "__main__":
    main()
