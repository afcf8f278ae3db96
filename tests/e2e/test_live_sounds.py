"""pelodrine-live's sounds on a private JACK server (dummy backend): without a
file it plays the factory General MIDI bank, with --builtin the built-in song's
sounds, and with --export FILE a SIGUSR1 writes the sounds playing as a patch
text that compiles back into the same sounds."""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins"))

from jack_server import BUILD, JackServer, correlation, record, render  # noqa: E402
from pty_session import PtySession, check, run_test  # noqa: E402

LIVE = os.path.join(BUILD, "pelodrine-live")


def start(server, args, says):
    live = PtySession([LIVE, "--no-connect"] + args, env=server.env, stderr=subprocess.STDOUT)
    check(live.wait_for(says.encode(), 10), "pelodrine-live did not start with %r: %r" % (says, live.output))
    check(server.wait_for_port("pelodrine:midi_in"), "no MIDI port")
    return live


def take(server, name, **sounds):
    rec, ref = server.path(name + ".rec"), server.path(name + ".ref")
    record(server, "pelodrine:midi_in", "pelodrine:out_l", "pelodrine:out_r", rec)
    render(ref, **sounds)
    return correlation(ref, rec)


def stop(live):
    live.process.send_signal(signal.SIGTERM)
    check(live.finish(5) == 0, "SIGTERM: status %r" % live.process.poll())


def factory_by_default(server):
    live = start(server, [], "the factory General MIDI bank")
    try:
        # The piano's bright attack makes a take that a busy machine delays by a
        # cycle less alike than a sine's would be; another sound is far off.
        c, lag, _ = take(server, "factory", factory=True)
        check(c > 0.95, "the factory bank live: correlation %.4f (lag %d)" % (c, lag))
        render(server.path("builtin.ref"))
        _, _, other = correlation(server.path("builtin.ref"), server.path("factory.rec"))
        check(other < 0.5, "the factory bank sounds like the built-in sounds: %.4f" % other)
        # A signal to export with nowhere to write says so, and plays on.
        live.process.send_signal(signal.SIGUSR1)
        check(live.wait_for(b"SIGUSR1 writes the sounds only with --export FILE", 3),
              "no word on SIGUSR1 without --export: %r" % live.output[-300:])
        check(live.process.poll() is None, "SIGUSR1 stopped it")
        stop(live)
    finally:
        live.close()


def builtin_and_export(server):
    exported = server.path("exported.txt")
    live = start(server, ["--builtin", "--export", exported], "the built-in sounds")
    try:
        c, lag, _ = take(server, "builtin_live")
        check(c > 0.99, "--builtin live: correlation %.4f (lag %d)" % (c, lag))
        live.process.send_signal(signal.SIGUSR1)
        check(live.wait_for(("exported the sounds to " + exported).encode(), 5),
              "no export line: %r" % live.output[-300:])
        check(live.process.poll() is None, "the export stopped it")
        stop(live)
    finally:
        live.close()
    # The text compiles (the song compiler's reader, through the probe) into
    # the sounds that played.
    render(server.path("exported.ref"), patch=exported)
    render(server.path("builtin2.ref"))
    c, lag, _ = correlation(server.path("builtin2.ref"), server.path("exported.ref"), max_lag=0)
    check(c > 0.9999 and lag == 0, "the exported sounds: correlation %.6f (lag %d)" % (c, lag))
    check(subprocess.run([LIVE, "--builtin", exported], capture_output=True, timeout=30).returncode == 2,
          "--builtin with a file was taken")


def main():
    # A server each: the second client's name is free at once.
    with JackServer() as server:
        factory_by_default(server)
    with JackServer() as server:
        builtin_and_export(server)
    return 0


if __name__ == "__main__":
    run_test(main)
