"""The installed library is usable: cmake --install into a fresh prefix, then both
examples built against it with pkg-config (shared and static) and with
find_package, render_notes writing its WAV and play_song playing a second of the
built-in song to a private sound server; and the README's example, built as the
README says, runs from that prefix without LD_LIBRARY_PATH."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

from pty_session import check, run_test
from sound_server import SoundServer

BUILD = os.environ["PELODRINE_BUILD_DIR"]
SOURCE = os.environ["PELODRINE_SOURCE_DIR"]
EXAMPLES = os.path.join(SOURCE, "examples")
CFLAGS = ["-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror"]


def sanitized():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return "PELODRINE_SANITIZE:BOOL=ON" in f.read()


# A library built with the sanitizers needs their runtimes in the program too;
# ALSA keeps its configuration cache to the end, which the leak check would count.
if sanitized():
    CFLAGS += ["-fsanitize=address,undefined"]
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    check(r.returncode == 0, f"{' '.join(args)} failed ({r.returncode}):\n{r.stdout}")
    return r.stdout


def pkg_config(prefix, *args):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
    return run(["pkg-config", *args], env=env).split()


def build_with_pkg_config(prefix, out):
    os.makedirs(out)
    cflags = pkg_config(prefix, "--cflags", "pelodrine")
    # No run path of our own: pkg-config's gives the prefix's lib folder.
    run(["cc", *CFLAGS, *cflags, os.path.join(EXAMPLES, "play_song.c"), "-o", os.path.join(out, "play_song"),
         *pkg_config(prefix, "--libs", "pelodrine", "alsa")])
    run(["cc", *CFLAGS, *cflags, os.path.join(EXAMPLES, "render_notes.c"), "-o",
         os.path.join(out, "render_notes"), *pkg_config(prefix, "--libs", "pelodrine")])
    # The static library, with what its private requirements add.
    static_libs = ["-l:libpelodrine.a" if a == "-lpelodrine" else a
                   for a in pkg_config(prefix, "--static", "--libs", "pelodrine")]
    run(["cc", *CFLAGS, *cflags, os.path.join(EXAMPLES, "render_notes.c"), "-o",
         os.path.join(out, "render_notes_static"), *static_libs])
    check("libpelodrine" not in run(["ldd", os.path.join(out, "render_notes_static")]),
          "the static build still needs the shared library")


def readme_example():
    """The first C block of the README's library section."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    section = text[text.index("## The library"):]
    start = section.index("```c\n") + len("```c\n")
    return section[start:section.index("```", start)]


def check_readme_example(prefix, work):
    source = os.path.join(work, "app.c")
    with open(source, "w") as f:
        f.write(readme_example())
    program = os.path.join(work, "app")
    # The README's command: cc app.c $(pkg-config --cflags --libs pelodrine)
    run(["cc", *CFLAGS, source, "-o", program, *pkg_config(prefix, "--cflags", "--libs", "pelodrine")])
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    r = subprocess.run([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    check(r.returncode == 0, f"the README's example failed ({r.returncode}):\n{r.stdout}")
    loaded = [line.split("=>")[1].split("(")[0].strip() for line in run(["ldd", program]).splitlines()
              if "libpelodrine.so" in line and "=>" in line]
    expected = os.path.realpath(os.path.join(prefix, "lib", "libpelodrine.so.0"))
    check([os.path.realpath(p) for p in loaded] == [expected],
          f"the README's example loads {loaded}, not {expected}")


def build_with_find_package(prefix, out):
    run(["cmake", "-S", EXAMPLES, "-B", out, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix,
         "-DCMAKE_C_FLAGS=" + " ".join(CFLAGS)])
    run(["cmake", "--build", out])


def check_notes_wav(program, path):
    run([program, path])
    with wave.open(path, "rb") as w:
        check((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (2, 2, 48000, 144000),
              f"{path}: unexpected format {w.getparams()}")
        data = w.readframes(w.getnframes())
    samples = struct.unpack(f"<{len(data) // 2}h", data)
    peak = max(abs(s) for s in samples)
    check(peak > 1000, f"{program} rendered (nearly) silence: peak {peak}")
    # The notes start a quarter second apart: the first 100 frames are silent.
    check(all(s == 0 for s in samples[:200]), f"{program}: sound before the first note")


def check_play_song(program, work, song=os.path.join(BUILD, "generated", "builtin_song.bin")):
    recording = os.path.join(work, "recording.raw")
    with SoundServer() as server:
        server.record(recording)
        start = time.monotonic()
        r = subprocess.run([program, song, "1.2"], env=server.client_env(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=30)
        took = time.monotonic() - start
        time.sleep(0.3)
    check(r.returncode == 0, f"play_song failed ({r.returncode}): {r.stdout}")
    check(0.8 < took < 10, f"play_song took {took:.1f} s to play 1.2 s")
    with open(recording, "rb") as f:
        data = f.read()
    check(any(data), "the sound server heard nothing")


def main():
    work = tempfile.mkdtemp(prefix="pel-install-")
    try:
        prefix = os.path.join(work, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", prefix])
        lib = os.path.join(prefix, "lib")
        soname = run(["readelf", "-d", os.path.join(lib, "libpelodrine.so")])
        check("Library soname: [libpelodrine.so.0]" in soname, "the shared library has no SONAME:\n" + soname)
        for name in ["pelodrine", "pelodrine-render", "pelodrine-songc"]:
            check(os.access(os.path.join(prefix, "bin", name), os.X_OK), f"{name} is not installed")

        pc = os.path.join(work, "pc")
        build_with_pkg_config(prefix, pc)
        cm = os.path.join(work, "cmake")
        build_with_find_package(prefix, cm)
        for program in [os.path.join(pc, "render_notes"), os.path.join(pc, "render_notes_static"),
                        os.path.join(cm, "render_notes")]:
            check_notes_wav(program, os.path.join(work, os.path.basename(program) + ".wav"))
        check_readme_example(prefix, work)
        check_play_song(os.path.join(pc, "play_song"), work)
        check_play_song(os.path.join(cm, "play_song"), work)
        # A MIDI file, compiled by the library on the factory bank.
        check_play_song(os.path.join(pc, "play_song"), work,
                        os.path.join(SOURCE, "songs", "lanternfall", "lanternfall.mid"))
        print("ok")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_test(main)
