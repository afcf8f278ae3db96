// Song compiler: time to compile a file with N time signatures and N dropped
// events (each dropped event's location names its bar and beat). Linear or
// linear-logarithmic in N, not quadratic.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "songc/compile.h"

namespace {

// Builds a one-track MIDI file in memory for each size N, outside the timed loop, then times
// compile_midi on it and has the library fit a complexity curve over the sizes. Delta times go
// through put_vlq, which collects seven-bit groups from the low end and emits them in reverse,
// with the top bit set on all but the last: 288 becomes 0x82 0x20. Its four bytes hold values
// below 2^28.
void put_vlq(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t bytes[4];
  int n = 0;
  do {
    bytes[n++] = v & 0x7f;
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(bytes[--n] | 0x80);
  out.push_back(bytes[0]);
}

std::vector<uint8_t> signatures_and_drops(int n) {
  std::vector<uint8_t> track = {0x00, 0x90, 60, 100, 0x0a, 0x80, 60, 0};
  for (int i = 0; i < n; ++i) {
    put_vlq(track, 96 * 3);
    // Numerators cycle from 2 to 6, so no signature equals the one before it.
    track.insert(track.end(), {0xff, 0x58, 0x04, static_cast<uint8_t>(2 + i % 5), 2, 24, 8});
    put_vlq(track, 1);
    track.insert(track.end(), {0xa0, 60, 10});  // key pressure: dropped with a location
  }
  track.insert(track.end(), {0x00, 0xff, 0x2f, 0x00});
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
  const uint32_t size = static_cast<uint32_t>(track.size());
  for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<uint8_t>(size >> s));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

void BM_CompileManyTimeSignatures(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> midi = signatures_and_drops(n);
  std::vector<uint8_t> image;
  std::vector<std::string> warnings;
  std::string error;
  for (auto _ : state) {
    // Without this, warnings from earlier passes could pile up.
    warnings.clear();
    if (!pel::compile_midi(midi.data(), midi.size(), "bench.mid", nullptr, "", {}, &image, &warnings, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  state.SetComplexityN(n);
  // Each step of the track adds two events, a signature and a key pressure.
  state.counters["events_per_s"] = benchmark::Counter(2.0 * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CompileManyTimeSignatures)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
