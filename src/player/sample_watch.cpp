#include "player/sample_watch.h"

#include <cstring>

namespace pel {

namespace {

// A float whose exponent bits are all ones is an infinity or a NaN.
constexpr uint32_t kExponentBits = 0x7f800000u;

bool invalid(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & kExponentBits) == kExponentBits;
}

}  // namespace

void watch_reset(SampleWatch& w) {
  w.song_samples = 0;
  w.first_invalid.store(kNoInvalidSample, std::memory_order_relaxed);
}

void watch_samples(SampleWatch& w, const StereoSample* samples, uint32_t count) {
  const uint64_t first = w.song_samples;
  w.song_samples += count;
  if (w.first_invalid.load(std::memory_order_relaxed) != kNoInvalidSample) return;
  // One branch-free pass over the whole block, which the compiler vectorises;
  // only a block that holds an invalid value is searched.
  const float* values = &samples[0].left;
  const uint32_t n = 2 * count;
  uint32_t any = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    any |= (bits & kExponentBits) == kExponentBits;
  }
  if (any == 0) return;
  uint32_t i = 0;
  while (!invalid(samples[i].left) && !invalid(samples[i].right)) ++i;
  w.first_invalid.store(first + i, std::memory_order_release);
}

uint64_t watch_first_invalid(const SampleWatch& w) {
  return w.first_invalid.load(std::memory_order_acquire);
}

}  // namespace pel
