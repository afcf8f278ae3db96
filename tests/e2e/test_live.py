"""pelodrine-live on a private JACK server (dummy backend, no sound card): notes
sent to its MIDI port come back from its outputs as the offline render of the
same notes through the same conversion, with a patch text's sounds or a song
image's; an edited patch text is heard, a broken one keeps the sounds; Ctrl+C,
SIGTERM and the server's end stop it cleanly; no server gives one line and
status 1."""

import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins"))

from jack_server import BUILD, PROBE, RATE, JackServer, correlation, level, record, render  # noqa: E402
from pty_session import PtySession, check, run_test  # noqa: E402
from sound_server import die_with_parent, stop_process  # noqa: E402

LIVE = os.path.join(BUILD, "pelodrine-live")
SINE = ("[globals]\nmaster_high_cut = 127\nreverb_gain = 0\ndelay_mix = 0\n"
        "[program tone]\nosc1_wave = sine\nosc_key_sync = on\nosc1_volume = 127\nenv1_sustain = 127\n"
        "velocity -> env1_gain 127\n[channels]\n1 = tone\n")
OCTAVE = SINE.replace("osc1_volume", "osc1_transpose = 76\nosc1_volume")
BROKEN = "[program tone]\nosc1_wave = sine\nosc1_volume = loud\n"
STATUS = re.compile(rb"voices +\d+/32  DSP load +[0-9.]+ %  xruns \d+")


def write(path, text):
    # Saved beside and renamed, as editors do: the reader never sees half a file.
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


def start(server, args):
    live = PtySession([LIVE] + args, env=server.env, stderr=subprocess.STDOUT)
    check(live.wait_for(b"MIDI in at pelodrine:midi_in", 10),
          "pelodrine-live did not start: %r" % live.output)
    check(server.wait_for_port("pelodrine:midi_in"), "no MIDI port")
    return live


def plays_like(server, patch, name):
    rec, ref = server.path(name + ".rec"), server.path(name + ".ref")
    record(server, "pelodrine:midi_in", "pelodrine:out_l", "pelodrine:out_r", rec)
    render(ref, patch)
    return correlation(ref, rec)


def no_server():
    env = dict(os.environ, JACK_DEFAULT_SERVER="pel-none-%d" % os.getpid())
    r = subprocess.run([LIVE], env=env, capture_output=True, text=True, timeout=30)
    check(r.returncode == 1, "status %d without a server" % r.returncode)
    check(r.stderr.splitlines() == ["pelodrine-live: no JACK server is running"],
          "said %r" % r.stderr)


def plays_reloads_and_stops(server):
    patch = server.path("sounds.txt")
    write(patch, SINE)
    live = start(server, [patch])
    try:
        connections = server.ports(connections=True)
        check(re.search(r"pelodrine:out_l\n\s+system:playback_1", connections) and
              re.search(r"pelodrine:out_r\n\s+system:playback_2", connections),
              "outputs not connected to the playback ports:\n" + connections)

        c, lag, _ = plays_like(server, patch, "sine")
        check(c > 0.99, "recording against render: correlation %.4f (lag %d)" % (c, lag))
        live.read(1.0)
        check(STATUS.search(live.output), "no status line in %r" % live.output[-300:])

        write(patch, OCTAVE)
        check(live.wait_for(b"pelodrine-live: reloaded " + patch.encode(), 3),
              "no reload line: %r" % live.output[-300:])
        c, lag, _ = plays_like(server, patch, "octave")
        check(c > 0.99, "after the reload: correlation %.4f (lag %d)" % (c, lag))
        # The recording really changed: it is not the sine any more.
        _, _, c_old = correlation(server.path("sine.ref"), server.path("octave.rec"))
        check(c_old < 0.5, "the old sounds still match: %.4f" % c_old)

        write(patch, BROKEN)
        said = (patch + ":3:").encode()
        check(live.wait_for(said, 3), "no file:line error: %r" % live.output[-300:])
        check(b"(the sounds stay as they were)" in live.output, "error line incomplete")
        write(patch + ".ok", OCTAVE)
        c, lag, _ = plays_like(server, patch + ".ok", "kept")
        check(c > 0.99, "after the broken file: correlation %.4f" % c)

        # An empty file (an editor that truncates first, caught mid-save): one
        # line, and the sounds stay.
        before = len(live.output)
        write(patch, "")
        said = (patch + ": the patch text has no programs (the sounds stay as they were)").encode()
        check(live.wait_for(said, 3), "no line for the empty file: %r" % live.output[-300:])
        live.read(1.0)
        check(live.output[before:].count(b"no programs") == 1 and b"reloaded" not in live.output[before:],
              "the empty file: %r" % live.output[before:])
        c, lag, _ = plays_like(server, patch + ".ok", "after_empty")
        check(c > 0.99, "after the empty file: correlation %.4f" % c)

        # A lone system reset halfway through each note stops it.
        rec = server.path("reset.rec")
        record(server, "pelodrine:midi_in", "pelodrine:out_l", "pelodrine:out_r", rec, reset=True)
        spacing, length = 20480 / RATE, 15000 / RATE
        for k in range(6):
            at = k * spacing
            sounding, after = level(rec, at + 0.02, at + 0.12), level(rec, at + 0.22, at + length)
            check(sounding > 0.01 and after < sounding * 1e-3,
                  "note %d: level %.5f before the reset, %.5f after it" % (k, sounding, after))

        live.type(b"\x03")
        status = live.finish(5)
        check(status == 0, "Ctrl+C: status %r" % status)
        check(live.terminal_restored(), "terminal not restored after Ctrl+C")
    finally:
        live.close()

    # A song image's sounds (the noise-free demo song, whose channel 1 is not
    # the built-in song's), with a MIDI source it connects itself.
    song = os.path.join(BUILD, "generated", "test_song.bin")
    rec, ref, builtin = server.path("song.rec"), server.path("song.ref"), server.path("builtin.ref")
    source = subprocess.Popen([PROBE, "source"], env=server.env, preexec_fn=die_with_parent)
    live = None
    try:
        check(server.wait_for_port("pelprobe_src:midi_out"), "the MIDI source did not start")
        live = start(server, [song, "--no-connect", "--midi-from", "pelprobe_src:midi_out"])
        connections = server.ports(connections=True)
        check(re.search(r"pelprobe_src:midi_out\n[ \t]+pelodrine:midi_in", connections),
              "--midi-from did not connect:\n" + connections)
        check(not re.search(r"pelodrine:out_l\n([ \t]+\S+\n)*[ \t]+system:playback", connections),
              "--no-connect connected the outputs")
        stop_process(source)
        record(server, "pelodrine:midi_in", "pelodrine:out_l", "pelodrine:out_r", rec)
        render(ref, song=song)
        render(builtin)
        c, lag, _ = correlation(ref, rec)
        _, _, c_builtin = correlation(builtin, rec)
        # Not as close as the sine's: this program's modulation runs on while the
        # instrument idles, so its notes start from another state than a fresh
        # render's.
        check(c > 0.9 and c_builtin < 0.5,
              "the song image's sounds: correlation %.4f (lag %d), with the built-in ones %.4f"
              % (c, lag, c_builtin))
        live.process.send_signal(signal.SIGTERM)
        check(live.finish(5) == 0, "SIGTERM: status %r" % live.process.poll())
        check(live.terminal_restored(), "terminal not restored after SIGTERM")
    finally:
        stop_process(source)
        if live is not None:
            live.close()

    r = subprocess.run([LIVE, "--no-connect", "--midi-from", "nosuch:port"], env=server.env,
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 1 and "cannot connect MIDI from nosuch:port" in r.stderr,
          "--midi-from a missing port: %d %r" % (r.returncode, r.stderr))


def server_goes_away(server):
    live = start(server, ["--no-connect"])
    try:
        server.stop()
        status = live.finish(10)
        check(status == 1, "after the server's end: status %r" % status)
        check(b"pelodrine-live: the JACK server went away" in live.output, "said %r" % live.output[-300:])
        check(live.terminal_restored(), "terminal not restored after the server's end")
    finally:
        live.close()


def main():
    no_server()
    with JackServer() as server:
        plays_reloads_and_stops(server)
        server_goes_away(server)
    return 0


if __name__ == "__main__":
    run_test(main)
