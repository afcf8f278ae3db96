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

// The constants an engine derives from its sample rate; each engine keeps its
// own, and the modules that need one keep a copy from their init.
struct RateConstants {
  // Phase step of note 60; 2^31, not 2^32, because a full 32-bit cycle per
  // step runs at half the frequency of 261.6256 Hz.
  float osc_step_scale;
  float rate_scale;    // 44100 / sample_rate, for coefficients tuned at 44.1 kHz
  float sin_150hz;     // sin(2*pi*150 / sample_rate), corner of the bass boost
  float cos_150hz;
  int32_t frame_length;  // samples per engine frame, 128 at 44.1 kHz
};

// Where an engine's noise generators get their seeds at initialisation: the low
// 32 bits of the processor's cycle counter, or, once fixed, a sequence that
// starts from a given seed and goes on across initialisations, so that a render
// that uses noise can be repeated exactly. Zero is the cycle counter.
struct NoiseSeeds {
  uint32_t fixed;
  uint32_t state;
};

}  // namespace pel
