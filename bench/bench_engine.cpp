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

// The per-frame parameter update of all 32 voices of the dense load (routes
// from velocity, controllers, envelopes and LFOs; set-up of what they move).
// Items are voice updates.
void BM_VoiceUpdateParams(benchmark::State& state) {
  dense::Engine dense(true);
  SynthEngine& e = *dense.engine;
  for (auto _ : state) {
    for (int v = 0; v < kVoices; ++v) voice_update_params(e, v);
    benchmark::DoNotOptimize(e.voice_params);
  }
  state.SetItemsProcessed(state.iterations() * kVoices);
}
BENCHMARK(BM_VoiceUpdateParams);

// Eight voices panned into one channel buffer over a frame. Items are samples.
void BM_VoiceMix(benchmark::State& state) {
  constexpr int kMixed = 8;
  static float signals[kMixed][kMaxFrame];
  static StereoSample out[kMaxFrame];
  Voice voices[kMixed] = {};
  const Voice* order[kMixed];
  const float* scaled[kMixed];
  for (int k = 0; k < kMixed; ++k) {
    voices[k].pan_left = 0.5f;
    voices[k].pan_right = 0.25f * static_cast<float>(k);
    order[k] = &voices[k];
    scaled[k] = signals[k];
    for (int i = 0; i < kMaxFrame; ++i) signals[k][i] = static_cast<float>((i * 7 + k) % 13) / 13.0f;
  }
  for (auto _ : state) {
    voice_mix(order, scaled, kMixed, out, 128);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_VoiceMix);

}  // namespace
}  // namespace pel
