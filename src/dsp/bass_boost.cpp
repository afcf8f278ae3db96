#include "dsp/bass_boost.h"

#include <cmath>

#include "dsp/fastmath.h"

namespace pel {

namespace {

// Direct form I over one side; the four states are loaded once and stored once.
template <float StereoSample::*kSide>
void filter_side(const BassBoost& boost, StereoSample* buffer, int n, float& x1, float& x2,
                 float& y1, float& y2) {
  const float b0 = boost.b0, b1 = boost.b1, b2 = boost.b2, a1 = boost.a1, a2 = boost.a2;
  float xm1 = x1, xm2 = x2, ym1 = y1, ym2 = y2;
  for (int i = 0; i < n; ++i) {
    const float x = buffer[i].*kSide;
    const float y = b0 * x + b1 * xm1 + b2 * xm2 - a1 * ym1 - a2 * ym2;
    xm2 = xm1;
    xm1 = x;
    ym2 = ym1;
    ym1 = y;
    buffer[i].*kSide = y;
  }
  x1 = xm1;
  x2 = xm2;
  y1 = ym1;
  y2 = ym2;
}

}  // namespace

void boost_set_params(BassBoost& boost, float value) {
  boost.amount = round_i32(value);
  if (boost.amount == 0) return;
  // Low-shelf biquad with slope 1; A^2 is the gain below the corner, 1 to 4.
  const float a = exp2(value / 128.0f);
  const float s = sin_150hz, c = cos_150hz;
  const float k = std::sqrt((a * a + 1.0f) - (a - 1.0f) * (a - 1.0f)) * s;
  const float a0 = (a + 1.0f) + (a - 1.0f) * c + k;
  boost.b0 = a * ((a + 1.0f) - (a - 1.0f) * c + k) / a0;
  boost.b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c) / a0;
  boost.b2 = a * ((a + 1.0f) - (a - 1.0f) * c - k) / a0;
  boost.a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * c) / a0;
  boost.a2 = ((a + 1.0f) + (a - 1.0f) * c - k) / a0;
}

void boost_process(BassBoost& boost, StereoSample* buffer, int n) {
  if (boost.amount == 0) return;
  filter_side<&StereoSample::left>(boost, buffer, n, boost.x1_left, boost.x2_left,
                                   boost.y1_left, boost.y2_left);
  filter_side<&StereoSample::right>(boost, buffer, n, boost.x1_right, boost.x2_right,
                                    boost.y1_right, boost.y2_right);
}

}  // namespace pel
