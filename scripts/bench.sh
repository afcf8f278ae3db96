#!/usr/bin/env bash
# Builds the release configuration and prints every performance figure: the
# benchmarks (each DSP module, the dense and idle engine, the built-in song
# offline with its longest refill), every openttd-openmsx MIDI file rendered by
# pelodrine-render and by FluidSynth with both renderers' CPU time and peak
# memory, and the player's CPU use and memory while it plays in real time. Not run by the tests or CI.
#
# usage: scripts/bench.sh [BUILD_DIR] [REPETITIONS] [PLAY_SECONDS]
#   BUILD_DIR      default build-perf (configured as Release if new)
#   REPETITIONS    runs of each benchmark, for the median and spread (default 5)
#   PLAY_SECONDS   how long the real-time measurement plays (default 175, the song)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build-perf}
repetitions=${2:-5}
play_seconds=${3:-175}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target pelodrine-bench pelodrine-render pelodrine_player >/dev/null

echo "== Machine"
echo "$(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "lane kernels: $(grep -qw avx2 /proc/cpuinfo && echo 'AVX2 (eight lanes)' || echo 'SSE2 (four lanes)')"
echo

echo "== Benchmarks ($repetitions runs each: median, standard deviation, coefficient of variation)"
"$build/bench/pelodrine-bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true 2>/dev/null \
  | grep -v -e '_mean ' -e '^\*\*\*WARNING'
echo

echo "== Offline render of the openttd-openmsx MIDI files against FluidSynth"
python3 "$source_dir/bench/compare_fluidsynth.py" --build "$build" --runs "$repetitions"
echo

echo "== Real-time playback"
python3 "$source_dir/bench/player_cpu.py" --build "$build" --seconds "$play_seconds"
