// Watches the samples the render pump delivers for values that are not numbers or
// are infinite, and keeps the first one's position in the song for the main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/common.h"

namespace pel {

inline constexpr uint64_t kNoInvalidSample = ~0ull;

struct SampleWatch {
  // Song sample of the first invalid value since the last play, or
  // kNoInvalidSample; written by the render thread, read by the main thread.
  std::atomic<uint64_t> first_invalid{kNoInvalidSample};
  uint64_t song_samples = 0;  // engine samples delivered since the last play; render thread only
};

// At play, with no fill under way: positions count from the song's sample 0 again.
void watch_reset(SampleWatch& w);
// Render thread: looks at count samples that follow the ones seen before. Once an
// invalid value has been found the rest is only counted.
void watch_samples(SampleWatch& w, const StereoSample* samples, uint32_t count);
// Main thread: the first invalid sample's song position, or kNoInvalidSample.
uint64_t watch_first_invalid(const SampleWatch& w);

}  // namespace pel
