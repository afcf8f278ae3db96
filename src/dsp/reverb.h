// Stereo reverb: per side four damped feedback combs, two series all-passes
// and a one-pole low cut.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

// Twelve rings back to back: left combs 1..4, left all-passes 1..2, then the
// same for the right (6975 left samples, 6974 right samples).
inline constexpr int kReverbRingTotal = 13949;

struct Reverb {
  float comb_gain[4];     // shared by the left and right comb of the same number
  float allpass_gain[2];
  float input_gain;
  float damp;             // low-pass coefficient inside every comb loop
  float lowcut;           // coefficient of the output low cut
  int32_t positions[12];  // oldest sample of each ring, in ring order
  float comb_state[8];    // left combs 1..4, right combs 1..4
  float lowcut_state[2];  // left, right
  float rate_scale;       // from the engine's rate, for reverb_set
  uint32_t quiet;         // 1 while every ring and state is zero (from a clear until a send)
  float watch_limit;      // from the coefficients, for the underflow watch (reverb.cpp)
  int32_t unwatched_reads;  // samples until the all-pass rings hold only values written under their gains
  float rings[kReverbRingTotal];
};
static_assert(std::is_trivially_copyable_v<Reverb>);

// Zeroes the whole record, coefficients included, and keeps the rate's scale.
void reverb_init(Reverb& reverb, const RateConstants& rate);
// Zeroes positions, filter states and rings; keeps the coefficients.
void reverb_clear(Reverb& reverb);
// Four values 0..127: time, damping, low cut, gain. Touches only the coefficients.
void reverb_set(Reverb& reverb, const float* p);
// Reads n mono samples from bus and adds n stereo samples of reverberation into mix.
void reverb_process(Reverb& reverb, const float* bus, StereoSample* mix, int n);

}  // namespace pel
