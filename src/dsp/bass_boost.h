// Second-order low shelf at 150 Hz raising the bass by up to 12 dB, direct form I.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

struct BassBoost {
  int32_t amount;  // rounded boost value; 0 = off
  float a1;        // coefficients, all divided by a0
  float a2;
  float b0;
  float b1;
  float b2;
  float x1_left;
  float x1_right;
  float x2_left;
  float x2_right;
  float y1_left;
  float y1_right;
  float y2_left;
  float y2_right;
  float sin_corner;  // the rate's sin_150hz and cos_150hz
  float cos_corner;
};
static_assert(std::is_trivially_copyable_v<BassBoost>);

// Clears the state, switches the boost off and keeps the rate's corner.
void boost_init(BassBoost& boost, const RateConstants& rate);

// value: the boost parameter, 0..128. A value rounding to 0 keeps the old coefficients.
void boost_set_params(BassBoost& boost, float value);

// In place over n stereo samples; passes the buffer unchanged while amount is 0.
void boost_process(BassBoost& boost, StereoSample* buffer, int n);

}  // namespace pel
