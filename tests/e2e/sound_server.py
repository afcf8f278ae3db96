"""A private PulseAudio server with a null sink, for tests that play sound on a
machine without a sound card. Programs that use ALSA's "default" device play into
the null sink; its monitor can be recorded at the same format, so nothing is
resampled or mixed on the way."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import time

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """Run in a child before exec: the kernel ends it if the test itself is killed,
    so nothing is left running even then."""
    _libc.prctl(PR_SET_PDEATHSIG, 15)


RATE = 44100
CHANNELS = 2
SINK = "pelodrine_test"


class SoundServer:
    """Starts on enter, stops on exit and removes every file it made."""

    def __init__(self):
        self.dir = None
        self.server = None
        self.recorders = []

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="pel-pulse-")
        os.chmod(self.dir, 0o700)
        self.socket = os.path.join(self.dir, "native")
        with open(os.path.join(self.dir, "server.pa"), "w") as f:
            f.write(
                f"load-module module-null-sink sink_name={SINK} format=s16le rate={RATE} "
                f"channels={CHANNELS}\n"
                f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
                f"set-default-sink {SINK}\n")
        with open(os.path.join(self.dir, "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        with open(os.path.join(self.dir, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n  type pulse\n}\nctl.!default {\n  type pulse\n}\n")
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        try:
            self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start(self):
        """Starts the server, on the same socket as before when it is started again."""
        # As root the server warns that it is not meant for root but runs; -n
        # skips the system's start-up script, so only our sink and socket exist.
        self.server = subprocess.Popen(
            ["pulseaudio", "-n", "-F", os.path.join(self.dir, "server.pa"),
             "--daemonize=no", "--system=no", "--use-pid-file=no",
             "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=yes",
             "--log-target=stderr", "--log-level=error"],
            env=self._server_env(), stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=self.log, preexec_fn=die_with_parent)
        self._wait_ready()

    def kill(self):
        """Ends the server at once, as a crash would; its recorders end with it."""
        self.server.kill()
        self.server.wait(5)
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def __exit__(self, *exc):
        for r in self.recorders:
            stop_process(r)
        if self.server is not None:
            stop_process(self.server)
        if self.log is not None:
            self.log.close()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def _server_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PULSE_", "DBUS_", "XDG_"))}
        env.update(HOME=self.dir, XDG_RUNTIME_DIR=self.dir, XDG_CONFIG_HOME=self.dir,
                   PULSE_RUNTIME_PATH=self.dir, PULSE_STATE_PATH=self.dir)
        return env

    def client_env(self):
        """The environment of a program that should play through this server."""
        env = self._server_env()
        env.update(PULSE_SERVER="unix:" + self.socket,
                   PULSE_CLIENTCONFIG=os.path.join(self.dir, "client.conf"))
        return env

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                raise RuntimeError("pulseaudio ended at start:\n" + self.read_log())
            if os.path.exists(self.socket):
                r = subprocess.run(["pactl", "info"], env=self.client_env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if r.returncode == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("pulseaudio did not start:\n" + self.read_log())

    def read_log(self):
        self.log.flush()
        with open(os.path.join(self.dir, "server.log")) as f:
            return f.read()

    def record(self, path):
        """Starts recording the sink's monitor as raw 16-bit stereo into path."""
        out = open(path, "wb")
        rec = subprocess.Popen(
            ["parec", "-d", SINK + ".monitor", "--format=s16le", f"--rate={RATE}",
             f"--channels={CHANNELS}", "--raw", "--latency-msec=20"],
            env=self.client_env(), stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        out.close()
        self.recorders.append(rec)
        # The monitor streams silence from the start, so data shows the recorder runs.
        deadline = time.monotonic() + 10
        while os.path.getsize(path) == 0:
            if rec.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("parec did not start recording")
            time.sleep(0.02)
        return rec


def stop_process(p, timeout=5):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
