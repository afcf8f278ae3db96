"""The player through ALSA when the machine or the sound server fails it for
seconds: starved of CPU time on its core for eight seconds, it plays again once
the load ends, without its writer spinning; with its sound server killed and
started again three seconds later, the position stands still meanwhile and the
song plays on, with nothing said on stderr."""

import os
import shutil
import sys
import tempfile
import time

from pty_session import PtySession, check, run_test, spinner_draws
from sound_server import SoundServer

BYTES_PER_SECOND = 176400
HERE = os.path.dirname(os.path.abspath(__file__))
LOAD_DELAY = 2.0
LOAD_SECONDS = 8.0
HOGS = 15


def process_cpu_seconds(pid):
    """User and system time of all the process's threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sound_blocks(path, start_s, end_s, block_s=0.5):
    """For each block of the recording from start_s to end_s (seconds from its
    start), whether any sample in it is not digital silence."""
    with open(path, "rb") as f:
        data = f.read()
    block = int(block_s * BYTES_PER_SECOND) // 4 * 4
    first = int(start_s * BYTES_PER_SECOND) // 4 * 4
    last = min(len(data), int(end_s * BYTES_PER_SECOND) // 4 * 4)
    return [data[i:i + block].strip(b"\0") != b"" for i in range(first, last - block + 1, block)]


def stop_player(s, what):
    s.type(b"q")
    check(s.wait_for(b"Music Stopped", 2), f"{what}: no \"Music Stopped\" after the key")
    s.type(b" ")
    status = s.finish(10)
    err = s.process.stderr.read().decode()
    check(status == 0, f"{what}: exit status {status}, stderr {err!r}")
    check(err == "", f"{what}: unexpected stderr {err!r}")
    check(s.terminal_restored(), f"{what}: the terminal was not restored")


def starvation_is_recovered(player, server, home):
    rec_path = os.path.join(home, "starved.raw")
    recorder = server.record(rec_path)
    recording_began = time.monotonic()
    core = max(os.sched_getaffinity(0))
    argv = [sys.executable, os.path.join(HERE, "cpu_starver.py"), str(core), str(LOAD_DELAY),
            str(LOAD_SECONDS), str(HOGS), player]
    launched = time.monotonic()
    with PtySession(argv, server.client_env()) as s:
        check(s.wait_for(b"Press a key to exit", 10), "starved: the player did not start")
        load_ends = launched + LOAD_DELAY + LOAD_SECONDS
        s.read(load_ends - time.monotonic() + 2.0)
        check(s.process.poll() is None, "starved: the player ended")
        # Playing normally costs a few per cent of a core; a writer that spins,
        # a whole one.
        cpu_before = process_cpu_seconds(s.process.pid)
        draws_before = len(spinner_draws(s.output))
        quiet_began = time.monotonic()
        s.read(3.0)
        quiet = time.monotonic() - quiet_began
        cpu = process_cpu_seconds(s.process.pid) - cpu_before
        after = spinner_draws(s.output)[draws_before:]
        stopped = time.monotonic()
        stop_player(s, "starved")
    recorder.terminate()
    recorder.wait(5)
    check(cpu < 0.25 * quiet, f"starved: the player used {cpu / quiet:.0%} of a core after the load")
    check(len(set(after)) >= 3, f"starved: the spinner stood still after the load: {after!r}")
    blocks = sound_blocks(rec_path, load_ends + 2.0 - recording_began, stopped - recording_began)
    check(len(blocks) >= 4 and sum(blocks) >= 0.8 * len(blocks),
          f"starved: no sound after the load ended: {blocks!r}")
    return cpu / quiet


def server_restart_is_played_through(player, server, home):
    with PtySession([player], server.client_env()) as s:
        check(s.wait_for(b"Press a key to exit", 10), "restart: the player did not start")
        s.read(1.5)
        server.kill()
        # The loss is found within half a second; from then on the position, and
        # so the spinner, stands still.
        s.read(1.0)
        draws = len(spinner_draws(s.output))
        s.read(2.0)
        check(len(spinner_draws(s.output)) == draws, "restart: the spinner turned while the server was down")
        server.start()
        rec_path = os.path.join(home, "restarted.raw")
        recorder = server.record(rec_path)
        recording_began = time.monotonic()
        s.read(4.0)
        after = spinner_draws(s.output)[draws:]
        check(s.process.poll() is None, "restart: the player ended")
        stopped = time.monotonic()
        stop_player(s, "restart")
    recorder.terminate()
    recorder.wait(5)
    check(len(set(after)) >= 3, f"restart: the spinner did not turn again: {after!r}")
    # Reopened within a second of the server's return.
    blocks = sound_blocks(rec_path, 1.0, stopped - recording_began)
    check(len(blocks) >= 4 and sum(blocks) >= 0.8 * len(blocks),
          f"restart: no sound after the server came back: {blocks!r}")


def main():
    player = os.path.join(os.environ["PELODRINE_BUILD_DIR"], "pelodrine")
    check(os.path.exists(player), f"missing {player}: build the default target first")
    home = tempfile.mkdtemp(prefix="pel-recovery-")
    try:
        with SoundServer() as server:
            used = starvation_is_recovered(player, server, home)
        with SoundServer() as server:
            server_restart_is_played_through(player, server, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"sound returned after {LOAD_SECONDS:.0f} s of starvation, the player then used "
          f"{used:.1%} of a core; a restarted sound server was played through")
    return 0


if __name__ == "__main__":
    run_test(main)
