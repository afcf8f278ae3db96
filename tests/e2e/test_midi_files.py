"""Real General MIDI files nobody here wrote (Debian's openttd-openmsx) play on
the factory bank without a patch text: each compiles, renders with no sample at
the 16-bit clamp, peaks below -0.5 dBFS and has an integrated loudness between
-23 and -12 LUFS (EBU R128 and the sample peak, measured by ffmpeg; a peak below
-0.5 dBFS is also below the clamp at 32,600)."""

import os
import re
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

from pty_session import check, run_test

PEAK_LIMIT_DB = -0.5
LOUDNESS_RANGE = (-23.0, -12.0)


def midi_files():
    listing = subprocess.run(["dpkg", "-L", "openttd-openmsx"], capture_output=True, text=True)
    check(listing.returncode == 0, "openttd-openmsx is not installed (scripts/setup.sh installs it)")
    files = sorted(p for p in listing.stdout.split() if p.endswith(".mid"))
    check(len(files) > 0, "openttd-openmsx lists no MIDI files")
    return files


def sanitized(build):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        return "PELODRINE_SANITIZE:BOOL=ON" in cache.read()


def loudness_and_peak(path):
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af", "ebur128=peak=sample",
                          "-f", "null", "-"], capture_output=True, text=True).stderr
    summary = out[out.rfind("Summary:"):]
    lufs = re.search(r"I:\s+(-?[0-9.]+) LUFS", summary)
    peak = re.search(r"Sample peak:\s+Peak:\s+(-?[0-9.]+|-inf) dBFS", summary)
    check(lufs is not None and peak is not None, f"{path}: ffmpeg measured nothing")
    return float(lufs.group(1)), float(peak.group(1))


def measure(renderer, midi, folder):
    name = os.path.basename(midi)
    wav_path = os.path.join(folder, name + ".wav")
    r = subprocess.run([renderer, midi, "-q", "-o", wav_path], capture_output=True, text=True)
    if r.returncode != 0:
        return f"{name}: the render failed: {r.stderr.strip()}"
    if os.path.getsize(wav_path) <= 44:
        return f"{name}: the render is empty"
    lufs, peak_db = loudness_and_peak(wav_path)
    os.unlink(wav_path)
    problems = []
    if peak_db >= PEAK_LIMIT_DB:
        problems.append(f"peak {peak_db:.2f} dBFS")
    if not LOUDNESS_RANGE[0] <= lufs <= LOUDNESS_RANGE[1]:
        problems.append(f"loudness {lufs:.1f} LUFS")
    return f"{name}: " + ", ".join(problems) if problems else None


def main():
    build = os.environ["PELODRINE_BUILD_DIR"]
    renderer = os.path.join(build, "pelodrine-render")
    files = midi_files()
    # Under the sanitizers every render is many times slower: a sample of the
    # files still runs every path.
    if sanitized(build):
        files = files[::6]
    with tempfile.TemporaryDirectory() as folder:
        with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
            results = list(pool.map(lambda f: measure(renderer, f, folder), files))
    failures = [r for r in results if r is not None]
    check(not failures, "; ".join(failures))
    print(f"{len(files)} MIDI files rendered within the limits")
    return 0


if __name__ == "__main__":
    run_test(main)
