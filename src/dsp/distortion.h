// Multi-mode waveshaper: overdrive, clipper, bit crusher, sample-rate reducer and filters.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"
#include "dsp/filter.h"

namespace pel {

inline constexpr int32_t kDistOff = 0;
inline constexpr int32_t kDistOverdrive = 1;
inline constexpr int32_t kDistClipper = 2;
inline constexpr int32_t kDistCrusher = 3;
inline constexpr int32_t kDistReducer = 4;
// Modes kDistLowPass..kDistPeak run the filter with response mode - 4.
inline constexpr int32_t kDistLowPass = 5;
inline constexpr int32_t kDistPeak = 9;
// Mode numbers outside 0..kDistPeak act as off.
inline constexpr int32_t kDistModes = 10;

struct Distortion {
  int32_t mode;
  float drive;        // input gain
  float post_gain;    // output gain of the overdrive and clipper
  float bias;         // added to the driven input by the overdrive and clipper
  float crush_scale;  // input scale of the bit crusher
  int32_t crush_step; // quantisation step of the bit crusher, in 16-bit units
  int32_t crush_xor;  // bit pattern flipped in the crushed value
  uint32_t hold_phase;
  uint32_t hold_step;  // reducer phase increment per sample; a carry takes a new sample
  float held_left;     // the mono value, or the left channel
  float held_right;
  Filter filter_left;  // the mono run, or the left channel
  Filter filter_right;
};
static_assert(std::is_trivially_copyable_v<Distortion>);

// Clears the reducer's phase and held values and both filters.
void dist_init(Distortion& dist, const RateConstants& rate);

// values: mode, drive, amount, shape, each 0..128. Fields the mode does not use keep
// their earlier values.
void dist_set(Distortion& dist, const float* values);

// The filter modes: the unit is then nothing but filter_left (or both filters).
inline bool dist_uses_filter(const Distortion& dist) {
  return dist.mode >= kDistLowPass && dist.mode <= kDistPeak;
}

// Off, in set-up and processing alike: mode 0 and mode numbers the unit does not know.
inline bool dist_is_off(const Distortion& dist) { return dist.mode <= kDistOff || dist.mode >= kDistModes; }

// Mono run of count samples; in place allowed. The filter modes use filter_left with
// its own stride.
void dist_process(Distortion& dist, const float* input, float* output, int count);

// count interleaved stereo pairs; in place allowed. The filter modes set both filters'
// stride to 2.
void dist_process_stereo(Distortion& dist, const StereoSample* input, StereoSample* output,
                         int count);

}  // namespace pel
