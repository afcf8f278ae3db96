/*
 * Checks the distortion mode by mode: how four control values become derived fields, and what the
 * mono and stereo process calls then write. A test builds its Distortion through init and set,
 * then compares fields or samples with worked numbers, with runs of one sample at a time, or with
 * separate Filter objects. The shaping modes must give the same result whatever came before, while
 * the reducer and filters carry state from call to call. Their expected values therefore depend on
 * the number and order of samples processed since init.
 */
#include "dsp/distortion.h"
#include "support/test_rate.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"

namespace pel {
namespace {

class DistortionTest : public ::testing::Test {
 protected:

  // Zero-filled and initialised as the engine does, then set up once.
  static Distortion make(float mode, float drive, float amount, float shape) {
    Distortion dist{};
    dist_init(dist, kTestRate);
    set(dist, mode, drive, amount, shape);
    return dist;
  }
  // The array order is the parameter order dist_set reads. Calling this again on a live Distortion
  // changes settings only; the reducer tests count on the held value and phase surviving it.
  static void set(Distortion& dist, float mode, float drive, float amount, float shape) {
    const float values[4] = {mode, drive, amount, shape};
    dist_set(dist, values);
  }
  static float one(Distortion& dist, float x) {
    // Starts at a value no test expects, so a process call that writes nothing cannot pass by
    // luck. Each call also advances any running state by one sample.
    float y = -99.0f;
    dist_process(dist, &x, &y, 1);
    return y;
  }
};

TEST_F(DistortionTest, DriveDoublesEverySixteenSteps) {
  struct Case { float value, drive; };
  // The cases follow drive = 2^((value - 32) / 16): 0 gives 2^-2 = 0.25, 32 gives 1, 128 gives 2^6
  // = 64. Just below the top, 127 gives 2^5.9375, about 61.29.
  const Case cases[] = {{0.0f, 0.25f}, {32.0f, 1.0f}, {96.0f, 16.0f}, {128.0f, 64.0f}};
  for (const Case& c : cases) EXPECT_EQ(make(0.0f, c.value, 0.0f, 0.0f).drive, c.drive) << c.value;
  EXPECT_NEAR(make(0.0f, 127.0f, 0.0f, 0.0f).drive, 61.29f, 0.005f);
}

TEST_F(DistortionTest, OverdriveShapesWithArctangent) {
  // atan(1) is the divisor at drive value 32, where the drive is 1, so an unbiased input of 1
  // comes out as exactly the amount.
  const double unit = std::atan(1.0);
  struct Case { float drive, amount, shape, x; double expected; };
  // Expected values follow atan((x + bias) * drive) / atan(drive) * amount / 128, with bias =
  // (shape - 64) / 64. For drive 96, amount 128, x 0.125: the drive is 16, so the result is
  // atan(2) / atan(16). Shape 0 gives bias -1, so even a zero input lands at -1.
  const Case cases[] = {
      {32.0f, 128.0f, 64.0f, 1.0f, 1.0},
      {32.0f, 128.0f, 64.0f, 3.0f, std::atan(3.0) / unit},  // 1.5903
      {32.0f, 128.0f, 64.0f, -3.0f, -std::atan(3.0) / unit},
      {32.0f, 64.0f, 64.0f, 1.0f, 0.5},
      {96.0f, 64.0f, 64.0f, 1.0f, 0.5},  // the output gain undoes the drive at an input of 1
      {96.0f, 128.0f, 64.0f, 0.125f, std::atan(2.0) / std::atan(16.0)},
      {32.0f, 128.0f, 96.0f, 0.5f, 1.0},  // bias +0.5 before the drive
      {32.0f, 128.0f, 32.0f, 0.5f, 0.0},  // bias -0.5
      {96.0f, 128.0f, 0.0f, 0.0f, -std::atan(16.0) / std::atan(16.0)},
  };
  for (const Case& c : cases) {
    Distortion dist = make(1.0f, c.drive, c.amount, c.shape);
    // The reference is std::atan in double; the tolerance leaves room for an approximate
    // arctangent divided by the drive's own arctangent.
    EXPECT_NEAR(one(dist, c.x), c.expected, 3e-5) << c.drive << " " << c.shape << " " << c.x;
  }
  // post_gain folds the amount and the division by atan(drive) into one factor: 1 / 0.7854 =
  // 1.2732 at drive 1 and full amount.
  EXPECT_NEAR(make(1.0f, 32.0f, 128.0f, 64.0f).post_gain, 1.0 / unit, 1e-6);
}

TEST_F(DistortionTest, ClipperLimitsAtOne) {
  struct Case { float drive, amount, shape, x, expected; };
  // The rule is (x + bias) * drive, limited to -1..1, then scaled by amount / 128. With shape 96
  // the bias is 0.5, so 0.75 becomes 1.25, is limited to 1 and leaves as 0.5. The amount comes
  // after the limit, so it sets the ceiling.
  const Case cases[] = {
      {32.0f, 64.0f, 64.0f, 0.3f, 0.15f},  {32.0f, 64.0f, 64.0f, 2.0f, 0.5f},
      {32.0f, 64.0f, 64.0f, -5.0f, -0.5f}, {32.0f, 64.0f, 96.0f, 0.75f, 0.5f},
      {32.0f, 64.0f, 96.0f, 0.25f, 0.375f}, {32.0f, 64.0f, 96.0f, -1.0f, -0.25f},
      {32.0f, 64.0f, 0.0f, 0.5f, -0.25f},  {32.0f, 64.0f, 0.0f, 1.5f, 0.25f},
      {96.0f, 128.0f, 64.0f, 0.05f, 0.8f}, {96.0f, 128.0f, 64.0f, -0.1f, -1.0f},
      {96.0f, 128.0f, 96.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Distortion dist = make(2.0f, c.drive, c.amount, c.shape);
    EXPECT_FLOAT_EQ(one(dist, c.x), c.expected) << c.drive << " " << c.shape << " " << c.x;
  }
}

// A run goes four values at a time with a one-at-a-time tail; both must give the
// one-sample rule bit for bit, a NaN passing the limits and infinities clipped.
TEST_F(DistortionTest, ClipperRunsEqualTheOneSampleRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Eleven values make two groups of four and a tail of three, with a NaN in the first group and
  // another in the tail, so both paths meet one.
  const float input[] = {nan, inf, -inf, 1.0f, -1.0f, -0.0f, 0.0f, 0.49f, 3.0f, nan, -2.5f};
  constexpr int kCount = sizeof input / sizeof input[0];
  // These shapes give biases of 0, +0.5 and -1.
  for (const float shape : {64.0f, 96.0f, 0.0f}) {
    Distortion dist = make(2.0f, 40.0f, 100.0f, shape);
    float mono[kCount];
    dist_process(dist, input, mono, kCount);
    // Rounded up to six pairs, because eleven floats would overrun five. Only the five full pairs
    // are processed below.
    StereoSample stereo[(kCount + 1) / 2] = {};
    std::memcpy(stereo, input, sizeof input);
    dist_process_stereo(dist, stereo, stereo, kCount / 2);
    for (int i = 0; i < kCount; ++i) {
      // Compared as bits because a NaN never equals itself and -0 equals +0 as floats, so a float
      // comparison would fail on the first and miss a difference in the second.
      const uint32_t expected = std::bit_cast<uint32_t>(one(dist, input[i]));
      EXPECT_EQ(std::bit_cast<uint32_t>(mono[i]), expected) << shape << " " << i;
      // Five pairs cover ten values; the eleventh was copied in but not processed, so it is left
      // out here.
      if (i < kCount / 2 * 2) {
        const float y = (&stereo[0].left)[i];
        EXPECT_EQ(std::bit_cast<uint32_t>(y), expected) << shape << " " << i;
      }
    }
  }
}

TEST_F(DistortionTest, CrusherSetUp) {
  struct Case { float amount, shape; int32_t step, pattern; };
  // The step is 256 * amount + 1 and the pattern 512 * shape: amount 12 gives 3073, shape 84 gives
  // 43008. The added 1 keeps the step from being zero at amount 0, where it is also a divisor.
  const Case cases[] = {{0.0f, 0.0f, 1, 0},          {12.0f, 84.0f, 3073, 43008},
                        {1.0f, 64.0f, 257, 32768},   {127.0f, 127.0f, 32513, 65024},
                        {128.0f, 128.0f, 32769, 65536}};
  for (const Case& c : cases) {
    const Distortion dist = make(3.0f, 32.0f, c.amount, c.shape);
    EXPECT_EQ(dist.crush_step, c.step) << c.amount;
    EXPECT_EQ(dist.crush_xor, c.pattern) << c.shape;
    EXPECT_FLOAT_EQ(dist.crush_scale, 32768.0f / (256.0f * c.amount + 1.0f)) << c.amount;
  }
}

TEST_F(DistortionTest, CrusherQuantisesAndFlipsBits) {
  constexpr float kUnit = 1.0f / 32768.0f;
  struct Case { float drive, amount, shape, x, expected; };
  // The driven input is rounded to a multiple of the step in 1/32768 units, limited to 32767, and
  // its magnitude is XORed with the pattern before the sign returns. For x 0.5 and shape 84: 16384
  // ^ 43008 = 59392. The limit comes before the XOR, so flipped bits can push the output past 1,
  // up to 2.5 in the last two cases.
  const Case cases[] = {
      {32.0f, 0.0f, 0.0f, 0.3f, 9830.0f * kUnit},  // 0.29998779
      {32.0f, 0.0f, 0.0f, 1.5f, 32767.0f * kUnit},
      {32.0f, 0.0f, 0.0f, -1.5f, -32767.0f * kUnit},
      {32.0f, 0.0f, 0.0f, 2.5f * kUnit, 2.0f * kUnit},  // ties to even
      {32.0f, 0.0f, 0.0f, 3.5f * kUnit, 4.0f * kUnit},
      {96.0f, 0.0f, 0.0f, 0.5f, 32767.0f * kUnit},
      {32.0f, 12.0f, 0.0f, 0.5f, 5.0f * 3073.0f * kUnit},   // 5.33 steps of 3073
      {32.0f, 12.0f, 0.0f, -0.2f, -2.0f * 3073.0f * kUnit},
      {32.0f, 12.0f, 0.0f, 0.9f, 10.0f * 3073.0f * kUnit},  // 9.6 steps
      {32.0f, 12.0f, 0.0f, 1.0f, 32767.0f * kUnit},        // 10.7 steps round to 11: limited
      {32.0f, 0.0f, 64.0f, 0.001f, 32801.0f * kUnit},      // 33 with bit 15 set
      {32.0f, 0.0f, 64.0f, -0.001f, -32801.0f * kUnit},
      {32.0f, 0.0f, 84.0f, 0.5f, 59392.0f * kUnit},        // 0x4000 ^ 0xa800
      {32.0f, 0.0f, 128.0f, 0.5f, 2.5f},
      {32.0f, 0.0f, 128.0f, -0.5f, -2.5f},
  };
  for (const Case& c : cases) {
    Distortion dist = make(3.0f, c.drive, c.amount, c.shape);
    // Exact equality is fair here: each expected value is a small integer times 2^-15, which a
    // float holds without rounding.
    EXPECT_EQ(one(dist, c.x), c.expected) << c.amount << " " << c.shape << " " << c.x;
  }
}

TEST_F(DistortionTest, StereoShapersTreatBothChannelsAsTheMonoRule) {
  constexpr int kCount = 96;
  std::vector<StereoSample> input(kCount);
  for (int i = 0; i < kCount; ++i) {
    // The sides differ in level, rate and phase, so swapped or mixed channels would show up.
    input[i].left = 1.7f * std::sin(0.11f * static_cast<float>(i));
    input[i].right = -0.9f * std::sin(0.037f * static_cast<float>(i) + 1.0f);
  }
  for (const float mode : {1.0f, 2.0f, 3.0f}) {
    Distortion dist = make(mode, 60.0f, 40.0f, 80.0f);
    std::vector<StereoSample> out = input;
    dist_process_stereo(dist, out.data(), out.data(), kCount);
    for (int i = 0; i < kCount; ++i) {
      // One Distortion serves both sides and follows the block run, which works only if these
      // three modes keep nothing from one sample to the next.
      EXPECT_EQ(out[i].left, one(dist, input[i].left)) << mode << " " << i;
      EXPECT_EQ(out[i].right, one(dist, input[i].right)) << mode << " " << i;
    }
  }
}

TEST_F(DistortionTest, ReducerHoldStep) {
  // The step is 2^(22 + 10 * amount / 128) on a 32-bit phase. Amount 0 wraps every 1024 samples
  // and 64 every 32. Amount 128 would need 2^32, which wraps to 0, so the phase stands still.
  EXPECT_EQ(make(4.0f, 0.0f, 0.0f, 0.0f).hold_step, 1u << 22);
  EXPECT_EQ(make(4.0f, 0.0f, 64.0f, 0.0f).hold_step, 1u << 27);
  EXPECT_EQ(make(4.0f, 0.0f, 128.0f, 0.0f).hold_step, 0u);
}

TEST_F(DistortionTest, ReducerTakesASampleWhenItsPhaseWraps) {
  constexpr int kCount = 4096;
  std::vector<float> ramp(kCount);
  // Starts at 1 so that a taken sample can be told from the initial held value of 0.
  for (int i = 0; i < kCount; ++i) ramp[i] = static_cast<float>(i + 1);
  struct Case { float amount; int period; };
  for (const Case c : {Case{0.0f, 1024}, Case{64.0f, 32}}) {
    Distortion dist = make(4.0f, 0.0f, c.amount, 0.0f);
    std::vector<float> out(kCount);
    // Blocks of 128 are shorter than the 1024-sample period, so the phase and held value must
    // carry over between calls.
    for (int at = 0; at < kCount; at += 128) dist_process(dist, &ramp[at], &out[at], 128);
    float held = 0.0f;
    for (int i = 0; i < kCount; ++i) {
      // The phase advances before the wrap is tested, so the first sample taken is the last of the
      // period: index 1023 or 31, not index 0. Until then the output is 0.
      if ((i + 1) % c.period == 0) held = ramp[i];
      ASSERT_EQ(out[i], held) << c.amount << " " << i;
    }
  }

  // Amount 127 takes about 95 of every 100 samples.
  Distortion dist = make(4.0f, 0.0f, 127.0f, 0.0f);
  int taken = 0;
  float previous = 0.0f;
  for (int i = 0; i < 100000; ++i) {
    const float y = one(dist, static_cast<float>(i + 1));
    // No two inputs are equal, so a change in the output marks exactly one sample taken.
    taken += y != previous;
    previous = y;
  }
  // The step is 2^(-10/128) of a full cycle, or 0.947288, which is also the share of samples on
  // which the phase wraps.
  EXPECT_NEAR(taken / 100000.0, 0.947288, 1e-3);
}

TEST_F(DistortionTest, ReducerAtTopAmountHoldsForEver) {
  const std::vector<float> input(1000, 0.75f);
  // Filled with -1 so that the zeros checked below must have been written by the call.
  std::vector<float> out(1000, -1.0f);
  Distortion dist = make(4.0f, 0.0f, 128.0f, 0.0f);
  dist_process(dist, input.data(), out.data(), 1000);
  for (const float y : out) ASSERT_EQ(y, 0.0f);

  // A value taken earlier stays, through a change of amount and a change of mode.
  set(dist, 4.0f, 0.0f, 64.0f, 0.0f);
  std::vector<float> ramp(32);
  for (int i = 0; i < 32; ++i) ramp[i] = static_cast<float>(i + 1);
  // The phase has not moved during the 1000 samples at step 0, so 32 samples at period 32 wrap
  // exactly once, on the last one.
  dist_process(dist, ramp.data(), out.data(), 32);
  EXPECT_EQ(out[31], 32.0f);
  set(dist, 1.0f, 0.0f, 64.0f, 0.0f);
  set(dist, 4.0f, 0.0f, 128.0f, 0.0f);
  dist_process(dist, input.data(), out.data(), 1000);
  for (const float y : out) ASSERT_EQ(y, 32.0f);
}

TEST_F(DistortionTest, StereoReducerSharesOnePhase) {
  constexpr int kCount = 256;
  std::vector<StereoSample> buffer(kCount);
  for (int i = 0; i < kCount; ++i) buffer[i] = {static_cast<float>(i + 1), -static_cast<float>(i + 1)};
  const std::vector<StereoSample> input = buffer;
  Distortion dist = make(4.0f, 0.0f, 64.0f, 0.0f);
  // Two calls on one buffer in place: the phase must run on across the boundary, and input keeps
  // the untouched copy to compare with.
  dist_process_stereo(dist, buffer.data(), buffer.data(), 128);
  dist_process_stereo(dist, buffer.data() + 128, buffer.data() + 128, 128);
  float held = 0.0f;
  for (int i = 0; i < kCount; ++i) {
    if ((i + 1) % 32 == 0) held = input[i].left;  // one step per pair, not per value
    ASSERT_EQ(buffer[i].left, held) << i;
    // Before the first take this compares against -0, which equals 0.
    ASSERT_EQ(buffer[i].right, -held) << i;
  }
  // The phase wraps on pair 256, the last one, so its values are what remain in the state.
  EXPECT_EQ(dist.held_left, 256.0f);
  EXPECT_EQ(dist.held_right, -256.0f);
}

TEST_F(DistortionTest, FilterModesRunTheFilterMonoAndPerSide) {
  constexpr int kCount = 128;
  std::vector<float> left(kCount), right(kCount);
  std::vector<StereoSample> stereo(kCount);
  for (int i = 0; i < kCount; ++i) {
    left[i] = std::sin(0.2f * static_cast<float>(i)) + (i % 16 == 0 ? 1.0f : 0.0f);
    right[i] = std::sin(0.031f * static_cast<float>(i)) - 0.5f;
    stereo[i] = {left[i], right[i]};
  }
  for (int mode = kDistLowPass; mode <= kDistPeak; ++mode) {
    // The filter's mode is the distortion mode minus 4, with amount and shape as its other two
    // values. Drive is 50 below but is not passed here, so these modes must ignore it.
    const float filter_values[3] = {static_cast<float>(mode - 4), 100.0f, 90.0f};
    // One reference per side, since a filter remembers earlier samples and sharing one would mix
    // the channels.
    Filter reference_left{}, reference_right{};
    flt_init(reference_left, kTestRate);
    flt_init(reference_right, kTestRate);
    flt_set(reference_left, filter_values);
    flt_set(reference_right, filter_values);
    std::vector<float> expected_left(kCount), expected_right(kCount);
    flt_process(reference_left, left.data(), expected_left.data(), kCount);
    flt_process(reference_right, right.data(), expected_right.data(), kCount);

    Distortion mono = make(static_cast<float>(mode), 50.0f, 100.0f, 90.0f);
    std::vector<float> out(kCount);
    dist_process(mono, left.data(), out.data(), kCount);
    EXPECT_EQ(out, expected_left) << mode;

    // Built afresh so that filter memory from the mono run cannot carry into the stereo one.
    Distortion channel = make(static_cast<float>(mode), 50.0f, 100.0f, 90.0f);
    std::vector<StereoSample> buffer = stereo;
    dist_process_stereo(channel, buffer.data(), buffer.data(), kCount);
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(buffer[i].left, expected_left[i]) << mode << " " << i;
      ASSERT_EQ(buffer[i].right, expected_right[i]) << mode << " " << i;
    }
    // Each side's filter walks interleaved pairs, so it steps two floats at a time to skip the
    // other channel.
    EXPECT_EQ(channel.filter_left.stride, 2);
    EXPECT_EQ(channel.filter_right.stride, 2);
  }
}

TEST_F(DistortionTest, UnknownModesActAsOff) {
  constexpr int kCount = 16;
  std::array<float, kCount> input;
  std::array<StereoSample, kCount> stereo;
  for (int i = 0; i < kCount; ++i) {
    input[i] = 3.0f * static_cast<float>(i) - 20.0f;
    stereo[i] = {input[i], -2.0f * input[i]};
  }
  // The mode is rounded first, halves to even: -0.4 becomes 0, while 9.5 becomes 10, just past the
  // last filter mode.
  for (const float mode : {0.0f, -0.4f, 9.5f, 10.0f, 12.0f, 13.0f, 127.0f, 128.0f, -1.0f}) {
    // Set up a crusher first: an unknown mode must leave its settings and the filters alone.
    Distortion dist = make(3.0f, 96.0f, 12.0f, 84.0f);
    set(dist, mode, 96.0f, 100.0f, 100.0f);
    EXPECT_EQ(dist.crush_step, 3073) << mode;
    EXPECT_EQ(dist.crush_xor, 43008) << mode;
    EXPECT_EQ(dist.filter_left.mode, 0) << mode;
    EXPECT_EQ(dist.filter_right.mode, 0) << mode;
    // Still zero from the zero fill, as the reducer mode was never set.
    EXPECT_EQ(dist.hold_step, 0u) << mode;

    std::array<float, kCount> out{};
    dist_process(dist, input.data(), out.data(), kCount);
    EXPECT_EQ(out, input) << mode;
    std::array<float, kCount> in_place = input;
    // With the same buffer as source and target, the pass-through must leave it unchanged.
    dist_process(dist, in_place.data(), in_place.data(), kCount);
    EXPECT_EQ(in_place, input) << mode;

    std::array<StereoSample, kCount> stereo_out{};
    dist_process_stereo(dist, stereo.data(), stereo_out.data(), kCount);
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(stereo_out[i].left, stereo[i].left) << mode;
      EXPECT_EQ(stereo_out[i].right, stereo[i].right) << mode;
    }
  }
  // Halves round to even: 8.5 is still the notch filter.
  EXPECT_EQ(make(8.5f, 0.0f, 0.0f, 0.0f).mode, 8);
}

TEST_F(DistortionTest, InitClearsReducerAndFilters) {
  Distortion dist{};
  // Nonzero starting values, so the zeros checked below can only come from dist_init.
  dist.hold_phase = 123;
  dist.held_left = 1.0f;
  dist.held_right = 2.0f;
  dist.filter_left = {1, 0.5f, 0.5f, 3.0f, 4.0f, 2};
  dist.filter_right = dist.filter_left;
  dist_init(dist, kTestRate);
  EXPECT_EQ(dist.hold_phase, 0u);
  EXPECT_EQ(dist.held_left, 0.0f);
  EXPECT_EQ(dist.held_right, 0.0f);
  for (const Filter* f : {&dist.filter_left, &dist.filter_right}) {
    EXPECT_EQ(f->low, 0.0f);
    EXPECT_EQ(f->band, 0.0f);
    // Init puts the stride back to the mono spacing of one float, whatever a stereo run left
    // there.
    EXPECT_EQ(f->stride, 1);
  }
}

}  // namespace
}  // namespace pel
