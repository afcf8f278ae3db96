#!/usr/bin/env bash
# Builds Pelodrine for another processor and runs, under qemu-user, the tests
# that hold it to the same samples as the native build: the dsp and engine unit
# tests and the golden renders (the dense load, the demo song, the built-in
# song). Only the test programs are built, with all cores.
#   scripts/cross.sh aarch64
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-}"
case "$target" in
  aarch64)
    toolchain=cmake/toolchains/aarch64-linux-gnu.cmake
    run=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
    ;;
  *)
    echo "usage: scripts/cross.sh aarch64" >&2
    exit 2
    ;;
esac

build="build-$target"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELODRINE_PLUGINS=OFF -DPELODRINE_BENCH=OFF -DPELODRINE_TSAN_TEST=OFF
cmake --build "$build" -j"$(nproc)" --target test_dsp test_engine test_player test_tools

"${run[@]}" "$build/tests/test_dsp"
"${run[@]}" "$build/tests/test_engine"
"${run[@]}" "$build/tests/test_player" --gtest_filter='GoldenSong.*'
"${run[@]}" "$build/tests/test_tools" --gtest_filter='BuiltinSong.RendersAsBeforeTheSpeedWork'
echo "$target: the dsp and engine tests and the golden renders pass"
