// Numeric helpers shared by every module: exponentials, sine, arctangent,
// phase conversions, the noise generator and the sample-rate constants.
#pragma once

#include <cstdint>
#include <cstring>

#include "dsp/common.h"
#include "dsp/lanes.h"

namespace pel {

// Set by rate_constants (the record is in dsp/common.h).
RateConstants rate_constants(int32_t sample_rate);

// The float constants the modules are tuned with, exactly as 32-bit floats.
inline constexpr float kPi = 3.1415927410125732f;
inline constexpr float kHalfPi = 1.5707963705062866f;
inline constexpr float kThreeHalfPi = 4.71238899230957f;
inline constexpr float kTwoPi = 6.2831854820251465f;

// 2^x to single precision for any x; huge x gives infinity, very negative x gives 0.
float exp2(float x);

// 2^(10*(x-1)): 2^-10 at 0, 1 at 1. Set-up code only.
inline float octaves10(float x) { return exp2(10.0f * (x - 1.0f)); }
// 2^(11*(x-1)): 2^-11 at 0, 1 at 1. Set-up code only.
inline float octaves11(float x) { return exp2(11.0f * (x - 1.0f)); }

// A recursive filter's coefficient tuned at 44.1 kHz, at the engine's rate. Below
// 44.1 kHz (rate_scale above 1) the scaled coefficient may not pass 1, nor what
// it is at 44.1 kHz where that is more: beyond that the one-pole and
// state-variable filters the coefficients drive turn unstable and run away to
// infinity. At 44.1 kHz and above this is the plain product.
inline float rate_scaled(float coefficient, float rate_scale) {
  const float scaled = coefficient * rate_scale;
  if (rate_scale <= 1.0f) return scaled;
  const float limit = coefficient > 1.0f ? coefficient : 1.0f;
  return scaled < limit ? scaled : limit;
}

// base^exponent as 2^(exponent * log2(base)); base must be positive.
float power(float base, float exponent);

// The library's functions, our own so that every platform gives the same
// values (fastmath.cpp says how close they are to the correctly rounded ones).
// Set-up code only: each takes tens of nanoseconds.
float exp(float x);
float sin(float x);  // |x| below 2^20
float cos(float x);  // |x| below 2^20
double atan(double x);

// round_i32 (nearest, ties to even; -2^31 outside the 32-bit range) is in dsp/lanes.h.

// Whether the product c * y raises IEEE 754's underflow, as x86's SSE unit
// raises its flag with the exception masked: the result is tiny (below the
// smallest normal after rounding to 24 bits with an unbounded exponent) and
// inexact. In double the product of two floats is exact, and so is its scaling
// by 2^64, which is a normal float wherever the test matters, so its rounding
// to float is the unbounded-exponent rounding.
inline bool product_underflows(float c, float y) {
  const float r = c * y;
  const double exact = static_cast<double>(c) * static_cast<double>(y);
  if (static_cast<double>(r) == exact) return false;
  const float unbounded = static_cast<float>(exact * 0x1p64);
  return __builtin_fabsf(unbounded) < 0x1p-62f;
}

// x in 0..1 to a 32-bit phase: (round_i32(x * 2^31) * 2) mod 2^32. 1.0 gives 0,
// because 2^31 overflows to -2^31, which doubled wraps to 0; modules rely on it.
inline uint32_t unit_to_phase(float x) {
  return static_cast<uint32_t>(round_i32(x * 2147483648.0f)) * 2u;
}

// The top 23 bits of a phase as a float in 0 .. 1 - 2^-23, formed as the float
// 1.0 with those bits as mantissa, minus 1.0 (exact, no conversion instruction).
inline float phase_to_unit(uint32_t p) {
  const uint32_t bits = (p >> 9) | 0x3f800000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f - 1.0f;
}

// The engine's one pseudo-random generator, a 32-bit linear congruential step.
inline uint32_t lcg_next(uint32_t seed) { return seed * 196314165u + 907633515u; }

// The top 23 bits of a seed as a float in -1 .. 1 - 2^-22: a value in 2..4, minus 3.
inline float random_bipolar(uint32_t seed) {
  const uint32_t bits = (seed >> 9) | 0x40000000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f - 3.0f;
}

// The exact remainder of x / (2*pi) with the sign of x, the value fmodf gives,
// without its call. With |x| below 2^24 the quotient fits 2^22, so in double
// its product with 2*pi (24 significant bits) is exact, and so is x minus it: the
// difference is a multiple of the finer of the two float grids and below 2^5.
// The quotient from a rounded reciprocal can be one off near a whole number,
// which one exact correction step mends. A zero remainder keeps the sign of x.
inline float remainder_two_pi(float x) {
  const float magnitude = x < 0.0f ? -x : x;
  if (!(magnitude < 16777216.0f)) return __builtin_fmodf(x, kTwoPi);  // also inf and NaN
  constexpr double kCycle = static_cast<double>(kTwoPi);
  const double xd = static_cast<double>(x);
  const auto n = static_cast<int64_t>(xd * (1.0 / kCycle));
  double r = xd - static_cast<double>(n) * kCycle;
  if (x >= 0.0f) {
    if (r < 0.0) r += kCycle;
    if (r >= kCycle) r -= kCycle;
  } else {
    if (r > 0.0) r -= kCycle;
    if (r <= -kCycle) r += kCycle;
  }
  if (r == 0.0) return __builtin_copysignf(0.0f, x);
  return static_cast<float>(r);
}

// Polynomial sine for any x in radians; greatest error about 6.5e-6.
inline float fast_sin(float x) {
  // The remainder must be exact. Below 4*pi one subtraction is exact (Sterbenz).
  float r;
  if (x >= 0.0f && x < kTwoPi) {
    r = x;
  } else if (x >= kTwoPi && x < 2.0f * kTwoPi) {
    r = x - kTwoPi;
  } else {
    r = remainder_two_pi(x);
    if (r < 0.0f) r += kTwoPi;
  }
  float y;
  if (r > kThreeHalfPi) {
    y = r - kTwoPi;
  } else if (r > kHalfPi) {
    y = kPi - r;
  } else {
    y = r;
  }
  const float y2 = y * y;
  return y * (1.0f + y2 * (-0.16666f + y2 * (0.0083143f + y2 * -0.00018542f)));
}

// Rational arctangent; greatest error about 6.4e-6 below 1 and 1.5e-5 above.
// The branch follows the float's exponent (v >= 1 takes the second form); its
// constant 0.431597974 differs from the first form's 0.43157974 by design.
inline float fast_atan(float x) {
  const bool negative = x < 0.0f;  // zero, of either sign, counts as positive
  // |x| by its bits: -0 has the sign bit set, and read as an exponent it would
  // take the far form and give pi/2.
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= 0x7fffffffu;
  float v;
  std::memcpy(&v, &bits, sizeof v);
  const uint32_t exponent = bits >> 23;
  const float v2 = v * v;
  float a;
  if (exponent < 127u) {
    a = v * (1.0f + 0.43157974f * v2) / (1.0f + v2 * (0.76443945f + 0.05831938f * v2));
  } else {
    a = kHalfPi - v * (v2 + 0.431597974f) / (0.05831938f + v2 * (0.76443945f + v2));
  }
  return negative ? -a : a;
}

// fast_atan of four values: both forms in every lane, each lane keeping the one
// its exponent selects, so every lane is the one-value result bit for bit.
inline lanes4::VF fast_atan4(lanes4::VF x) {
  using namespace lanes4;
  const VF sign = set1(-0.0f);
  const VF negative = ltf(x, zero());
  const VF v = andnotf(sign, x);  // |x|, -0 included
  const VF below_one = asf(lti(shift23(asi(v)), set1i(127)));
  const VF one = set1(1.0f), v2 = mulf(v, v);
  const VF near = divf(mulf(v, addf(one, mulf(set1(0.43157974f), v2))),
                       addf(one, mulf(v2, addf(set1(0.76443945f), mulf(set1(0.05831938f), v2)))));
  const VF far = subf(set1(kHalfPi), divf(mulf(v, addf(v2, set1(0.431597974f))),
                                          addf(set1(0.05831938f), mulf(v2, addf(set1(0.76443945f), v2)))));
  const VF a = orf(andf(below_one, near), andnotf(below_one, far));
  return xorf(a, andf(negative, sign));
}

// One stereo sample in the two low lanes of a register, the upper two zero, so
// that both sides take each step with one instruction, each lane with the scalar
// rounding.
inline lanes4::VF load_pair(const StereoSample& s) { return lanes4::load2(&s.left); }
inline void store_pair(StereoSample& s, lanes4::VF v) { lanes4::store2(&s.left, v); }

// The noise seeds (the record is in dsp/common.h).
inline void noise_seeds_fix(NoiseSeeds& seeds, uint32_t seed) { seeds = NoiseSeeds{1, seed}; }
// The next seed.
uint32_t noise_seed(NoiseSeeds& seeds);

}  // namespace pel
