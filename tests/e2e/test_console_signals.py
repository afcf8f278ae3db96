"""The console player's ways out: a hang-up or terminate request stops the music
like a key, Ctrl+C and every other signal that ends a process end it at once,
ignored signals leave it playing, a player without a terminal plays until a
signal, and without a sound device it says why and fails. The terminal is
restored every time."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time

from pty_session import PtySession, check, run_test, screen
from sound_server import SoundServer, die_with_parent, stop_process



def close_request_acts_as_a_key(player, env, sig):
    with PtySession([player], env) as s:
        check(s.wait_for(b"Press a key to exit", 10), f"{sig.name}: the player did not start")
        s.read(0.3)
        os.kill(s.process.pid, sig)
        check(s.wait_for(b"Music Stopped", 2), f"{sig.name}: no \"Music Stopped\"")
        # A key during the final wait ends it at the next 50 ms step.
        s.read(0.2)
        pressed = time.monotonic()
        s.type(b" ")
        status = s.finish(5)
        waited = time.monotonic() - pressed
        check(status == 0, f"{sig.name}: exit status {status}")
        check(waited < 1.0, f"{sig.name}: a key did not cut the final wait short ({waited:.2f} s)")
        check(s.terminal_restored(), f"{sig.name}: the terminal was not restored")
        check(screen(s.output)[10] == "Music Stopped", f"{sig.name}: screen {screen(s.output)!r}")


def ctrl_c_ends_at_once(player, env):
    with PtySession([player], env) as s:
        check(s.wait_for(b"Press a key to exit", 10), "Ctrl+C: the player did not start")
        s.read(0.3)
        typed = time.monotonic()
        s.type(b"\x03")
        status = s.finish(5)
        took = time.monotonic() - typed
        check(status == -signal.SIGINT, f"Ctrl+C: exit status {status}")
        check(took < 1.0, f"Ctrl+C took {took:.2f} s")
        check(b"Music Stopped" not in s.output, "Ctrl+C went through the stopping steps")
        check(s.terminal_restored(), "Ctrl+C: the terminal was not restored")


# Every signal whose default action ends the process, apart from the close
# requests: the player ends by it at once, as the default action would, and the
# terminal is back in line mode with echo and the cursor shown.
ENDING_SIGNALS = [
    signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
    signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGIO, signal.SIGPWR, signal.SIGSYS,
    signal.SIGTRAP, signal.SIGRTMIN, signal.SIGRTMAX,
    # Faults, re-raised after the terminal is restored.
    signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT,
]


def cursor_shown(output):
    return output.rfind(b"\x1b[?25h") > output.rfind(b"\x1b[?25l") >= 0


def ending_signal_restores_the_terminal(player, env, sig):
    with PtySession([player], env) as s:
        check(s.wait_for(b"Press a key to exit", 10), f"{sig.name}: the player did not start")
        s.read(0.2)
        os.kill(s.process.pid, sig)
        status = s.finish(5)
        check(status == -sig, f"{sig.name}: exit status {status}")
        check(b"Music Stopped" not in s.output, f"{sig.name} went through the stopping steps")
        check(s.terminal_restored(), f"{sig.name}: the terminal was left without echo or line mode")
        check(cursor_shown(s.output), f"{sig.name}: the cursor was left hidden")


def ignored_signals_leave_the_music_playing(player, env):
    """SIGPIPE is ignored by the player, and a signal its parent ignores stays
    ignored; a key then stops the music as usual."""
    previous = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    try:
        session = PtySession([player], env)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    with session as s:
        check(s.wait_for(b"Press a key to exit", 10), "ignored signals: the player did not start")
        for sig in (signal.SIGPIPE, signal.SIGUSR1):
            os.kill(s.process.pid, sig)
        s.read(0.5)
        check(s.process.poll() is None, f"an ignored signal ended the player: {s.process.poll()}")
        s.type(b" ")
        check(s.wait_for(b"Music Stopped", 2), "ignored signals: a key did not stop the music")
        s.type(b" ")
        status = s.finish(5)
        check(status == 0, f"ignored signals: exit status {status}")
        check(s.terminal_restored() and cursor_shown(s.output), "ignored signals: the terminal was not restored")


def without_a_terminal_plays_until_a_signal(player, env):
    p = subprocess.Popen([player], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    try:
        time.sleep(1.5)
        check(p.poll() is None, f"without a terminal the player ended: {p.poll()}")
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
    finally:
        stop_process(p)
    check(p.returncode == 0, f"without a terminal: exit status {p.returncode}, {err!r}")
    check(b"Playing song ..." in out and b"Music Stopped" in out,
          f"without a terminal: output {out!r}")


def without_a_sound_device_fails_with_the_reason(player):
    home = tempfile.mkdtemp(prefix="pel-nosound-")
    try:
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write('pcm.!default {\n  type pulse\n  server "unix:%s/none"\n}\n' % home)
        with open(os.path.join(home, "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE_", "ALSA_"))}
        env.update(HOME=home, PULSE_CLIENTCONFIG=os.path.join(home, "client.conf"))
        with PtySession([player], env) as s:
            status = s.finish(10)
            err = s.process.stderr.read().decode()
            rows = screen(s.output)
            check(status == 1, f"no sound device: exit status {status}")
            lines = err.splitlines()
            check(len(lines) == 1 and lines[0].startswith("pelodrine: no sound output: ")
                  and '"default"' in lines[0], f"no sound device: stderr {err!r}")
            check(rows[1] == "Quenthorst Pelodrine v0.2", f"no sound device: screen {rows!r}")
            check(b"Playing song" not in s.output and b"Music Stopped" not in s.output,
                  "no sound device: the player pretended to play")
            check(s.terminal_restored(), "no sound device: the terminal was not restored")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    player = os.path.join(os.environ["PELODRINE_BUILD_DIR"], "pelodrine")
    check(os.path.exists(player), f"missing {player}: build the default target first")
    without_a_sound_device_fails_with_the_reason(player)
    with SoundServer() as server:
        env = server.client_env()
        for sig in (signal.SIGTERM, signal.SIGHUP):
            close_request_acts_as_a_key(player, env, sig)
        ctrl_c_ends_at_once(player, env)
        # Faults dump no core here.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for sig in ENDING_SIGNALS:
            ending_signal_restores_the_terminal(player, env, sig)
        ignored_signals_leave_the_music_playing(player, env)
        without_a_terminal_plays_until_a_signal(player, env)
    print("close requests, Ctrl+C, every ending signal, no terminal and no sound device behave")
    return 0


if __name__ == "__main__":
    run_test(main)
