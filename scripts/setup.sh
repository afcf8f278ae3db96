#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are skipped quickly.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev
  # end-to-end playback test: a real sound server with a null sink
  pulseaudio pulseaudio-utils libasound2-plugins
  # pseudo-terminal driver for the console player test
  python3
  # the factory bank's measuring bench (banks/bench.py): spectra and envelopes
  python3-numpy
  # loudness of rendered songs (ebur128), measured by songs/lanternfall/measure.py
  ffmpeg
  # benchmarks (scripts/bench.sh): the peer renderer compared against, with its
  # General MIDI sound font, and the profilers the speed work was guided by
  fluidsynth fluid-soundfont-gm linux-perf valgrind
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # sample-rate conversion for the plugin, the live instrument and the renderer
  libsoxr-dev
  # loudness (EBU R128) in the factory bank's level tests and the MIDI-file checks
  libebur128-dev
  # the LV2 plugin and its test host, a real LV2 host and the live instrument on JACK
  lv2-dev liblilv-dev lilv-utils jalv libjack-jackd2-dev jackd2
  # a DAW for the plugin's end-to-end test (tests/e2e/test_ardour.py): Ardour's
  # headless session tools
  ardour
  # real General MIDI files nobody here wrote, for the tools' tests and benchmarks
  openttd-openmsx
  # the WebAssembly module (scripts/wasm.sh): clang for wasm32-wasi with its C and
  # C++ libraries, brotli for the size check, Chromium for the page's check
  clang-16 lld-16 wasi-libc libc++-16-dev-wasm32 libc++abi-16-dev-wasm32 libclang-rt-16-dev-wasm32
  brotli chromium
  # node for the module's tests (tests/web): it plays the songs through the
  # module, and drives Chromium for the page's check
  nodejs
  # the aarch64 build (scripts/cross.sh): Debian's cross compiler, qemu-user to
  # run its tests, and the target's libraries through multiarch
  g++-aarch64-linux-gnu qemu-user
  libsoxr-dev:arm64 libasound2-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libebur128-dev:arm64
)

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

# The :arm64 packages need the architecture known to dpkg (once; apt then lists
# its packages after the update below).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo_cmd dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
