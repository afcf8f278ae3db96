// The end of a song's ring-out: the moment its output has fallen silent for
// good after the last event, where a renderer ends its file and a player stops.
#pragma once

#include <cstdint>

#include "dsp/common.h"
#include "dsp/delay_line.h"

namespace pel {

// Silence is a second below -96 dBFS (under half the last step of 16 bits) on
// both sides. A second is longer than the stereo delay's ring, so an echo cannot
// come back after it.
inline constexpr float kQuietLevel = 1.5849e-5f;  // 10^(-96/20)
inline constexpr uint32_t kQuietSamples = 44100;
static_assert(kQuietSamples > kDelayRing);
// A note that never ends is cut this long after the last event.
inline constexpr double kMaxRingOutSeconds = 60.0;
inline constexpr uint64_t kMaxRingOutSamples = static_cast<uint64_t>(kMaxRingOutSeconds * 44100);

struct QuietWatch {
  uint32_t run;  // quiet samples in a row so far
  uint32_t silent;  // the run has reached kQuietSamples
};

// Follows count samples of the ring-out in order. Returns how many of them up to
// and including the one that completes the quiet second (silent is then set),
// or count when none does.
uint32_t quiet_watch(QuietWatch& w, const StereoSample* samples, uint32_t count);

}  // namespace pel
