// Throughput of the delay line (as chorus and as stereo delay) and the reverb,
// in samples per second, over engine frames of 128.
#include <benchmark/benchmark.h>

#include <memory>

#include "dsp/delay_line.h"
#include "support/test_rate.h"
#include "dsp/fastmath.h"
#include "dsp/reverb.h"

namespace pel {
namespace {

// Each benchmark sets its module up once, outside the timed loop, then pushes the same block of
// noise through it on every pass and counts kBlock items per pass. Module state carries over
// between passes. Chorus and stereo delay run on the same DelayLine type with different ring sizes
// and parameters; the chorus has one stereo buffer for input and output, while the delay and the
// reverb take a mono bus and a separate stereo mix.
constexpr int kBlock = 128;

void fill_noise(float* out, int n, uint32_t seed) {
  for (int i = 0; i < n; ++i) {
    seed = lcg_next(seed);
    out[i] = 0.25f * random_bipolar(seed);
  }
}

void BM_Chorus(benchmark::State& state) {
  static float left[kChorusRing], right[kChorusRing];
  DelayLine line{};
  line.buffer_left = left;
  line.buffer_right = right;
  // Size minus one masks to every ring index only if the size is a power of two.
  line.mask = kChorusRing - 1;
  dl_init(line, kTestRate);
  const float p[7] = {96, 100, 20, 24, 80, 60, 40};  // modulated, with feedback
  dl_set(line, p);
  float noise[kBlock];
  fill_noise(noise, kBlock, 1);
  StereoSample buffer[kBlock];
  for (auto _ : state) {
    // Refilled on every pass, since the chorus's output lands in its input buffer; this copy is
    // part of the measured time.
    for (int i = 0; i < kBlock; ++i) buffer[i] = {noise[i], -noise[i]};
    chorus_process(line, buffer, kBlock);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Chorus);

void BM_StereoDelay(benchmark::State& state) {
  static float left[kDelayRing], right[kDelayRing];
  DelayLine line{};
  line.buffer_left = left;
  line.buffer_right = right;
  line.mask = kDelayRing - 1;
  dl_init(line, kTestRate);
  const float p[7] = {127, 120, 57, 57, 70, 30, 64};
  dl_set(line, p);
  float bus[kBlock];
  fill_noise(bus, kBlock, 2);
  StereoSample mix[kBlock] = {};
  for (auto _ : state) {
    delay_process(line, bus, mix, kBlock);
    benchmark::DoNotOptimize(mix);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_StereoDelay);

void BM_Reverb(benchmark::State& state) {
  auto reverb = std::make_unique<Reverb>();
  reverb_init(*reverb, kTestRate);
  const float p[4] = {51, 97, 84, 114};
  reverb_set(*reverb, p);
  float bus[kBlock];
  fill_noise(bus, kBlock, 3);
  StereoSample mix[kBlock];
  for (auto _ : state) {
    for (StereoSample& s : mix) s = {0.0f, 0.0f};
    reverb_process(*reverb, bus, mix, kBlock);
    benchmark::DoNotOptimize(mix);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Reverb);

}  // namespace
}  // namespace pel
