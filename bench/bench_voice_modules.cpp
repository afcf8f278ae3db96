// Speed of the per-voice modules: oscillator samples per second in each waveform,
// and envelope and LFO ticks per second.
#include <benchmark/benchmark.h>

#include "dsp/envelope.h"
#include "support/test_rate.h"
#include "dsp/fastmath.h"
#include "dsp/lfo.h"
#include "dsp/oscillator.h"

namespace pel {
namespace {

constexpr int kFrame = 128;

void BM_OscRender(benchmark::State& state) {
  Oscillator osc{};
  osc_init(osc, kTestRate, 1);
  osc.note = 69;  // 220 Hz
  const float values[6] = {static_cast<float>(state.range(0)), 0, 64, 66, 40, 100};
  osc_set(osc, values);
  alignas(16) float buffer[kFrame] = {};
  for (int i = 0; i < kFrame; ++i) buffer[i] = 0.001f * static_cast<float>(i % 17);
  for (auto _ : state) {
    osc_render(osc, buffer, kFrame);
    benchmark::DoNotOptimize(buffer);
    // Keep FM's modulator bounded and the added waveforms from growing without end.
    for (int i = 0; i < kFrame; ++i) buffer[i] *= 0.25f;
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_OscRender)->Arg(kOscTriangle)->Arg(kOscPulse)->Arg(kOscSine)->Arg(kOscNoise)->Arg(kOscFm)
    ->ArgName("wave");

void BM_EnvTick(benchmark::State& state) {
  Envelope env{};
  env_init(env);
  const float values[6] = {40, 60, 90, 50, 70, 100};
  env_set(env, values);
  int tick = 0;
  for (auto _ : state) {
    // Key held for 600 ticks, released for 400: every state gets its share.
    env_tick(env, (tick++ % 1000) < 600);
    benchmark::DoNotOptimize(env.out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvTick);

void BM_LfoTick(benchmark::State& state) {
  Lfo lfo{};
  lfo_init(lfo, 1);
  const float values[7] = {static_cast<float>(state.range(0)), 0, 0, 90, 0, 2, 40};
  lfo_set(lfo, values);
  for (auto _ : state) {
    lfo_tick(lfo);
    benchmark::DoNotOptimize(lfo.out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LfoTick)->DenseRange(kLfoSaw, kLfoSampleHold)->ArgName("wave");

}  // namespace
}  // namespace pel
