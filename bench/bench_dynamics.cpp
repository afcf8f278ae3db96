// Throughput of the compressor and the bass boost on frame-sized blocks.
#include <benchmark/benchmark.h>

#include <memory>

#include "dsp/bass_boost.h"
#include "support/test_rate.h"
#include "dsp/compressor.h"
#include "dsp/fastmath.h"

namespace pel {
namespace {

constexpr int kBlock = 128;

void fill_noise(StereoSample* buffer, int n, uint32_t& seed) {
  for (int i = 0; i < n; ++i) {
    seed = lcg_next(seed);
    buffer[i].left = random_bipolar(seed);
    seed = lcg_next(seed);
    buffer[i].right = random_bipolar(seed);
  }
}

// Arguments: detector (1 peak, 2 RMS), stereo (0 mid, 1 per side), threshold. 20 ms
// look-ahead. Threshold 80 lies well below the signal so the division and both
// smoothing paths run; at 127 the signal stays below it and the gains hold at 1.
void BM_Compressor(benchmark::State& state) {
  auto comp = std::make_unique<Compressor>();
  comp_init(*comp);
  const float p[9] = {static_cast<float>(state.range(0)), static_cast<float>(state.range(1)),
                      0, 20, static_cast<float>(state.range(2)), 96, 20, 40, 64};
  comp_set_params(*comp, p);
  StereoSample source[kBlock], buffer[kBlock];
  uint32_t seed = 1;
  fill_noise(source, kBlock, seed);
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) buffer[i] = source[i];
    comp_process(*comp, buffer, kBlock);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Compressor)
    ->ArgNames({"detector", "stereo", "threshold"})
    ->ArgsProduct({{1, 2}, {0, 1}, {80, 127}});

void BM_BassBoost(benchmark::State& state) {
  BassBoost boost;
  boost_init(boost, kTestRate);
  boost_set_params(boost, 64.0f);
  StereoSample source[kBlock], buffer[kBlock];
  uint32_t seed = 2;
  fill_noise(source, kBlock, seed);
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) buffer[i] = source[i];
    boost_process(boost, buffer, kBlock);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_BassBoost);

}  // namespace
}  // namespace pel
