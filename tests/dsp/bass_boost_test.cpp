/*
 * Checks the bass boost, a low shelf filter run in place on stereo samples, against closed-form
 * values and a double-precision model. Each test calls boost_init, then boost_set_params, then
 * boost_process, directly or through a block-splitting helper, because the filter's coefficients
 * and sample history live in one BassBoost that carries over between calls. Together the tests pin
 * the coefficients, the off state, the gain at both ends of the spectrum, and independence from
 * block size.
 */
#include "dsp/bass_boost.h"
#include "support/test_rate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"

namespace pel {
namespace {

class BassBoostTest : public ::testing::Test {
 protected:

  // The generator advances before each draw, left then right, so a seed fixes the whole signal.
  static std::vector<StereoSample> noise(int n, uint32_t seed) {
    std::vector<StereoSample> out(n);
    for (auto& s : out) {
      seed = lcg_next(seed);
      s.left = random_bipolar(seed);
      seed = lcg_next(seed);
      s.right = random_bipolar(seed);
    }
    return out;
  }
  static void run(BassBoost& boost, std::vector<StereoSample>& signal, int block = 128) {
    for (size_t start = 0; start < signal.size(); start += block) {
      // The last block may be short: 300 samples in blocks of 128 run as 128, 128 and 44.
      const int n = static_cast<int>(std::min<size_t>(block, signal.size() - start));
      boost_process(boost, signal.data() + start, n);
    }
  }
};

// The same design carried out in double precision.
struct Reference { double b0, b1, b2, a1, a2; };
// With a = 2^(value/128) the gain is a squared at DC and 1 at the top, so 128 gives a = 2 and a DC
// gain of 4. Every coefficient is divided by a0, so the recursion needs no leading factor. The
// corner of 150 Hz at 44100 Hz is fixed here, so kTestRate has to describe the same rate.
Reference reference(double value) {
  const double a = std::exp2(value / 128.0);
  const double w = 2.0 * M_PI * 150.0 / 44100.0;
  const double s = std::sin(w), c = std::cos(w);
  const double k = std::sqrt(2.0 * a) * s;
  const double a0 = (a + 1) + (a - 1) * c + k;
  return {a * ((a + 1) - (a - 1) * c + k) / a0, 2 * a * ((a - 1) - (a + 1) * c) / a0,
          a * ((a + 1) - (a - 1) * c - k) / a0, -2 * ((a - 1) + (a + 1) * c) / a0,
          ((a + 1) + (a - 1) * c - k) / a0};
}

TEST_F(BassBoostTest, CoefficientsFollowTheShelfDesign) {
  BassBoost boost;
  boost_init(boost, kTestRate);
  boost_set_params(boost, 64.0f);
  EXPECT_EQ(boost.amount, 64);
  EXPECT_NEAR(boost.b0, 1.005277f, 1e-6f);
  EXPECT_NEAR(boost.b1, -1.974427f, 1e-6f);
  EXPECT_NEAR(boost.b2, 0.969787f, 1e-6f);
  EXPECT_NEAR(boost.a1, -1.974586f, 1e-6f);
  EXPECT_NEAR(boost.a2, 0.974905f, 1e-6f);

  // The model gets the unrounded value, so 37.5 shows that the coefficients follow the fraction
  // although amount is a whole number.
  for (float value : {0.6f, 1.0f, 37.5f, 64.0f, 127.0f, 128.0f}) {
    boost_set_params(boost, value);
    const Reference r = reference(value);
    // A few roundings of values near 2: a few ulps.
    EXPECT_NEAR(boost.b0, r.b0, 1e-6) << value;
    EXPECT_NEAR(boost.b1, r.b1, 1e-6) << value;
    EXPECT_NEAR(boost.b2, r.b2, 1e-6) << value;
    EXPECT_NEAR(boost.a1, r.a1, 1e-6) << value;
    EXPECT_NEAR(boost.a2, r.a2, 1e-6) << value;
  }
  EXPECT_EQ(boost.amount, 128);
}

TEST_F(BassBoostTest, OffPassesUnchangedAndKeepsState) {
  BassBoost boost;
  boost_init(boost, kTestRate);
  auto signal = noise(300, 1);
  auto input = signal;
  boost_set_params(boost, 0.0f);
  run(boost, signal);
  EXPECT_EQ(std::memcmp(signal.data(), input.data(), input.size() * sizeof(StereoSample)), 0);

  boost_set_params(boost, 80.0f);
  run(boost, signal);
  // A value that rounds to 0 switches off but leaves coefficients and states alone.
  const BassBoost before = boost;
  boost_set_params(boost, 0.4f);
  EXPECT_EQ(boost.amount, 0);
  signal = noise(300, 2);
  input = signal;
  run(boost, signal);
  EXPECT_EQ(std::memcmp(signal.data(), input.data(), input.size() * sizeof(StereoSample)), 0);
  // Only amount may differ from the copy; comparing the whole struct also covers the coefficients
  // and the history left by the run at 80.
  BassBoost expected = before;
  expected.amount = 0;
  EXPECT_EQ(std::memcmp(&boost, &expected, sizeof boost), 0);
}

TEST_F(BassBoostTest, ConstantInputSettlesAtShelfGain) {
  struct Case { float value, dc_gain; };
  const Case cases[] = {{1, 1.011f}, {64, 2.0f}, {127, 3.957f}, {128, 4.0f}};
  for (const Case& c : cases) {
    BassBoost boost;
    boost_init(boost, kTestRate);
    boost_set_params(boost, c.value);
    std::vector<StereoSample> signal(40000, StereoSample{1.0f, -0.5f});
    run(boost, signal);
    // This is the shelf's a squared, not the filter coefficient a2: 64 gives 2^1 = 2.
    const float a2 = std::exp2(2.0f * c.value / 128.0f);
    const float settled = signal.back().left;
    // The poles sit close to z = 1 (1 + a1 + a2 is about 3e-4), so the float
    // coefficients move the DC gain by up to 1e-3 relative; the recursion itself
    // lands within 1e-4 of what those coefficients give.
    const double float_dc = (double(boost.b0) + boost.b1 + boost.b2) / (1.0 + boost.a1 + boost.a2);
    EXPECT_NEAR(settled, a2, a2 * 1e-3f) << c.value;
    EXPECT_NEAR(settled, c.dc_gain, c.dc_gain * 1e-3f) << c.value;
    EXPECT_NEAR(settled, float_dc, float_dc * 1e-4) << c.value;
    EXPECT_NEAR(signal.back().right, -0.5f * settled, 1e-6f) << c.value;
  }
}

TEST_F(BassBoostTest, HighFrequenciesPassAtUnitGain) {
  for (float value : {1.0f, 64.0f, 128.0f}) {
    BassBoost boost;
    boost_init(boost, kTestRate);
    boost_set_params(boost, value);
    std::vector<StereoSample> signal(20000);
    for (size_t i = 0; i < signal.size(); ++i) {
      // Alternating signs form the highest frequency the rate can hold, where the shelf gain is
      // exactly 1 for any setting.
      const float x = (i & 1) ? -1.0f : 1.0f;
      signal[i] = {x, 0.25f * x};
    }
    run(boost, signal);
    // Rounding in the recursion is amplified by the poles near z = 1: a few 1e-5.
    EXPECT_NEAR(std::fabs(signal.back().left), 1.0f, 1e-4f) << value;
    EXPECT_NEAR(std::fabs(signal.back().right), 0.25f, 0.25e-4f) << value;
  }
}

TEST_F(BassBoostTest, DirectFormOneMatchesReferenceAcrossBlocks) {
  BassBoost whole;
  boost_init(whole, kTestRate);
  boost_set_params(whole, 100.0f);
  // Copied after the parameters are set and before any audio, so both start with equal
  // coefficients and history.
  BassBoost pieces = whole;
  auto a = noise(3000, 5);
  const auto input = a;
  auto b = a;
  boost_process(whole, a.data(), static_cast<int>(a.size()));
  run(pieces, b, 100);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(StereoSample)), 0);
  EXPECT_EQ(std::memcmp(&whole, &pieces, sizeof whole), 0);

  // The float coefficients run in double precision: sides independent, states in order.
  double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
  for (size_t i = 0; i < input.size(); ++i) {
    for (int side = 0; side < 2; ++side) {
      const double x = side ? input[i].right : input[i].left;
      const double y = whole.b0 * x + whole.b1 * x1[side] + whole.b2 * x2[side] -
                       whole.a1 * y1[side] - whole.a2 * y2[side];
      // The older slot is filled first; the other order would lose the previous sample. The model
      // feeds back its own y, not the filter's output, so drift in the float recursion would show.
      x2[side] = x1[side];
      x1[side] = x;
      y2[side] = y1[side];
      y1[side] = y;
      ASSERT_NEAR(side ? a[i].right : a[i].left, y, 1e-4) << i << " " << side;
    }
  }
}

}  // namespace
}  // namespace pel
