#include "dsp/fastmath.h"
#include "support/test_rate.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace pel {
namespace {

TEST(FastMath, ExponentialsHitTheirAnchorValues) {
  // octaves10(x) is 2^(10 * (x - 1)), so 0 gives 2^-10, 0.5 gives 2^-5 and 1 gives exactly 1.
  // octaves11 spans one octave more.
  EXPECT_EQ(octaves10(0.0f), 0.0009765625f);
  EXPECT_EQ(octaves10(0.5f), 0.03125f);
  EXPECT_EQ(octaves10(1.0f), 1.0f);
  EXPECT_EQ(octaves11(0.0f), 1.0f / 2048.0f);
  EXPECT_NEAR(exp2(-0.5f), 0.70710678f, 1e-7f);
  // Far out of range the result must saturate to infinity or zero, not wrap into a wrong exponent.
  EXPECT_EQ(exp2(200.0f), INFINITY);
  EXPECT_EQ(exp2(-200.0f), 0.0f);
  for (float x = -30.0f; x < 30.0f; x += 0.37f) {
    EXPECT_FLOAT_EQ(exp2(x), static_cast<float>(std::exp2(static_cast<double>(x)))) << x;
  }
  EXPECT_FLOAT_EQ(power(0.5f, 3.0f), 0.125f);
}

TEST(FastMath, SineMatchesReferenceAndIsPeriodic) {
  EXPECT_EQ(fast_sin(0.0f), 0.0f);
  // The approximation peaks slightly below 1; this pins its own value, not the true sine.
  EXPECT_NEAR(fast_sin(kHalfPi), 0.99999350f, 2e-7f);
  EXPECT_NEAR(fast_sin(-kHalfPi), -0.99999350f, 2e-7f);
  for (float x = -20.0f; x < 20.0f; x += 0.013f) {
    EXPECT_NEAR(fast_sin(x), std::sin(static_cast<double>(x)), 8e-6) << x;
    // Looser than the line above, because x + kTwoPi is itself rounded to a float before the call.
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
  // Anything outside the int32 range, and NaN, becomes INT32_MIN, even a large positive value.
  // Callers must limit the input first if they need the sign kept. -2^31 gives the same number but
  // is a true result.
  const Case cases[] = {{0.5f, 0},          {1.5f, 2},          {2.5f, 2},         {-0.5f, 0},
                        {-1.5f, -2},        {128.5f, 128},      {3e9f, INT32_MIN}, {-3e9f, INT32_MIN},
                        {2147483648.0f, INT32_MIN}, {NAN, INT32_MIN}, {-2147483648.0f, INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(round_i32(c.x), c.expected) << c.x;
}

TEST(FastMath, PhaseConversions) {
  EXPECT_EQ(unit_to_phase(0.5f), 2147483648u);
  // A full turn is 2^32, which wraps to phase 0.
  EXPECT_EQ(unit_to_phase(1.0f), 0u);
  EXPECT_EQ(unit_to_phase(127.0f / 128.0f), 4261412864u);
  // The low nine bits are dropped, so the largest phase gives 1 - 2^-23 and never rounds up to 1;
  // 511 falls to 0 for the same reason.
  EXPECT_EQ(phase_to_unit(0xffffffffu), 0.99999988f);
  EXPECT_EQ(phase_to_unit(0x80000000u), 0.5f);
  EXPECT_EQ(phase_to_unit(511u), 0.0f);
}

TEST(FastMath, RandomGenerator) {
  EXPECT_EQ(lcg_next(0), 907633515u);
  EXPECT_EQ(random_bipolar(0), -1.0f);
  // The range is half open: -1 is reached, but the top is one step of 2^-22 short of 1.
  EXPECT_EQ(random_bipolar(0xffffffffu), 1.0f - 1.0f / 4194304.0f);
  // Two fixed sequences from one seed are the same, and neither stands still.
  NoiseSeeds one{}, other{};
  noise_seeds_fix(one, 5);
  noise_seeds_fix(other, 5);
  const uint32_t a = noise_seed(one), b = noise_seed(one);
  EXPECT_EQ(a, lcg_next(5));
  // Must match even though the first generator has already drawn twice, so each keeps its own
  // state.
  EXPECT_EQ(noise_seed(other), a);
  EXPECT_EQ(noise_seed(other), b);
  EXPECT_NE(a, b);
}

TEST(FastMath, RateConstants) {
  struct Case { int32_t rate, frame; };
  // The lengths fit 128 * rate / 44100 rounded up: 48000 gives 139.3 and so 140.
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

bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

// exp2 and exp are the classic table form whose results the sounds were tuned
// with: glibc's exp2f and expf, bit for bit, over floats of every magnitude and
// sign, and at exp's two exceptions.
TEST(FastMath, ExponentialsAreTheTunedTableFormEverywhere) {
  for (uint64_t bits = 0; bits < 0x100000000ull; bits += 61) {
    float x;
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&x, &b, sizeof x);
    ASSERT_TRUE(same_float(exp2(x), std::exp2(x))) << std::hexfloat << x;
    if (b != 0x4202422fu && b != 0xc27c65d9u) {
      ASSERT_TRUE(same_float(exp(x), std::exp(x))) << std::hexfloat << x;
    }
  }
  // Where exp's form alone would round the other way: x86-64 glibc's values,
  // which aarch64's glibc does not give.
  EXPECT_EQ(exp(0x1.04845ep+5f), 0x1.f93e38p+46f);
  EXPECT_EQ(exp(-0x1.f8cbb2p+5f), 0x1.f45326p-92f);
  // Every step the patches use: octaves of parameter values and semitones.
  for (int v = -256; v <= 256; ++v) {
    for (float d : {12.0f, 16.0f, 128.0f, 6.0f}) {
      const float x = static_cast<float>(v) / d;
      ASSERT_TRUE(same_float(exp2(x), std::exp2(x))) << x;
    }
  }
}

// The bass boost's corner at 150 Hz: sine and cosine correctly rounded at every
// rate the engine accepts (the long double result, rounded once), which is
// glibc's sinf and cosf at 44.1 kHz and the usual rates; glibc's are one ulp
// off at about a hundred rates, which do not stay so here.
TEST(FastMath, CornerSineAndCosineAreCorrectlyRoundedAtEveryRate) {
  int differ_from_libm = 0;
  for (int32_t rate = 8000; rate <= 96468; ++rate) {
    const RateConstants c = rate_constants(rate);
    const float omega = kTwoPi * 150.0f * (1.0f / static_cast<float>(rate));
    const auto sin_ref = static_cast<float>(std::sin(static_cast<long double>(omega)));
    const auto cos_ref = static_cast<float>(std::cos(static_cast<long double>(omega)));
    ASSERT_EQ(c.sin_150hz, sin_ref) << rate;
    ASSERT_EQ(c.cos_150hz, cos_ref) << rate;
    differ_from_libm += (c.sin_150hz != std::sin(omega)) + (c.cos_150hz != std::cos(omega));
    if (rate == 44100 || rate == 48000 || rate == 96000 || rate == 22050 || rate == 32000) {
      EXPECT_EQ(c.sin_150hz, std::sin(omega)) << rate;
      EXPECT_EQ(c.cos_150hz, std::cos(omega)) << rate;
    }
  }
  EXPECT_LT(differ_from_libm, 200);
}

// The speech's resonators take cos over its whole range (frequencies to half the
// rate) and the distortion takes atan of its drive: each the long double (or
// for atan the double) result rounded once, but for inputs within the
// evaluation's error of a midpoint.
TEST(FastMath, SineCosineAndAtanAreCorrectlyRounded) {
  int off = 0, count = 0;
  uint32_t seed = 3;
  for (int i = 0; i < 200000; ++i) {
    seed = lcg_next(seed);
    const float u = phase_to_unit(seed);
    const float xc = (u - 0.5f) * 8.0f, xa = 0.25f + u * 64.0f;
    off += cos(xc) != static_cast<float>(std::cos(static_cast<long double>(xc)));
    off += sin(xc) != static_cast<float>(std::sin(static_cast<long double>(xc)));
    off += static_cast<float>(atan(static_cast<double>(xa))) != static_cast<float>(std::atan(static_cast<double>(xa)));
    count += 3;
  }
  EXPECT_LE(off, count / 1000000 + 2);
  // The drive's values a patch sets, exactly as the library gives them.
  for (int v = 0; v <= 128; ++v) {
    const float drive = exp2((static_cast<float>(v) - 32.0f) / 16.0f);
    EXPECT_EQ(static_cast<float>(atan(static_cast<double>(drive))), static_cast<float>(std::atan(static_cast<double>(drive)))) << v;
  }
  EXPECT_EQ(exp(0.0f), 1.0f);
  EXPECT_EQ(cos(0.0f), 1.0f);
  EXPECT_EQ(exp(-200.0f), 0.0f);
  EXPECT_EQ(exp(100.0f), INFINITY);
  EXPECT_TRUE(std::isnan(cos(INFINITY)));
}

}  // namespace
}  // namespace pel
