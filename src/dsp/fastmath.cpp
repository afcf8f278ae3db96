#include "dsp/fastmath.h"

#include <chrono>
#include <cmath>

namespace pel {

// The platform's exp2f is within half an ulp, the same result as splitting into
// integer and fraction and scaling; it also saturates to infinity and zero.
float exp2(float x) { return ::exp2f(x); }

float power(float base, float exponent) { return exp2(exponent * ::log2f(base)); }

RateConstants rate_constants(int32_t sample_rate) {
  RateConstants c;
  const float r = 1.0f / static_cast<float>(sample_rate);
  c.osc_step_scale = 261.625579833984375f * 2147483648.0f * r;
  c.rate_scale = 44100.0f * r;
  const float omega = kTwoPi * 150.0f * r;
  c.sin_150hz = ::sinf(omega);
  c.cos_150hz = ::cosf(omega);
  c.frame_length = round_i32(128.0f * static_cast<float>(sample_rate) / 44100.0f + 0.5f);
  return c;
}

uint32_t noise_seed(NoiseSeeds& seeds) {
  if (seeds.fixed != 0) {
    seeds.state = lcg_next(seeds.state);
    return seeds.state;
  }
  // A free-running seed only has to differ from one voice to the next: the
  // clock's low bits do, and the clock is read when voices are set up, not
  // while they render.
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace pel
