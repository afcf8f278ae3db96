#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests of the
# default build, the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for about a minute.
# This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"
./scripts/cross.sh aarch64  # the same samples on 64-bit ARM, under qemu-user
./scripts/sanitize.sh
./scripts/fuzz.sh 60
