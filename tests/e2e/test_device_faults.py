"""The player through ALSA when the sound device misbehaves: an underrun (the
player stopped for a second, as a loaded machine can) is recovered and the song
plays on; a sound server that goes away while playing and does not come back
within 30 s is said once on stderr, naming the device, and a key still stops
the player, with the terminal restored."""

import os
import shutil
import signal
import tempfile
import time

from pty_session import PtySession, check, run_test, screen, spinner_draws
from sound_server import SoundServer

BYTES_PER_SECOND = 176400
STOP_SECONDS = 1.0



def underrun_env(server, home):
    """The server's client environment, with a PulseAudio PCM that reports
    underruns to the program (by default the plugin hides them)."""
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write("pcm.!default {\n  type pulse\n  handle_underrun true\n}\n"
                "ctl.!default {\n  type pulse\n}\n")
    env = server.client_env()
    env["HOME"] = home
    return env


def silent_runs(recording, min_bytes):
    """(start, end) byte ranges of digital silence at least min_bytes long."""
    runs = []
    zero = b"\0" * 4
    i = 0
    n = len(recording) - len(recording) % 4
    while i < n:
        if recording[i:i + 4] != zero:
            i += 4
            continue
        j = i
        while j < n and recording[j:j + 4] == zero:
            j += 4
        if j - i >= min_bytes:
            runs.append((i, j))
        i = j
    return runs


def underrun_is_recovered(player, server, home):
    rec_path = os.path.join(home, "recording.raw")
    recorder = server.record(rec_path)
    with PtySession([player], underrun_env(server, home)) as s:
        check(s.wait_for(b"Press a key to exit", 10), "underrun: the player did not start")
        s.read(1.5)
        os.kill(s.process.pid, signal.SIGSTOP)
        time.sleep(STOP_SECONDS)
        os.kill(s.process.pid, signal.SIGCONT)
        before = len(spinner_draws(s.output))
        s.read(2.0)
        after = spinner_draws(s.output)[before:]
        check(s.process.poll() is None, "underrun: the player ended")
        s.type(b"q")
        check(s.wait_for(b"Music Stopped", 2), "underrun: no \"Music Stopped\" after the key")
        s.type(b" ")  # cuts the final wait short
        status = s.finish(10)
        err = s.process.stderr.read().decode()
        restored = s.terminal_restored()
    time.sleep(0.2)
    recorder.terminate()
    recorder.wait(5)
    with open(rec_path, "rb") as f:
        recording = f.read()

    check(status == 0, f"underrun: exit status {status}, stderr {err!r}")
    check(err == "", f"underrun: unexpected stderr {err!r}")
    check(restored, "underrun: the terminal was not restored")
    check(len(set(after)) >= 3, f"underrun: the spinner stood still after the pause: {after!r}")
    # The stop starved the server: the longest silence after the first sound is
    # the stop, and the song goes on after it.
    first_sound = next((i for i in range(0, len(recording), 4)
                        if recording[i:i + 4] != b"\0\0\0\0"), None)
    check(first_sound is not None, "underrun: nothing was heard")
    gaps = [g for g in silent_runs(recording, BYTES_PER_SECOND // 2) if g[0] > first_sound]
    check(gaps, "underrun: no gap in the recording; the stop did not starve the device")
    resumed = max(gaps, key=lambda g: g[1] - g[0])[1]
    heard_after = sum(1 for i in range(resumed, len(recording) - 3, 4)
                      if recording[i:i + 4] != b"\0\0\0\0")
    check(heard_after * 4 >= BYTES_PER_SECOND,
          f"underrun: only {heard_after * 4 / BYTES_PER_SECOND:.2f} s of sound after the gap")


def server_going_away_is_reported(player, server):
    with PtySession([player], server.client_env()) as s:
        check(s.wait_for(b"Press a key to exit", 10), "server gone: the player did not start")
        s.read(1.0)
        server.kill()
        killed = time.monotonic()
        # Said while the player still waits for its key, not at exit, once the
        # player has given up waiting for the server to come back.
        os.set_blocking(s.process.stderr.fileno(), False)
        err = b""
        deadline = killed + 40
        while b"\n" not in err and time.monotonic() < deadline:
            s.read(0.1)
            err += s.process.stderr.read() or b""
        waited = time.monotonic() - killed
        check(b"\n" in err, "server gone: nothing said on stderr while playing")
        check(waited >= 29, f"server gone: given up after {waited:.1f} s, not after 30 s")
        check(s.process.poll() is None, "server gone: the player ended without a key")
        # The position stands still from here on, and so does the spinner.
        draws = len(spinner_draws(s.output))
        s.read(0.5)
        check(len(spinner_draws(s.output)) == draws, "server gone: the spinner turned on")
        s.type(b"q")
        check(s.wait_for(b"Music Stopped", 2), "server gone: no \"Music Stopped\" after the key")
        s.type(b" ")
        status = s.finish(10)
        err = (err + (s.process.stderr.read() or b"")).decode()
        restored = s.terminal_restored()
        rows = screen(s.output)
    lines = err.splitlines()
    check(status == 1, f"server gone: exit status {status}, stderr {err!r}")
    check(len(lines) == 1 and lines[0].startswith("pelodrine: sound output stopped: ")
          and '"default"' in lines[0], f"server gone: stderr {err!r}")
    check(rows[10] == "Music Stopped", f"server gone: screen {rows!r}")
    check(restored, "server gone: the terminal was not restored")
    return lines[0]


def main():
    player = os.path.join(os.environ["PELODRINE_BUILD_DIR"], "pelodrine")
    check(os.path.exists(player), f"missing {player}: build the default target first")
    home = tempfile.mkdtemp(prefix="pel-faults-")
    try:
        with SoundServer() as server:
            underrun_is_recovered(player, server, home)
        with SoundServer() as server:
            said = server_going_away_is_reported(player, server)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"an underrun is recovered; a sound server that went away was reported as: {said}")
    return 0


if __name__ == "__main__":
    run_test(main)
