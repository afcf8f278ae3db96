// Whole-engine speed: the dense load (every voice held, every module on) and an
// idle engine. Items are output samples; real time is 44,100 per second.
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/dense_fixture.h"

namespace pel {
namespace {

void render_loop(benchmark::State& state, SynthEngine& e) {
  std::vector<StereoSample> out(920);
  for (auto _ : state) {
    synth_render(e, &out[0].left, 920);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 920);
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 920 / 44100, benchmark::Counter::kIsRate);
}

void BM_EngineDense32Voices(benchmark::State& state) {
  dense::Engine dense(true);
  if (dense.owned() != kVoices) std::abort();  // the load must hold every voice
  render_loop(state, *dense.engine);
}
BENCHMARK(BM_EngineDense32Voices)->Unit(benchmark::kMicrosecond);

void BM_EngineIdle(benchmark::State& state) {
  dense::Engine idle(false);
  render_loop(state, *idle.engine);
}
BENCHMARK(BM_EngineIdle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pel
