#include "dsp/fastmath.h"
#include "support/test_rate.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace pel {
namespace {

TEST(FastMath, ExponentialsHitTheirAnchorValues) {
  EXPECT_EQ(octaves10(0.0f), 0.0009765625f);
  EXPECT_EQ(octaves10(0.5f), 0.03125f);
  EXPECT_EQ(octaves10(1.0f), 1.0f);
  EXPECT_EQ(octaves11(0.0f), 1.0f / 2048.0f);
  EXPECT_NEAR(exp2(-0.5f), 0.70710678f, 1e-7f);
  EXPECT_EQ(exp2(200.0f), INFINITY);
  EXPECT_EQ(exp2(-200.0f), 0.0f);
  for (float x = -30.0f; x < 30.0f; x += 0.37f) {
    EXPECT_FLOAT_EQ(exp2(x), static_cast<float>(std::exp2(static_cast<double>(x)))) << x;
  }
  EXPECT_FLOAT_EQ(power(0.5f, 3.0f), 0.125f);
}

TEST(FastMath, SineMatchesReferenceAndIsPeriodic) {
  EXPECT_EQ(fast_sin(0.0f), 0.0f);
  EXPECT_NEAR(fast_sin(kHalfPi), 0.99999350f, 2e-7f);
  EXPECT_NEAR(fast_sin(-kHalfPi), -0.99999350f, 2e-7f);
  for (float x = -20.0f; x < 20.0f; x += 0.013f) {
    EXPECT_NEAR(fast_sin(x), std::sin(static_cast<double>(x)), 8e-6) << x;
    EXPECT_NEAR(fast_sin(x + kTwoPi), fast_sin(x), 2e-5f) << x;
  }
  // The exact-subtraction shortcut must give what the remainder gives.
  for (float x = kTwoPi; x < 2.0f * kTwoPi; x += 0.001f) {
    const float viaFmod = std::fmod(x, kTwoPi);
    EXPECT_EQ(fast_sin(x), fast_sin(viaFmod)) << x;
  }
}

TEST(FastMath, ArctangentValues) {
  struct Case { float x, expected; };
  const Case cases[] = {{0.0f, 0.0f}, {1.0f, 0.78539458f}, {0.5f, 0.46364949f},
                        {10.0f, 1.47112722f}, {-10.0f, -1.47112722f}};
  for (const Case& c : cases) EXPECT_NEAR(fast_atan(c.x), c.expected, 2e-7f) << c.x;
  for (float x = -50.0f; x < 50.0f; x += 0.071f) {
    EXPECT_NEAR(fast_atan(x), std::atan(static_cast<double>(x)), 1.6e-5) << x;
  }
  // Both zeros are zero, not the far form's pi/2: -0 must not read as large.
  for (const float zero : {0.0f, -0.0f}) {
    EXPECT_EQ(fast_atan(zero), 0.0f);
    EXPECT_FALSE(std::signbit(fast_atan(zero)));
    alignas(16) float out[4];
    lanes4::storeu(out, fast_atan4(lanes4::set1(zero)));
    EXPECT_EQ(out[0], 0.0f);
  }
  // Tiny values of either sign stay on the near form: atan(x) = x there.
  EXPECT_EQ(fast_atan(-1e-30f), -1e-30f);
  EXPECT_EQ(fast_atan(1e-30f), 1e-30f);
}

// The four-lane form is the one-value form bit for bit, across both forms' range,
// the boundary at 1, zeros, infinities, NaN and subnormals.
TEST(FastMath, ArctangentLanesEqualOneValue) {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f),
                           1e-40f, -1e-40f, 3e38f, -3e38f, INFINITY, -INFINITY, NAN, -NAN};
  for (float x = -70.0f; x < 70.0f; x += 0.0173f) xs.push_back(x);
  for (int e = -30; e <= 30; ++e) xs.push_back(std::ldexp(1.37f, e));
  while (xs.size() % 4 != 0) xs.push_back(0.25f);
  for (size_t i = 0; i < xs.size(); i += 4) {
    alignas(16) float out[4];
    lanes4::storeu(out, fast_atan4(lanes4::loadu(&xs[i])));
    for (int k = 0; k < 4; ++k) {
      const float one = fast_atan(xs[i + k]);
      EXPECT_EQ(std::memcmp(&out[k], &one, sizeof one), 0) << xs[i + k] << ": " << out[k] << " vs " << one;
    }
  }
}

TEST(FastMath, RoundingTiesToEvenAndSaturatesLow) {
  struct Case { float x; int32_t expected; };
  const Case cases[] = {{0.5f, 0},          {1.5f, 2},          {2.5f, 2},         {-0.5f, 0},
                        {-1.5f, -2},        {128.5f, 128},      {3e9f, INT32_MIN}, {-3e9f, INT32_MIN},
                        {2147483648.0f, INT32_MIN}, {NAN, INT32_MIN}, {-2147483648.0f, INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(round_i32(c.x), c.expected) << c.x;
}

TEST(FastMath, PhaseConversions) {
  EXPECT_EQ(unit_to_phase(0.5f), 2147483648u);
  EXPECT_EQ(unit_to_phase(1.0f), 0u);
  EXPECT_EQ(unit_to_phase(127.0f / 128.0f), 4261412864u);
  EXPECT_EQ(phase_to_unit(0xffffffffu), 0.99999988f);
  EXPECT_EQ(phase_to_unit(0x80000000u), 0.5f);
  EXPECT_EQ(phase_to_unit(511u), 0.0f);
}

TEST(FastMath, RandomGenerator) {
  EXPECT_EQ(lcg_next(0), 907633515u);
  EXPECT_EQ(random_bipolar(0), -1.0f);
  EXPECT_EQ(random_bipolar(0xffffffffu), 1.0f - 1.0f / 4194304.0f);
  // Two fixed sequences from one seed are the same, and neither stands still.
  NoiseSeeds one{}, other{};
  noise_seeds_fix(one, 5);
  noise_seeds_fix(other, 5);
  const uint32_t a = noise_seed(one), b = noise_seed(one);
  EXPECT_EQ(a, lcg_next(5));
  EXPECT_EQ(noise_seed(other), a);
  EXPECT_EQ(noise_seed(other), b);
  EXPECT_NE(a, b);
}

TEST(FastMath, RateConstants) {
  struct Case { int32_t rate, frame; };
  const Case cases[] = {{44100, 128}, {48000, 140}, {22050, 64}, {96000, 279}};
  for (const Case& c : cases) {
    EXPECT_EQ(rate_constants(c.rate).frame_length, c.frame) << c.rate;
  }
  const RateConstants r = rate_constants(44100);
  EXPECT_EQ(r.osc_step_scale, 12740060.0f);
  EXPECT_EQ(r.rate_scale, 1.0f);
  EXPECT_NEAR(r.sin_150hz, std::sin(2.0 * M_PI * 150.0 / 44100.0), 1e-7);
  EXPECT_NEAR(r.cos_150hz, std::cos(2.0 * M_PI * 150.0 / 44100.0), 1e-7);
}

}  // namespace
}  // namespace pel
