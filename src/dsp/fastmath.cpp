#include "dsp/fastmath.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace pel {

// The library functions whose results reach the samples are our own, so that
// every platform's build (glibc, wasi-libc, any other) gives the same values.
// exp2 and exp are a table of 2^(i/32) and a cubic on the rest, the classic
// form whose results the engine's sounds were tuned with: they give glibc's
// exp2f and expf for every float (checked over all 2^32 inputs; exp with two
// listed exceptions), within about half an ulp of the exact values. sin, cos and
// atan evaluate in double, where their error is about 2^-52, and round once to
// float: the correctly rounded result except where the exact value lies within
// that error of a midpoint between two floats.
namespace {

// 2^(i/32) for i = 0 .. 31, each the nearest double, with i/32 taken from its
// exponent field so that adding the whole part of k/32 there (k the index in
// the top bits) makes 2^(k/32).
constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull};
// 2^r ~ 1 + r * (kExp2C2 + r * (kExp2C1 + r * kExp2C0)) for |r| <= 1/64.
constexpr double kExp2C0 = 0x1.c6af84b912394p-5, kExp2C1 = 0x1.ebfce50fac4f3p-3, kExp2C2 = 0x1.62e42ff0c52d6p-1;

// The two inputs (of all 2^32) at which exp's form below rounds the other way
// from the results the sounds were tuned with, and those results.
struct Exception {
  uint32_t x, result;
};
constexpr Exception kExpExceptions[] = {{0x4202422fu, 0x56fc9f1cu}, {0xc27c65d9u, 0x11fa2993u}};


// sin and cos of |r| <= pi / 4, by their Taylor series to r^19 and r^18
// (remainders below 2^-60).
double sin_near_zero(double r) {
  constexpr double kTerms[] = {1.0 / 355687428096000.0, -1.0 / 1307674368000.0, 1.0 / 6227020800.0,
                               -1.0 / 39916800.0,       1.0 / 362880.0,         -1.0 / 5040.0,
                               1.0 / 120.0,             -1.0 / 6.0,             1.0};
  const double r2 = r * r;
  double p = -1.0 / 121645100408832000.0;  // -1 / 19!
  for (double c : kTerms) p = p * r2 + c;
  return r * p;
}
double cos_near_zero(double r) {
  constexpr double kTerms[] = {1.0 / 20922789888000.0, -1.0 / 87178291200.0, 1.0 / 479001600.0,
                               -1.0 / 3628800.0,       1.0 / 40320.0,        -1.0 / 720.0,
                               1.0 / 24.0,             -0.5,                 1.0};
  const double r2 = r * r;
  double p = -1.0 / 6402373705728000.0;  // -1 / 18!
  for (double c : kTerms) p = p * r2 + c;
  return p;
}

// x - n * pi / 2 for the nearest whole n, with pi / 2 in three parts (Cody and
// Waite), exact enough for |x| below 2^20; returns n mod 4 in quadrant.
double reduce_half_pi(double x, int& quadrant) {
  constexpr double kHalfPi1 = 0x1.921fb54p+0, kHalfPi2 = 0x1.10b4611p-30, kHalfPi3 = 0x1.a62633145c07p-61;
  const double n = __builtin_nearbyint(x * (2.0 / 3.14159265358979323846));
  // n mod 4 in double: exact, and defined for any n (beyond 2^53 every n is a
  // multiple of 4, and the reduction has no meaning there anyway).
  quadrant = static_cast<int>(n - 4.0 * __builtin_floor(n * 0.25));
  return ((x - n * kHalfPi1) - n * kHalfPi2) - n * kHalfPi3;
}

// cos(x + turns * pi / 2): the reduced argument's quadrant, turned on, picks
// the near-zero series and its sign.
double cos_turned(double x, int turns) {
  int quadrant;
  const double r = reduce_half_pi(x, quadrant);
  switch ((quadrant + turns) % 4) {
    case 0:
      return cos_near_zero(r);
    case 1:
      return -sin_near_zero(r);
    case 2:
      return -cos_near_zero(r);
    default:
      return sin_near_zero(r);
  }
}

double cos_double(double x) { return cos_turned(x, 0); }
double sin_double(double x) { return cos_turned(x, 3); }  // sin x = cos(x - pi / 2) = cos(x + 3 pi / 2)

// exp2's and exp's shared form: z rounded to a grid of steps that stand for
// 1/32 octave, k steps, leaves the rest r in z's units; the result is 2^(k/32)
// from the table times the cubic 1 + r * (c2 + r * (c1 + r * c0)). shift is
// 1.5 * 2^52 times the step, so that z + shift rounds z to the grid and keeps
// k in its low bits: the low five index the table, the rest add to the exponent.
float table_times_cubic(double z, double shift, double c0, double c1, double c2) {
  double kd = z + shift;
  uint64_t k;
  std::memcpy(&k, &kd, sizeof k);
  kd -= shift;
  const double r = z - kd;
  const uint64_t scale_bits = kExp2Table[k % 32] + (k << (52 - 5));
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  const double p = c0 * r + c1;
  const double r2 = r * r;
  double y = c2 * r + 1.0;
  y = p * r2 + y;
  return static_cast<float>(y * scale);
}

}  // namespace

float exp2(float x) {
  if (x != x) return x + x;
  if (x >= 128.0f) return __builtin_inff();
  if (x <= -150.0f) return 0.0f;
  // x = k/32 + r, |r| <= 1/64: x itself, with the shift scaled to 32nds.
  return table_times_cubic(x, 0x1.8p+52 / 32, kExp2C0, kExp2C1, kExp2C2);
}

float exp(float x) {
  if (x != x) return x + x;
  if (x > 0x1.62e42ep6f) return __builtin_inff();
  if (x < -0x1.9fe368p6f) return 0.0f;
  if (x > 30.0f || x < -30.0f) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    for (const Exception& e : kExpExceptions) {
      if (bits == e.x) {
        float r;
        std::memcpy(&r, &e.result, sizeof r);
        return r;
      }
    }
  }
  // exp2's form on x / ln 2 in 32nds: z = k + r, |r| <= 1/2, then 2^(k/32) from
  // the table times a cubic in r (exp2's, its coefficients scaled to 32nds).
  constexpr double kLog2EThirtyTwos = 0x1.71547652b82fep+0 * 32;
  return table_times_cubic(kLog2EThirtyTwos * static_cast<double>(x), 0x1.8p+52, kExp2C0 / 32 / 32 / 32,
                           kExp2C1 / 32 / 32, kExp2C2 / 32);
}

// The logarithm is still the platform's: the speech's transitions were tuned
// with glibc's log2f, whose rounding (within 0.75 ulp, not the correctly
// rounded value) is part of their sound.
float power(float base, float exponent) { return exp2(exponent * ::log2f(base)); }

float sin(float x) {
  if (!(x - x == 0.0f)) return x - x;  // NaN for infinities and NaN
  return static_cast<float>(sin_double(x));
}

float cos(float x) {
  if (!(x - x == 0.0f)) return x - x;
  return static_cast<float>(cos_double(x));
}

double atan(double x) {
  // Two halvings, atan(x) = 2 atan(x / (1 + sqrt(1 + x^2))), bring |x| to at most
  // tan(pi / 8) for |x| <= 1; beyond 1, atan(x) = pi / 2 - atan(1 / x).
  const bool negative = x < 0.0;
  double v = negative ? -x : x;
  if (v != v) return x;
  const bool inverted = v > 1.0;
  if (inverted) v = 1.0 / v;
  for (int k = 0; k < 2; ++k) v = v / (1.0 + __builtin_sqrt(1.0 + v * v));
  // |v| <= tan(pi / 16) = 0.199: the series to v^27.
  const double v2 = v * v;
  double p = -1.0 / 27.0;
  for (int k = 25; k >= 1; k -= 2) p = p * v2 + ((k / 2) % 2 == 0 ? 1.0 : -1.0) / k;
  double a = 4.0 * v * p;
  if (inverted) a = 1.57079632679489661923 - a;
  return negative ? -a : a;
}

RateConstants rate_constants(int32_t sample_rate) {
  RateConstants c;
  const float r = 1.0f / static_cast<float>(sample_rate);
  c.osc_step_scale = 261.625579833984375f * 2147483648.0f * r;
  c.rate_scale = 44100.0f * r;
  const float omega = kTwoPi * 150.0f * r;
  c.sin_150hz = sin(omega);
  c.cos_150hz = cos(omega);
  c.frame_length = round_i32(128.0f * static_cast<float>(sample_rate) / 44100.0f + 0.5f);
  return c;
}

uint32_t noise_seed(NoiseSeeds& seeds) {
  if (seeds.fixed != 0) {
    seeds.state = lcg_next(seeds.state);
    return seeds.state;
  }
  // A free-running seed only has to differ from one voice to the next: the
  // clock's low bits do. It is read when a voice is set up, which the render
  // thread also does (all sound off, a reset); on Linux the monotonic clock is
  // read in user space (the vDSO), without a system call.
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace pel
