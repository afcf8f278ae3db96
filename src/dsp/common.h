// Types and bounds shared by every layer of the synthesizer.
#pragma once

#include <cstdint>
#include <type_traits>

namespace pel {

// One stereo sample, full scale 1.0; stereo buffers interleave them, left first.
struct StereoSample {
  float left;
  float right;
};
static_assert(sizeof(StereoSample) == 8);

inline constexpr int kVoices = 32;
inline constexpr int kChannels = 16;
// Frame buffers hold the longest frame any supported sample rate produces (96 kHz gives 279).
inline constexpr int kMaxFrame = 280;
inline constexpr int kReferenceRate = 44100;

}  // namespace pel
