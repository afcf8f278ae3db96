#include "dsp/bass_boost.h"

#include <cmath>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

void boost_init(BassBoost& boost, const RateConstants& rate) {
  boost = BassBoost{};
  boost.sin_corner = rate.sin_150hz;
  boost.cos_corner = rate.cos_150hz;
}

void boost_set_params(BassBoost& boost, float value) {
  boost.amount = round_i32(value);
  if (boost.amount == 0) return;
  // Low-shelf biquad with slope 1; A^2 is the gain below the corner, 1 to 4.
  const float a = exp2(value / 128.0f);
  const float s = boost.sin_corner, c = boost.cos_corner;
  const float k = std::sqrt((a * a + 1.0f) - (a - 1.0f) * (a - 1.0f)) * s;
  const float a0 = (a + 1.0f) + (a - 1.0f) * c + k;
  boost.b0 = a * ((a + 1.0f) - (a - 1.0f) * c + k) / a0;
  boost.b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c) / a0;
  boost.b2 = a * ((a + 1.0f) - (a - 1.0f) * c - k) / a0;
  boost.a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * c) / a0;
  boost.a2 = ((a + 1.0f) + (a - 1.0f) * c - k) / a0;
}

// Both sides in one pass, the left in lane 0 and the right in lane 1 of each
// register: their recurrences are independent, so one instruction takes a step
// of both, with each lane's rounding that of the scalar rule. The critical chain
// per sample is y1 -> a1 x y1 -> two subtractions. The eight states are loaded
// once and stored once.
void boost_process(BassBoost& boost, StereoSample* buffer, int n) {
  if (boost.amount == 0) return;
  using namespace lanes4;
  const VF b0 = set1(boost.b0), b1 = set1(boost.b1), b2 = set1(boost.b2);
  const VF a1 = set1(boost.a1), a2 = set1(boost.a2);
  VF x1 = setr(boost.x1_left, boost.x1_right, 0, 0);
  VF x2 = setr(boost.x2_left, boost.x2_right, 0, 0);
  VF y1 = setr(boost.y1_left, boost.y1_right, 0, 0);
  VF y2 = setr(boost.y2_left, boost.y2_right, 0, 0);
  for (int i = 0; i < n; ++i) {
    const VF x = load_pair(buffer[i]);
    const VF forward = addf(addf(mulf(b0, x), mulf(b1, x1)), mulf(b2, x2));
    const VF y = subf(subf(forward, mulf(a1, y1)), mulf(a2, y2));
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    store_pair(buffer[i], y);
  }
  boost.x1_left = lane0(x1);
  boost.x2_left = lane0(x2);
  boost.y1_left = lane0(y1);
  boost.y2_left = lane0(y2);
  boost.x1_right = lane1(x1);
  boost.x2_right = lane1(x2);
  boost.y1_right = lane1(y1);
  boost.y2_right = lane1(y2);
}

}  // namespace pel
