#!/usr/bin/env bash
# Builds pelodrine.wasm with clang-16 for wasm32-wasi (cmake/toolchains/wasm32-wasi.cmake).
#   scripts/wasm.sh [NATIVE_BUILD_DIR [WASM_BUILD_DIR]]   (default: build, build-wasm)
# The built-in song inside the module is compiled by the native song compiler, so
# the native tree's pelodrine-songc is built first (configured there if need be).
# Prints the module's path and its size compressed with brotli -q 11.
set -euo pipefail
cd "$(dirname "$0")/.."

native=${1:-build}
wasm=${2:-build-wasm}
jobs=${PELODRINE_JOBS:-4}

[ -f "$native/CMakeCache.txt" ] || cmake -S . -B "$native" -G Ninja >/dev/null
cmake --build "$native" --target pelodrine-songc -j"$jobs" >/dev/null
cmake -S . -B "$wasm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/wasm32-wasi.cmake" \
  -DPELODRINE_SONGC="$(cd "$native" && pwd)/pelodrine-songc" >/dev/null
cmake --build "$wasm" -j"$jobs"

module="$wasm/pelodrine.wasm"
echo "$module: $(stat -c %s "$module") bytes, $(brotli -q 11 -c "$module" | wc -c) with brotli -q 11"
