"""The player plays a song file given on its command line the same way as the
song built into it: the recording of `pelodrine SONG.bin` equals the offline
render of that image sample for sample, and `--gain -6.02` plays it at half the
level (within a step of 16 bits, as the gain is applied at the conversion)."""

import array
import os
import subprocess
import tempfile
import time

from pty_session import PtySession, check, run_test
from sound_server import SoundServer
from test_playback import BYTES_PER_SECOND, MIN_EXACT_SECONDS, aligned_match, rendered_frames

PLAY_SECONDS = 3.5
HALF_DB = "-6.0206"  # 20 log10(1/2)


def play(player, args, server, rec_path):
    recorder = server.record(rec_path)
    with PtySession([player] + args, server.client_env()) as session:
        check(session.wait_for(b"Press a key to exit", 10), "no status lines; output:\n%r" % session.output)
        session.read(PLAY_SECONDS)
        session.type(b"q")
        check(session.wait_for(b"Music Stopped", 2), "no \"Music Stopped\" after the key")
        status = session.finish(10)
        stderr = session.process.stderr.read().decode()
    time.sleep(0.2)
    recorder.terminate()
    recorder.wait(5)
    check(status == 0 and stderr == "", f"{args}: exit status {status}, stderr {stderr!r}")
    with open(rec_path, "rb") as f:
        return f.read()


def main():
    build = os.environ["PELODRINE_BUILD_DIR"]
    player = os.path.join(build, "pelodrine")
    renderer = os.path.join(build, "pelodrine-render")
    # The noise-free demo song: every render of it is the same.
    song = os.path.join(build, "generated", "test_song.bin")
    with tempfile.TemporaryDirectory(prefix="pel-e2e-") as work:
        reference = rendered_frames(renderer, song, work)
        with SoundServer() as server:
            full = play(player, [song], server, os.path.join(work, "full.raw"))
            half = play(player, ["--gain", HALF_DB, song], server, os.path.join(work, "half.raw"))

    start, same = aligned_match(full, reference)
    check(start is not None, "the rendered song was not found in the recording")
    check(same / BYTES_PER_SECOND >= MIN_EXACT_SECONDS,
          f"only {same / BYTES_PER_SECOND:.3f} s of the recording equal the rendered song")

    # At half the gain: the first clearly sounding sample of each marks where the
    # song stands; the best alignment near it is compared with half the reference.
    ref = array.array("h", reference)
    got = array.array("h", half)
    r0 = next(i for i, v in enumerate(ref) if abs(v) >= 400) & ~1
    g0 = next((i for i, v in enumerate(got) if abs(v) >= 200), None)
    check(g0 is not None, "the recording at half the gain is silent")
    g0 &= ~1
    n = min(len(ref) - r0, len(got) - g0 - 64, BYTES_PER_SECOND // 2)
    check(n > BYTES_PER_SECOND // 4, "the recording at half the gain is too short")

    def error_at(shift):
        return max(abs(got[g0 + shift + i] - ref[r0 + i] / 2) for i in range(n))

    worst = min(error_at(shift) for shift in range(-32, 34, 2) if g0 + shift >= 0)
    check(worst <= 1.0, f"at --gain {HALF_DB} a sample is {worst} steps from half the song")
    print(f"the file plays as the render for {same / BYTES_PER_SECOND:.3f} s; at half the gain "
          f"within {worst} steps over {n // 2} frames")
    return 0


if __name__ == "__main__":
    run_test(main)
