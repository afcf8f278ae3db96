#include "dsp/fastmath.h"

#include <cmath>

#include <x86intrin.h>

namespace pel {

float osc_step_scale = 0.0f;
float rate_scale = 0.0f;
float sin_150hz = 0.0f;
float cos_150hz = 0.0f;
int32_t frame_length = 0;

bool wide_lanes_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool g_wide_lanes = wide_lanes_supported();

void set_wide_lanes(bool wide) { g_wide_lanes = wide && wide_lanes_supported(); }

namespace {
bool g_fixed_seed = false;
uint32_t g_seed_state = 0;
}  // namespace

// The platform's exp2f is within half an ulp, the same result as splitting into
// integer and fraction and scaling; it also saturates to infinity and zero.
float exp2(float x) { return ::exp2f(x); }

float power(float base, float exponent) { return exp2(exponent * ::log2f(base)); }

void init_rate_constants(int32_t sample_rate) {
  const float r = 1.0f / static_cast<float>(sample_rate);
  osc_step_scale = 261.625579833984375f * 2147483648.0f * r;
  rate_scale = 44100.0f * r;
  const float omega = kTwoPi * 150.0f * r;
  sin_150hz = ::sinf(omega);
  cos_150hz = ::cosf(omega);
  frame_length = round_i32(128.0f * static_cast<float>(sample_rate) / 44100.0f + 0.5f);
}

uint32_t time_seed() {
  if (g_fixed_seed) {
    g_seed_state = lcg_next(g_seed_state);
    return g_seed_state;
  }
  return static_cast<uint32_t>(__rdtsc());
}

void set_fixed_seed(uint32_t seed) {
  g_fixed_seed = true;
  g_seed_state = seed;
}

void clear_fixed_seed() { g_fixed_seed = false; }

}  // namespace pel
