// Whole-engine speed: a dense patch with every module on, all 32 voices held,
// and an idle engine. Items are output samples; real time is 44,100 per second.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/engine.h"

namespace pel {
namespace {

std::array<uint8_t, kProgramParams + 1 + 3 * 3> dense_program() {
  std::array<uint8_t, kProgramParams + 1 + 3 * 3> p{};
  p[kPan] = 40;
  p[kTranspose] = 64;
  const uint8_t osc[3][6] = {{1, 0, 64, 66, 50, 80}, {2, 0, 52, 62, 40, 70}, {5, 0, 76, 64, 0, 60}};
  for (int o = 0; o < 3; ++o) std::memcpy(&p[kOsc1 + 6 * o], osc[o], 6);
  const uint8_t filters[6] = {1, 90, 60, 2, 70, 80};
  std::memcpy(&p[kFilter1], filters, 6);
  p[kFilterRouting] = 2;
  p[kFilterBalance] = 64;
  const uint8_t dist[4] = {1, 40, 100, 70};
  std::memcpy(&p[kDist], dist, 4);
  const uint8_t env[6] = {20, 60, 90, 64, 60, 100};
  std::memcpy(&p[kEnv1], env, 6);
  std::memcpy(&p[kEnv2], env, 6);
  const uint8_t lfo[7] = {3, 0, 0, 70, 0, 2, 20};
  std::memcpy(&p[kLfo1], lfo, 7);
  std::memcpy(&p[kLfo2], lfo, 7);
  p[kLfo2] = 1;
  const uint8_t channel[25] = {100, 40, 30, 0, 40, 1, 36, 110, 64, 80, 70, 20, 24, 50, 40, 80,
                               1, 0, 0, 10, 90, 64, 20, 40, 64};
  std::memcpy(&p[kChannelParamBase], channel, 25);
  p[kPolyphonyIndex] = 2;
  p[kProgramParams] = 3;
  const uint8_t routes[9] = {10, 80, kFilter1 + 1, 9, 90, kFilter2 + 1, 11, 72, kPan};
  std::memcpy(&p[kProgramParams + 1], routes, 9);
  return p;
}

struct DenseEngine {
  std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
  std::vector<uint8_t> bank;
  std::array<uint8_t, kGlobalParams> globals = {60, 90, 10, 100, 80, 90, 40, 52, 40, 20, 100,
                                                0, 120, 1, 0, 0, 5, 110, 40, 10, 40, 64};

  explicit DenseEngine(bool notes) {
    const auto program = dense_program();
    bank = {4, 0, 0, 0};  // one table entry: the body follows it
    bank.insert(bank.end(), program.begin(), program.end());
    synth_init(*engine, bank.data(), 44100, static_cast<uint32_t>(bank.size()));
    synth_set_globals(*engine, globals.data());
    if (!notes) return;
    std::vector<uint8_t> midi;
    for (int ch = 0; ch < kChannels; ++ch) {
      midi.insert(midi.end(), {static_cast<uint8_t>(0x90 + ch), static_cast<uint8_t>(40 + ch), 100,
                               static_cast<uint8_t>(47 + ch), 90});
    }
    midi.push_back(0xfd);
    synth_process_midi(*engine, midi.data());
    int owned = 0;
    for (int v = 0; v < kVoices; ++v) owned += engine->voice_to_channel[v] >= 0;
    if (owned != kVoices) std::abort();  // the fixture must hold every voice
  }
};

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
  DenseEngine dense(true);
  render_loop(state, *dense.engine);
}
BENCHMARK(BM_EngineDense32Voices)->Unit(benchmark::kMicrosecond);

void BM_EngineIdle(benchmark::State& state) {
  DenseEngine idle(false);
  render_loop(state, *idle.engine);
}
BENCHMARK(BM_EngineIdle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pel
