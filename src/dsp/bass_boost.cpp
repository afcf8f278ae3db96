#include "dsp/bass_boost.h"

#include <cmath>

#include "dsp/fastmath.h"

namespace pel {

namespace {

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

// Both sides in one pass: their recurrences are independent, so each side's
// chain of dependent multiply-adds overlaps the other's. The eight states are
// loaded once and stored once.
void boost_process(BassBoost& boost, StereoSample* buffer, int n) {
  if (boost.amount == 0) return;
  const float b0 = boost.b0, b1 = boost.b1, b2 = boost.b2, a1 = boost.a1, a2 = boost.a2;
  float xl1 = boost.x1_left, xl2 = boost.x2_left, yl1 = boost.y1_left, yl2 = boost.y2_left;
  float xr1 = boost.x1_right, xr2 = boost.x2_right, yr1 = boost.y1_right, yr2 = boost.y2_right;
  for (int i = 0; i < n; ++i) {
    const float xl = buffer[i].left, xr = buffer[i].right;
    const float yl = b0 * xl + b1 * xl1 + b2 * xl2 - a1 * yl1 - a2 * yl2;
    const float yr = b0 * xr + b1 * xr1 + b2 * xr2 - a1 * yr1 - a2 * yr2;
    xl2 = xl1;
    xl1 = xl;
    yl2 = yl1;
    yl1 = yl;
    xr2 = xr1;
    xr1 = xr;
    yr2 = yr1;
    yr1 = yr;
    buffer[i].left = yl;
    buffer[i].right = yr;
  }
  boost.x1_left = xl1;
  boost.x2_left = xl2;
  boost.y1_left = yl1;
  boost.y2_left = yl2;
  boost.x1_right = xr1;
  boost.x2_right = xr2;
  boost.y1_right = yr1;
  boost.y2_right = yr2;
}

}  // namespace pel
