"""The program plays: the built-in song through ALSA to a private sound server,
while the console shows the banner, the status lines and a turning spinner; a key
stops it. The recording must be the offline renderer's 16-bit output of the same
song, sample for sample."""

import os
import subprocess
import tempfile
import time
import wave

from pty_session import PtySession, check, run_test, screen, spinner_draws
from sound_server import SoundServer

SPINNER = [b"|", b"/", b"-", b"\\"]
BYTES_PER_SECOND = 176400
PLAY_SECONDS = 4.5
MIN_EXACT_SECONDS = 2.0



def turning_forward(draws):
    steps = [d for i, d in enumerate(draws) if i == 0 or d != draws[i - 1]]
    order = [SPINNER.index(d) for d in steps]
    forward = all((b - a) % 4 == 1 for a, b in zip(order, order[1:]))
    return forward, steps


def rendered_frames(renderer, song, work):
    """The song as pelodrine-render writes it, its 16-bit frames as bytes."""
    wav_path = os.path.join(work, "song.wav")
    subprocess.run([renderer, song, "-q", "-o", wav_path], check=True, timeout=120)
    with wave.open(wav_path) as w:
        return w.readframes(w.getnframes())


def aligned_match(recording, reference):
    """Where the reference's first sound lies in the recording, and how many bytes
    from the reference's start agree from there."""
    first = next((i for i in range(0, len(reference), 4)
                  if reference[i:i + 4] != b"\0\0\0\0"), None)
    check(first is not None, "the rendered song is silent")
    probe = reference[first:first + 4096]
    at = recording.find(probe)
    while at != -1 and at % 4 != 0:
        at = recording.find(probe, at + 1)
    if at == -1 or at < first:
        return None, 0
    start = at - first
    n = min(len(recording) - start, len(reference))
    same = 0
    block = 4096
    while same < n:
        a = recording[start + same:start + same + block]
        b = reference[same:same + block]
        if a == b:
            same += len(a)
            continue
        same += next(i for i in range(len(a)) if i >= len(b) or a[i] != b[i])
        break
    return start, same


def main():
    build = os.environ["PELODRINE_BUILD_DIR"]
    # The built-in song uses clock-seeded noise; this player embeds a noise-free song.
    player = os.path.join(build, "pelodrine-test-player")
    renderer = os.path.join(build, "pelodrine-render")
    song = os.path.join(build, "generated", "test_song.bin")
    for path in (player, renderer, song):
        check(os.path.exists(path), f"missing {path}: build the default target first")

    work = tempfile.mkdtemp(prefix="pel-e2e-")
    try:
        wav_path = os.path.join(work, "song.wav")
        subprocess.run([renderer, song, "-o", wav_path], check=True, timeout=120)
        with wave.open(wav_path) as w:
            check((w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 44100),
                  "the renderer's output is not 16-bit stereo at 44.1 kHz")
            reference = w.readframes(w.getnframes())

        rec_path = os.path.join(work, "recording.raw")
        with SoundServer() as server:
            recorder = server.record(rec_path)
            with PtySession([player], server.client_env()) as session:
                check(session.wait_for(b"Press a key to exit", 10),
                      "no status lines; output:\n%r" % session.output)
                session.read(PLAY_SECONDS)
                check(session.process.poll() is None, "the player ended before a key")
                pressed = time.monotonic()
                session.type(b"q")
                check(session.wait_for(b"Music Stopped", 2), "no \"Music Stopped\" after the key")
                stopped = time.monotonic() - pressed
                status = session.finish(10)
                ended = time.monotonic() - pressed
                stderr = session.process.stderr.read().decode()
                restored = session.terminal_restored()
                output = session.output
            time.sleep(0.2)
            recorder.terminate()
            recorder.wait(5)
        with open(rec_path, "rb") as f:
            recording = f.read()
    finally:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)

    check(status == 0, f"exit status {status}, stderr: {stderr}")
    check(stderr == "", f"unexpected stderr: {stderr!r}")
    check(restored, "the terminal was left without echo or line editing")
    check(stopped < 1.0, f"the key took {stopped:.2f} s to stop the music")
    check(1.9 <= ended < 5.0, f"ended {ended:.2f} s after the key, not after the 2 s wait")

    rows = screen(output)
    check(rows[0] == "-" * 61, f"row 1 is {rows[0]!r}")
    check(rows[1] == "Quenthorst Pelodrine v0.2", f"row 2 is {rows[1]!r}")
    check("Pelodrine" in rows[2] and rows[3] == "" and "Pelodrine" in rows[4],
          f"credit rows are {rows[2:5]!r}")
    check(rows[5] == "-" * 61 and rows[6] == "-" * 61, "rule rows missing")
    check(rows[7] == "Playing song ..." and rows[8] == "Press a key to exit",
          f"status rows are {rows[7:9]!r}")
    check(rows[9] in ("|", "/", "-", "\\"), f"row 10 is {rows[9]!r}")
    check(rows[10] == "Music Stopped", f"row 11 is {rows[10]!r}")

    draws = spinner_draws(output)
    forward, steps = turning_forward(draws)
    # A redraw that changes nothing is not sent, so every draw is a new step.
    check(all(a != b for a, b in zip(draws, draws[1:])), f"unchanged redraws sent: {draws[:12]!r}")
    check(forward and len(steps) >= 6, f"the spinner did not turn: {steps!r}")

    start, same = aligned_match(recording, reference)
    check(start is not None, "the rendered song was not found in the recording")
    exact = same / BYTES_PER_SECOND
    check(exact >= MIN_EXACT_SECONDS,
          f"only {exact:.3f} s of the recording equal the rendered song")
    # Beyond the agreeing stretch the player had stopped: only silence follows.
    tail = recording[start + same:]
    stop_at = same // 4
    check(tail.strip(b"\0") == b"" or stop_at >= len(reference) // 4,
          f"the recording departs from the song at sample {stop_at} while still sounding")
    print(f"recording equals the rendered song for {exact:.3f} s from byte {start}; "
          f"spinner turned {len(steps)} times; stop took {stopped * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    run_test(main)
