"""The plugin in real LV2 hosts, from the build tree: lv2ls and lv2info list it
with its ports, and jalv plays it on a private JACK server (dummy backend):
the built-in sounds on a fresh instance, then a patch text named in a saved
session, then that text edited while jalv plays."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins"))

from jack_server import BUILD, JackServer, correlation, record, render  # noqa: E402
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
                 r"Symbol:\s+out_l", r"Symbol:\s+out_r", r"Symbol:\s+gain", r"Symbol:\s+latency"]:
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

    def stop(self):
        self.process.stdin.close()  # jalv's console ends at the end of its input
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait(5)
        self.log.close()


def plays(server, env, name, patch=None):
    rec, ref = server.path(name + ".rec"), server.path(name + ".ref")
    record(server, "peljalv:control", "peljalv:out_l", "peljalv:out_r", rec)
    render(ref, patch)
    return correlation(ref, rec)


def main():
    with JackServer() as server:
        env = host_env(server)
        listed_by_lilv_tools(env)

        jalv = Jalv(server, env, [])
        try:
            c, lag, _ = plays(server, env, "builtin")
            check(c > 0.99, "built-in sounds in jalv: correlation %.4f (lag %d)" % (c, lag))
        finally:
            jalv.stop()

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
