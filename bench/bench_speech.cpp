// Throughput of the speech voice: one control step and one frame of 128 samples
// per iteration, with a text being spoken.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "dsp/fastmath.h"
#include "support/test_rate.h"
#include "speech/speech.h"

namespace pel {
namespace {

constexpr int kBlock = 128;

void BM_SpeechFrame(benchmark::State& state) {
  auto s = std::make_unique<SpeechSynth>();
  speech_set_rate(*s, 44100);
  speech_init(*s);
  // No waits, so the reader keeps moving and every tick computes a new target.
  std::array<const char*, kSongTextSlots> texts{};
  texts[0] = "DHAX kwIHk br4AHUHn fAAks jAHmps OWvER DHAX lEYzIY dAAg";
  speech_set_texts(*s, texts.data());

  StereoSample source[kBlock], buffer[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    // A 344.5 Hz sawtooth in the left channel, the voicing source.
    source[i] = {static_cast<float>(i) / 64.0f - 1.0f, 0.0f};
  }
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) buffer[i] = source[i];
    speech_tick(*s);
    speech_render(*s, buffer, kBlock);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_SpeechFrame);

}  // namespace
}  // namespace pel
