"""A private JACK server on the dummy backend for the end-to-end tests: no sound
card, a name of its own, started and stopped by process id; and the probe client
that plays a note sequence into a MIDI port and records two audio ports."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e")
sys.path.insert(0, E2E)

from sound_server import die_with_parent, stop_process  # noqa: E402

BUILD = os.environ.get("PELODRINE_BUILD_DIR", "build")
PROBE = os.path.join(BUILD, "pelodrine-test-jack-probe")
RATE = 48000
PERIOD = 256


class JackServer:
    """jackd -n NAME -d dummy -r 48000 -p 256, on enter; stopped on exit. Its
    clients find it through env (JACK_DEFAULT_SERVER)."""

    def __init__(self):
        self.name = "pel%d" % os.getpid()
        self.process = None
        self.dir = tempfile.mkdtemp(prefix="pel-jack-")
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.name, JACK_NO_AUDIO_RESERVATION="1")

    def __enter__(self):
        self.log = open(os.path.join(self.dir, "jackd.log"), "w")
        self.process = subprocess.Popen(
            ["jackd", "-n", self.name, "-d", "dummy", "-r", str(RATE), "-p", str(PERIOD)],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("jackd ended: " + self.log_text())
            if "system:playback_1" in self.ports():
                return self
            time.sleep(0.1)
        raise AssertionError("jackd did not come up: " + self.log_text())

    def __exit__(self, *exc):
        self.stop()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def stop(self):
        if self.process is not None:
            stop_process(self.process)

    def log_text(self):
        self.log.flush()
        with open(os.path.join(self.dir, "jackd.log")) as f:
            return f.read()

    def xruns(self):
        return self.log_text().count("XRun")

    def ports(self, connections=False):
        r = subprocess.run(["jack_lsp"] + (["-c"] if connections else []), env=self.env,
                           capture_output=True, text=True, timeout=10)
        return r.stdout

    def wait_for_port(self, port, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if port in self.ports().split("\n"):
                return True
            time.sleep(0.1)
        return False

    def path(self, name):
        return os.path.join(self.dir, name)


def record_command(left, right, out, seconds=3.0, notes=6, channel=1, midi_to=None, reset=False, events=None):
    return ([PROBE, "record"] + (["--midi-to", midi_to] if midi_to else []) +
            ["--audio-from", left + "," + right, "--seconds", str(seconds), "--notes", str(notes),
             "--channel", str(channel)] + (["--reset"] if reset else []) +
            (["--events", events] if events else []) + ["-o", out])


def record(server, midi_to, left, right, out, seconds=3.0, notes=6, channel=1, reset=False, events=None):
    """Plays the probe's notes into midi_to and records left and right (with
    reset, a lone system reset halfway through each note; with events, the
    messages of that file in place of the notes). A cycle
    the server reports late (an xrun, on a busy machine) breaks the recording
    whatever the instrument does; such a take is made again, twice at most."""
    for _ in range(3):
        xruns = server.xruns()
        subprocess.run(record_command(left, right, out, seconds, notes, channel, midi_to, reset, events),
                       env=server.env, check=True, timeout=seconds + 20)
        if server.xruns() == xruns:
            return
    raise AssertionError("every take had an xrun:\n" + server.log_text()[-1000:])


def render(out, patch=None, seconds=3.0, notes=6, channel=1, song=None, factory=False, program=None, sets=()):
    """The same notes through the instrument core, offline at the server's rate,
    with the sounds of a patch text, a song image, the factory bank or the
    built-in song, the notes' channel on program and edited by sets (NAME=VALUE)."""
    source = (["--patch", patch] if patch else ["--song", song] if song else
              ["--factory"] if factory else ["--builtin"])
    if program is not None:
        source += ["--program", str(program)]
    for s in sets:
        source += ["--set", s]
    subprocess.run([PROBE, "render"] + source + ["--rate", str(RATE), "--seconds", str(seconds),
                    "--notes", str(notes), "--channel", str(channel), "-o", out],
                   check=True, timeout=60)


def correlation(reference, recording, max_lag=4096, notes=6):
    """How the recording's notes match the reference's, each at its best lag
    (a late server cycle moves the notes after it): the worst note's normalised
    correlation and its lag behind the reference, and the best note's, which
    shows that two sounds differ."""
    r = subprocess.run([PROBE, "compare", reference, recording, "--max-lag", str(max_lag),
                        "--notes", str(notes)], capture_output=True, text=True, check=True, timeout=120)
    words = r.stdout.split()
    return float(words[1]), int(words[3]), float(words[5])


def sides(recording):
    """The left and right sides of a recording, as float arrays."""
    import array
    data = array.array("f")
    with open(recording, "rb") as f:
        data.frombytes(f.read())
    return data[0::2], data[1::2]


def level(recording, start_s=0.0, end_s=None):
    """RMS of the left side of a recording between two times."""
    import array
    data = array.array("f")
    with open(recording, "rb") as f:
        data.frombytes(f.read())
    left = data[0::2]
    a = int(start_s * RATE)
    b = len(left) if end_s is None else int(end_s * RATE)
    part = left[a:b]
    return (sum(x * x for x in part) / max(1, len(part))) ** 0.5
