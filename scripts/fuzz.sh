#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a while, as many at
# once as there are cores. Fails on any finding; what a fuzzer found is left in
# a folder of build-fuzz/findings named after the run (it is printed), and the
# inputs it gathered in build-fuzz/corpus, where the next run goes on from them.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGETs among song midi smf patch lv2 (default all).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
# Every target, as its committed seeds in fuzz/corpus name it.
all_targets=(song midi smf patch lv2)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [$(IFS='|'; echo "${all_targets[*]}") ...]" >&2
  exit 2
fi

build=build-fuzz
findings="$build/findings/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$build/logs" "$findings"
log="$build/logs/build.log"
started=$(date +%s)
cores=$(nproc)

fail() {
  echo "fuzz: FAILED: $1" >&2
  exit 1
}

for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || fail "no fuzz target \"$t\" ($(IFS=,; echo "${all_targets[*]}" | sed 's/,/, /g'))"
done

if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DPELODRINE_FUZZ=ON \
         -DPELODRINE_SANITIZE=ON -DPELODRINE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "$cores" --target pel_fuzzers; } > "$log" 2>&1; then
  tail -n 40 "$log" >&2
  fail "building the fuzz targets (log: $log)"
fi

# A finding stops its fuzzer at once; sanitizer reports end the input that made them.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

run() {
  local t=$1
  mkdir -p "$build/corpus/$t"
  # The committed seeds are read, never written; new inputs go to build-fuzz/corpus.
  "$build/fuzz/${t}_fuzzer" "$build/corpus/$t" "fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/$t-" -print_final_stats=1 \
    > "$build/logs/$t.log" 2>&1
}

pids=()
names=()
status=0
failed=()
for t in "${targets[@]}"; do
  # No more fuzzers at once than cores: the timing of one run must not depend on the machine.
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n; done
  run "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    failed+=("${names[$i]}")
  fi
done

runs=0
for t in "${targets[@]}"; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -n 1)
  runs=$(( runs + ${n:-0} ))
done
elapsed=$(( $(date +%s) - started ))

if [ $status -ne 0 ]; then
  for t in "${failed[@]}"; do
    echo "fuzz: $t: the end of $build/logs/$t.log:" >&2
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|deadly signal|timeout|out-of-memory' \
      "$build/logs/$t.log" | head -n 20 >&2
  done
  echo "fuzz: findings are in $findings:" >&2
  ls -1 "$findings" | sed 's/^/  /' >&2
  fail "${failed[*]} after $elapsed s; replay one with $build/fuzz/TARGET_fuzzer FILE"
fi
rmdir "$findings" 2>/dev/null
echo "fuzz: OK, ${#targets[@]} targets x ${seconds} s, $runs inputs, no findings (${elapsed} s on $cores cores)"
