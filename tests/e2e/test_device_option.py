"""The player plays on the ALSA device --device names and lists the devices with
--list-devices. ALSA's default device here discards everything, so only a song
played on the named device reaches the sound server's sink: the recording of
`pelodrine --device NAME SONG.bin` equals the offline render of that image. The
screen shows the file's name and its time below the usual lines, and a device
that does not exist stops the player with its name and the reason."""

import os
import re
import subprocess
import tempfile
import time

from pty_session import PtySession, check, run_test, screen
from sound_server import SoundServer
from test_playback import BYTES_PER_SECOND, MIN_EXACT_SECONDS, aligned_match, rendered_frames

PCM = "pelodrine_test_out"
PLAY_SECONDS = 3.5


def use_named_device_only(server):
    """The user's ALSA configuration: default plays nowhere, PCM on the server."""
    with open(os.path.join(server.dir, ".asoundrc"), "w") as f:
        f.write("pcm.!default {\n  type null\n}\n"
                f"pcm.{PCM} {{\n  type pulse\n"
                "  hint {\n    show on\n    description \"Pelodrine's test output\"\n  }\n}\n"
                "ctl.!default {\n  type pulse\n}\n")


def main():
    build = os.environ["PELODRINE_BUILD_DIR"]
    player = os.path.join(build, "pelodrine")
    renderer = os.path.join(build, "pelodrine-render")
    song = os.path.join(build, "generated", "test_song.bin")
    with tempfile.TemporaryDirectory(prefix="pel-e2e-") as work:
        reference = rendered_frames(renderer, song, work)
        dump = subprocess.run([os.path.join(build, "pelodrine-songc"), "--dump", song], check=True,
                              capture_output=True, text=True, timeout=30).stdout
        song_seconds = float(re.search(r"song length \d+ ticks, ([0-9.]+) s", dump).group(1))
        with SoundServer() as server:
            use_named_device_only(server)
            env = server.client_env()

            listed = subprocess.run([player, "--list-devices"], env=env, capture_output=True,
                                    timeout=30, text=True)
            check(listed.returncode == 0, f"--list-devices: status {listed.returncode}, {listed.stderr!r}")
            check(re.search(rf"^{PCM} +Pelodrine's test output$", listed.stdout, re.M),
                  f"{PCM} is not listed:\n{listed.stdout}")

            rec_path = os.path.join(work, "named.raw")
            recorder = server.record(rec_path)
            with PtySession([player, "--device", PCM, song], env) as session:
                check(session.wait_for(b"Press a key to exit", 10), "no status lines; output:\n%r" % session.output)
                session.read(PLAY_SECONDS)
                session.type(b"q")
                check(session.wait_for(b"Music Stopped", 2), "no \"Music Stopped\" after the key")
                status = session.finish(10)
                stderr = session.process.stderr.read().decode()
                rows = screen(session.output)
            time.sleep(0.2)
            recorder.terminate()
            recorder.wait(5)
            check(status == 0 and stderr == "", f"exit status {status}, stderr {stderr!r}")
            with open(rec_path, "rb") as f:
                recorded = f.read()

            with PtySession([player, "--device", "pelodrine_no_such_pcm", song], env) as session:
                status = session.finish(15)
                stderr = session.process.stderr.read().decode()
            check(status == 1, f"a missing device: exit status {status}")
            check('cannot open ALSA device "pelodrine_no_such_pcm"' in stderr, f"a missing device: {stderr!r}")

    start, same = aligned_match(recorded, reference)
    check(start is not None, "the rendered song was not found in the recording on the named device")
    check(same / BYTES_PER_SECOND >= MIN_EXACT_SECONDS,
          f"only {same / BYTES_PER_SECOND:.3f} s of the recording equal the rendered song")

    # Rows 1 to 11 as always; the song's name and time on rows 15 and 16.
    check(rows[7] == "Playing song ..." and rows[10] == "Music Stopped", f"the screen moved:\n{rows}")
    check(rows[14] == "Song: " + song, f"row 15 is {rows[14]!r}")
    shown = re.fullmatch(r"(\d+):(\d\d) / (\d+):(\d\d)", rows[15])
    check(shown is not None, f"row 16 is {rows[15]!r}")
    length = int(shown.group(3)) * 60 + int(shown.group(4))
    check(0 <= song_seconds - length < 1.01, f"row 16 is {rows[15]!r}, the song lasts {song_seconds} s")
    elapsed = int(shown.group(1)) * 60 + int(shown.group(2))
    check(PLAY_SECONDS - 1.5 <= elapsed <= PLAY_SECONDS + 1, f"{elapsed} s shown after {PLAY_SECONDS} s of play")
    print(f"played on {PCM}: {same / BYTES_PER_SECOND:.3f} s equal the render; the screen showed {rows[15]}")
    return 0


if __name__ == "__main__":
    run_test(main)
