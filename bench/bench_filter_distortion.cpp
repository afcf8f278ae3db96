// Filter and distortion speed per response and per mode, over 128-sample blocks.
// Items are samples (stereo: sample pairs); real time is 44,100 per second.
#include <array>
#include <cmath>
#include <type_traits>

#include <benchmark/benchmark.h>

#include "dsp/common.h"
#include "support/test_rate.h"
#include "dsp/distortion.h"
#include "dsp/fastmath.h"
#include "dsp/filter.h"
#include "dsp/filter_bank.h"

namespace pel {
namespace {

constexpr int kBlock = 128;

// A loud, bright test tone, so the shapers and the crusher's limits are exercised.
template <typename T>
void fill(std::array<T, kBlock>& block) {
  for (int i = 0; i < kBlock; ++i) {
    const float x = 1.3f * std::sin(0.07f * static_cast<float>(i)) +
                    0.4f * std::sin(0.91f * static_cast<float>(i));
    if constexpr (std::is_same_v<T, float>) {
      block[i] = x;
    } else {
      block[i] = {x, -0.8f * x};
    }
  }
}

void BM_Filter(benchmark::State& state) {
  Filter flt{};
  flt_init(flt, kTestRate);
  const float values[3] = {static_cast<float>(state.range(0)), 90.0f, 100.0f};
  flt_set(flt, values);
  std::array<float, kBlock> input, output;
  fill(input);
  for (auto _ : state) {
    flt_process(flt, input.data(), output.data(), kBlock);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Filter)->ArgName("response")->DenseRange(kFilterLowPass, kFilterPeak);

Distortion make_distortion(int mode) {
  Distortion dist{};
  dist_init(dist, kTestRate);
  const float values[4] = {static_cast<float>(mode), 70.0f, 60.0f, 84.0f};
  dist_set(dist, values);
  return dist;
}

// The voices' filters as the engine runs them: argument lanes side by side, each
// a low-pass (the responses cost alike). Items are samples of all lanes together.
void BM_FilterBank(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  std::array<Filter, kBankLanes> filters{};
  std::array<std::array<float, kBlock>, kBankLanes> buffers{};
  std::array<FilterLane, kBankLanes> bank{};
  std::array<FilterOutput, kBankLanes> outputs{};
  const float values[3] = {1.0f, 90.0f, 100.0f};
  for (int l = 0; l < lanes; ++l) {
    flt_init(filters[l], kTestRate);
    flt_set(filters[l], values);
    fill(buffers[l]);
    bank[l] = {&filters[l], buffers[l].data(), -1, -1, 0.0f, 0.0f};
    outputs[l] = {buffers[l].data(), l, -1, 0.0f, 0.0f, nullptr, 0.0f};
  }
  for (auto _ : state) {
    flt_process_bank(bank_scratch(), bank.data(), lanes, outputs.data(), lanes, kBlock);
    benchmark::DoNotOptimize(buffers.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock * lanes);
}
BENCHMARK(BM_FilterBank)->Arg(1)->Arg(8)->Arg(24)->ArgName("lanes");

// The bank as a busy frame of the engine uses it: 16 voices, most with one filter,
// some with two in series or in parallel, every output with its amplitude ramp.
void BM_FilterBankVoices(benchmark::State& state) {
  constexpr int kVoicesInCall = 16;
  std::array<Filter, kBankLanes> filters{};
  std::array<std::array<float, kBlock>, kVoicesInCall> buffers{};
  std::array<float, kVoicesInCall> amps{};
  std::array<FilterLane, kBankLanes> bank{};
  std::array<FilterOutput, kVoicesInCall> outputs{};
  int lanes = 0;
  for (int v = 0; v < kVoicesInCall; ++v) {
    fill(buffers[v]);
    amps[v] = 0.5f;
    const int first = lanes;
    const int routing = v % 4 == 1 ? 1 : v % 4 == 3 ? 2 : 0;  // serial, parallel, one filter
    const int stages = routing == 0 ? 1 : 2;
    for (int s = 0; s < stages; ++s) {
      const float values[3] = {static_cast<float>(1 + (v + s) % 3), 60.0f + 4.0f * static_cast<float>(v), 100.0f};
      flt_init(filters[lanes], kTestRate);
      flt_set(filters[lanes], values);
      const bool series = routing == 1 && s == 1;
      bank[lanes] = {&filters[lanes], series ? nullptr : buffers[v].data(), series ? first : -1, -1, 0.0f, 0.0f};
      ++lanes;
    }
    outputs[v] = {buffers[v].data(), routing == 1 ? first + 1 : first, routing == 2 ? first + 1 : -1, 1.0f, 0.5f,
                  &amps[v], 0.0f};
  }
  for (auto _ : state) {
    flt_process_bank(bank_scratch(), bank.data(), lanes, outputs.data(), kVoicesInCall, kBlock);
    benchmark::DoNotOptimize(buffers.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock * lanes);
}
BENCHMARK(BM_FilterBankVoices);

void BM_Distortion(benchmark::State& state) {
  Distortion dist = make_distortion(static_cast<int>(state.range(0)));
  std::array<float, kBlock> input, output;
  fill(input);
  for (auto _ : state) {
    dist_process(dist, input.data(), output.data(), kBlock);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_DistortionStereo(benchmark::State& state) {
  Distortion dist = make_distortion(static_cast<int>(state.range(0)));
  std::array<StereoSample, kBlock> input, output;
  fill(input);
  for (auto _ : state) {
    dist_process_stereo(dist, input.data(), output.data(), kBlock);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}

// Overdrive, clipper, crusher, reducer and the low-pass filter mode.
BENCHMARK(BM_Distortion)->ArgName("mode")->DenseRange(kDistOverdrive, kDistLowPass);
BENCHMARK(BM_DistortionStereo)->ArgName("mode")->DenseRange(kDistOverdrive, kDistLowPass);

}  // namespace
}  // namespace pel
