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
  const __m128 b0 = _mm_set1_ps(boost.b0), b1 = _mm_set1_ps(boost.b1), b2 = _mm_set1_ps(boost.b2);
  const __m128 a1 = _mm_set1_ps(boost.a1), a2 = _mm_set1_ps(boost.a2);
  __m128 x1 = _mm_setr_ps(boost.x1_left, boost.x1_right, 0, 0);
  __m128 x2 = _mm_setr_ps(boost.x2_left, boost.x2_right, 0, 0);
  __m128 y1 = _mm_setr_ps(boost.y1_left, boost.y1_right, 0, 0);
  __m128 y2 = _mm_setr_ps(boost.y2_left, boost.y2_right, 0, 0);
  for (int i = 0; i < n; ++i) {
    const __m128 x = load_pair(buffer[i]);
    const __m128 forward =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, x), _mm_mul_ps(b1, x1)), _mm_mul_ps(b2, x2));
    const __m128 y = _mm_sub_ps(_mm_sub_ps(forward, _mm_mul_ps(a1, y1)), _mm_mul_ps(a2, y2));
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    store_pair(buffer[i], y);
  }
  const auto lane1 = [](__m128 v) {
    return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
  };
  boost.x1_left = _mm_cvtss_f32(x1);
  boost.x2_left = _mm_cvtss_f32(x2);
  boost.y1_left = _mm_cvtss_f32(y1);
  boost.y2_left = _mm_cvtss_f32(y2);
  boost.x1_right = lane1(x1);
  boost.x2_right = lane1(x2);
  boost.y1_right = lane1(y1);
  boost.y2_right = lane1(y2);
}

}  // namespace pel
