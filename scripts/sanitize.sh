#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs every test there, the end-to-end scripts included. Quiet
# unless something fails; the last line says how it went. Exits non-zero on any
# build error, sanitizer report or failing test.
set -uo pipefail
cd "$(dirname "$0")/.."

build=build-asan
mkdir -p "$build"
log="$build/sanitize.log"
: > "$log"
started=$(date +%s)
jobs=$(nproc)

# A report ends the program that made it; leaks are reported at exit.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

fail() {
  echo "sanitize: $1; the last lines of $log:" >&2
  tail -n 60 "$log" >&2
  echo "sanitize: FAILED ($1) after $(( $(date +%s) - started )) s" >&2
  exit 1
}

# -O1 with line tables only: half the compile time of the default build type, the
# same test run time, and stack traces that still name file and line.
cmake -S . -B "$build" -G Ninja -DPELODRINE_SANITIZE=ON -DPELODRINE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >> "$log" 2>&1 ||
  fail "configuring $build failed"
cmake --build "$build" -j "$jobs" >> "$log" 2>&1 || fail "the sanitizer build failed"

if ! ctest --test-dir "$build" --output-on-failure -j "$jobs" >> "$log" 2>&1; then
  grep -E '^\s+[0-9]+ - ' "$log" | sed 's/^/sanitize: failed: /' >&2
  fail "tests failed under the sanitizers"
fi
summary=$(grep -E 'tests passed' "$log" | tail -n 1)
echo "sanitize: OK, ${summary:-all tests passed} under ASan+UBSan in $(( $(date +%s) - started )) s"
