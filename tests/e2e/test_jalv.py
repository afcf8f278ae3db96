"""The plugin in real LV2 hosts, from the build tree: lv2ls and lv2info list it
with its ports, sound parameters and presets, and jalv plays it on a private
JACK server (dummy backend): the factory bank on a fresh instance, a knob
turned from jalv's console, a keyboard's controls (the pitch wheel, the pedal,
pan, a program change, channel 10's drums), a program preset and the built-in song's preset
from its preset command, a saved session of edited sounds, then a patch text
named in a saved session, then that text edited while jalv plays."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins"))

import keyboard  # noqa: E402
from jack_server import BUILD, JackServer, correlation, record, render, sides  # noqa: E402
from pty_session import check, run_test  # noqa: E402

URI = "urn:pelodrine:instrument"
LV2_PATH = os.path.join(BUILD, "lv2") + ":/usr/lib/lv2"
SINE = ("[globals]\nmaster_high_cut = 127\nreverb_gain = 0\ndelay_mix = 0\n"
        "[program tone]\nosc1_wave = sine\nosc_key_sync = on\nosc1_volume = 127\nenv1_sustain = 127\n"
        "velocity -> env1_gain 127\n[channels]\n1 = tone\n")
OCTAVE = SINE.replace("osc1_volume", "osc1_transpose = 76\nosc1_volume")

# A saved jalv session whose one property names the patch text beside it.
MANIFEST = """@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .

<state.ttl> a pset:Preset ; lv2:appliesTo <%s> ; rdfs:seeAlso <state.ttl> .
""" % URI
STATE = """@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .

<> a pset:Preset ; lv2:appliesTo <%s> ; state:state [ <%s#patch> <sounds.txt> ] .
""" % (URI, URI)
# A saved session of the built-in song's sounds with a global and channel 1's
# program edited, as the plugin writes its edits.
EDITED_STATE = """@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .

<> a pset:Preset ; lv2:appliesTo <%s> ;
  state:state [ <%s#sounds> "builtin" ; <%s#edits> "%%s" ] .
""" % (URI, URI, URI)


def host_env(server):
    """The environment for the hosts. A plugin built with the sanitizers needs
    their runtime loaded first in a host that was built without them; what the
    host itself leaks is not the plugin's to report."""
    env = dict(server.env, LV2_PATH=LV2_PATH)
    so = os.path.join(BUILD, "lv2", "pelodrine.lv2", "pelodrine.so")
    linked = subprocess.run(["ldd", so], capture_output=True, text=True, timeout=30).stdout
    runtimes = re.findall(r"=> (\S*lib(?:asan|ubsan)\.so\S*)", linked)
    if runtimes:
        env["LD_PRELOAD"] = ":".join(runtimes)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def write(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


def listed_by_lilv_tools(env):
    listed = subprocess.run(["lv2ls"], env=env, capture_output=True, text=True, timeout=30).stdout
    check(URI in listed.split(), "lv2ls does not list the plugin:\n" + listed)
    info = subprocess.run(["lv2info", URI], env=env, capture_output=True, text=True, timeout=30)
    check(info.returncode == 0, "lv2info failed: " + info.stderr)
    for want in [r"Name:\s+Pelodrine", r"Class:\s+Instrument Plugin",
                 r"Has latency:\s+yes, reported by port 5", r"Symbol:\s+control",
                 r"Symbol:\s+out_l", r"Symbol:\s+out_r", r"Symbol:\s+gain", r"Symbol:\s+latency",
                 r"Symbol:\s+channel", r"Symbol:\s+program", r"Symbol:\s+reverb_time",
                 r"Symbol:\s+filter1_cutoff", r"Name:\s+Filter1 cutoff",
                 r"Presets:\s*\n(\s+\S.*\n)*\s+001 Acoustic grand piano", r"\s041 Violin\n",
                 r"\sDrum kit \(channel 10\)\n", r"\sBuilt-in song's sounds\n"]:
        check(re.search(want, info.stdout), "lv2info lacks %r:\n%s" % (want, info.stdout))


class Jalv:
    def __init__(self, server, env, args):
        self.log = open(server.path("jalv.log"), "w")
        self.path = server.path("jalv.log")
        self.process = subprocess.Popen(["jalv", "-n", "peljalv", "-x"] + args + [URI], env=env,
                                        stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT)
        check(server.wait_for_port("peljalv:control"), "jalv did not start: " + self.text())

    def text(self):
        self.log.flush()
        with open(self.path) as f:
            return f.read()

    def wait_for(self, pattern, count, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.text().count(pattern) >= count:
                return True
            time.sleep(0.1)
        return False

    def command(self, line):
        """A line for jalv's console, as a user types it."""
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def stop(self):
        self.process.stdin.close()  # jalv's console ends at the end of its input
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait(5)
        self.log.close()


def plays(server, env, name, patch=None, **sounds):
    rec, ref = server.path(name + ".rec"), server.path(name + ".ref")
    record(server, "peljalv:control", "peljalv:out_l", "peljalv:out_r", rec)
    render(ref, patch, **sounds)
    return correlation(ref, rec)


def transpose_of_piano():
    """The factory piano's transpose, as lv2info gives the port's default."""
    info = subprocess.run(["lv2info", URI], env=dict(os.environ, LV2_PATH=LV2_PATH), capture_output=True,
                          text=True, timeout=30).stdout
    found = re.search(r"Symbol:\s+transpose\n.*?Default:\s+([0-9.]+)", info, re.S)
    check(found, "lv2info gives no transpose default")
    return int(float(found.group(1)))


def parameters_and_presets(server, env):
    """A fresh instance plays the factory bank; a turned knob, a program
    preset and the built-in song's preset change what it plays."""
    up = transpose_of_piano() + 12
    # Started dry (controls set on jalv's command line), so that no echo of
    # one take reaches the next, and with the oscillators starting with each
    # note, so that a take does not depend on where the server's cycles fall.
    dry = ["delay_mix=0", "reverb_gain=0", "osc_key_sync=1"]
    jalv = Jalv(server, env, sum([["-c", d] for d in dry], []))
    try:
        c, lag, _ = plays(server, env, "factory", factory=True, sets=dry)
        check(c > 0.99, "the factory bank in jalv: correlation %.4f (lag %d)" % (c, lag))
        jalv.command("set transpose %d" % up)
        time.sleep(1.0)
        c, lag, _ = plays(server, env, "knob", factory=True, sets=dry + ["transpose=%d" % up])
        check(c > 0.99, "a turned knob in jalv: correlation %.4f (lag %d)" % (c, lag))
        unturned, _, _ = correlation(server.path("factory.ref"), server.path("knob.rec"))
        check(unturned < 0.9, "the knob changed nothing: correlation %.4f with the untouched sound" % unturned)
        # As a user does: the list first (jalv reads the presets for it), then one.
        jalv.command("presets")
        check(jalv.wait_for("025 Acoustic guitar nylon", 1, 5), "jalv lists no guitar preset: " + jalv.text()[-2000:])
        jalv.command("preset %s:preset:acoustic_guitar_nylon" % URI)
        time.sleep(0.5)
        jalv.command("set osc_key_sync 1")  # the preset brought the guitar's own
        time.sleep(1.0)
        c, lag, best = plays(server, env, "guitar", factory=True, program=24, sets=dry)
        check(c > 0.99, "the guitar preset in jalv: correlation %.4f (lag %d, best note %.4f)" % (c, lag, best))
        jalv.command("preset %s:preset:builtin_song" % URI)
        time.sleep(1.0)
        c, lag, _ = plays(server, env, "builtin")
        check(c > 0.99, "the built-in song's preset in jalv: correlation %.4f (lag %d)" % (c, lag))
    finally:
        jalv.stop()


def keyboard_take(server, env):
    """A keyboard's controls through the plugin on the factory bank, in one
    take: the pitch wheel, the pedal, CC10, a program change and channel 10's
    kick and hi-hat (tests/e2e/keyboard.py), played dry."""
    events = server.path("keyboard.events")
    keyboard.probe_events(events)
    jalv = Jalv(server, env, ["-c", "delay_mix=0", "-c", "reverb_gain=0"])
    try:
        rec = server.path("keyboard.rec")
        record(server, "peljalv:control", "peljalv:out_l", "peljalv:out_r", rec, seconds=keyboard.SECONDS,
               events=events)
        left, right = sides(rec)
        keyboard.check_take(left, right, check)
    finally:
        jalv.stop()


def edited_session(server, env):
    session = server.path("edited")
    os.mkdir(session)
    write(os.path.join(session, "manifest.ttl"), MANIFEST)
    write(os.path.join(session, "state.ttl"), EDITED_STATE % "global reverb_gain 0\\n")
    jalv = Jalv(server, env, ["-l", session])
    try:
        c, lag, _ = plays(server, env, "edited", sets=["reverb_gain=0"])
        check(c > 0.99, "the edited session in jalv: correlation %.4f (lag %d)" % (c, lag))
    finally:
        jalv.stop()


def main():
    with JackServer() as server:
        env = host_env(server)
        listed_by_lilv_tools(env)

        keyboard_take(server, env)
        parameters_and_presets(server, env)
        edited_session(server, env)

        session = server.path("session")
        os.mkdir(session)
        patch = os.path.join(session, "sounds.txt")
        write(patch, SINE)
        write(os.path.join(session, "manifest.ttl"), MANIFEST)
        write(os.path.join(session, "state.ttl"), STATE)
        jalv = Jalv(server, env, ["-l", session])
        try:
            check(jalv.wait_for("pelodrine: loaded " + patch, 1, 5), "no load: " + jalv.text())
            c, lag, _ = plays(server, env, "sine", patch)
            check(c > 0.99, "the session's patch text in jalv: correlation %.4f (lag %d)" % (c, lag))
            write(patch, OCTAVE)
            check(jalv.wait_for("pelodrine: loaded " + patch, 2, 3), "no reload: " + jalv.text())
            c, lag, _ = plays(server, env, "octave", patch)
            check(c > 0.99, "the edited patch text in jalv: correlation %.4f (lag %d)" % (c, lag))
        finally:
            jalv.stop()
    return 0


if __name__ == "__main__":
    run_test(main)
