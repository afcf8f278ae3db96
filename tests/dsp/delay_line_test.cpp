#include "dsp/delay_line.h"
#include "support/test_rate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"

namespace pel {
namespace {

using Params = std::array<float, 7>;  // mix, feedback, left, right, rate, depth, phase

// A line with its own rings, set up as the engine does: rings and mask, then dl_init.
struct TestLine {
  std::vector<float> left, right;
  DelayLine line{};

  explicit TestLine(int ring) : left(ring, 1.0f), right(ring, 1.0f) {
    line.buffer_left = left.data();
    line.buffer_right = right.data();
    line.mask = ring - 1;
    dl_init(line, kTestRate);
  }
  void set(const Params& p) { dl_set(line, p.data()); }

  // Runs the chorus over in-place stereo input in engine frames of 128.
  void chorus(std::vector<StereoSample>& io) {
    for (size_t i = 0; i < io.size(); i += 128) {
      chorus_process(line, io.data() + i, static_cast<int>(std::min<size_t>(128, io.size() - i)));
    }
  }
  // Runs the delay over a mono bus, adding into a zeroed mix; returns the mix.
  std::vector<StereoSample> delay(const std::vector<float>& bus) {
    std::vector<StereoSample> mix(bus.size(), StereoSample{0.0f, 0.0f});
    for (size_t i = 0; i < bus.size(); i += 128) {
      delay_process(line, bus.data() + i, mix.data() + i,
                    static_cast<int>(std::min<size_t>(128, bus.size() - i)));
    }
    return mix;
  }
};

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(DelayLine, InitClearsRingsAndPositionOnly) {
  TestLine t(kChorusRing);
  t.line.base_left = 5;
  t.line.write_pos = 9;
  t.line.lfo_phase = 77;
  t.left[3] = t.right[2047] = 0.5f;
  dl_init(t.line, kTestRate);
  EXPECT_EQ(t.line.write_pos, 0);
  EXPECT_EQ(t.line.lfo_phase, 0u);
  EXPECT_EQ(t.line.base_left, 5);
  for (int i = 0; i < kChorusRing; ++i) {
    ASSERT_EQ(t.left[i], 0.0f) << i;
    ASSERT_EQ(t.right[i], 0.0f) << i;
  }
}

TEST(DelayLine, SetConvertsTheSevenParameters) {
  struct Case {
    int ring;
    Params p;
    float wet, dry, feedback;
    int32_t base_left, base_right;
    uint32_t lfo_step;
    int32_t depth;
    uint32_t right_phase;
  };
  // lfo_step = round(1973915.5 * 2^(10 * (rate/128 - 1))): 1927.65 at 0,
  // 61684.86 at 64, 1869866.4 at 127 and the tie 1973915.5 at 128.
  const Case cases[] = {
      {kChorusRing, {64, 64, 0, 0, 0, 0, 64}, 0.0f, 1.0f, 0.0f, 0, 0, 1928u, 0, 0u},
      {kChorusRing, {0, 0, 128, 1, 64, 64, 0}, -1.0f, 0.0f, -1.0f, 1024, 8, 61685u, 512, 0x80000000u},
      // Base delays 0.5 and 1.5 samples round to even; depth 99.90 rounds to 100.
      {kChorusRing, {96, 32, 0.0625f, 0.1875f, 127, 12.5f, 32}, 0.5f, 0.5f, -0.5f, 0, 2, 1869866u, 100,
       0xC0000000u},
      {kDelayRing, {127, 96, 128, 57, 128, 128, 128}, 0.984375f, 0.015625f, 0.5f, 31744, 14136,
       1973916u, 1023, 0x80000000u},
      {kDelayRing, {128, 127, 1, 0, 0, 1, 96}, 1.0f, 0.0f, 0.984375f, 248, 0, 1928u, 8, 0x40000000u},
  };
  for (const Case& c : cases) {
    TestLine t(c.ring);
    t.line.write_pos = 17;
    t.line.lfo_phase = 123456u;
    t.left[40] = 0.25f;
    t.set(c.p);
    SCOPED_TRACE(testing::Message() << "ring " << c.ring << " mix " << c.p[0]);
    EXPECT_EQ(t.line.wet, c.wet);
    EXPECT_EQ(t.line.dry, c.dry);
    EXPECT_EQ(t.line.feedback, c.feedback);
    EXPECT_EQ(t.line.base_left, c.base_left);
    EXPECT_EQ(t.line.base_right, c.base_right);
    EXPECT_EQ(t.line.lfo_step, c.lfo_step);
    EXPECT_EQ(t.line.mod_depth, c.depth);
    EXPECT_EQ(t.line.right_phase, c.right_phase);
    EXPECT_EQ(t.line.write_pos, 17);
    EXPECT_EQ(t.line.lfo_phase, 123456u);
    EXPECT_EQ(t.left[40], 0.25f);
  }
  // The step follows the sample rate, so the LFO frequency does not.
  TestLine t(kChorusRing);
  dl_init(t.line, rate_constants(88200));
  t.set({64, 64, 0, 0, 128, 0, 64});
  EXPECT_EQ(t.line.lfo_step, 986958u);  // 1973915.5 / 2 = 986957.75
}

TEST(DelayLine, MixCentreFreezesTheLine) {
  for (int ring : {kChorusRing, kDelayRing}) {
    TestLine t(ring);
    for (int i = 0; i < ring; ++i) {
      t.left[i] = static_cast<float>(i % 13) * 0.125f;
      t.right[i] = static_cast<float>(i % 7) * -0.25f;
    }
    const std::vector<float> left_before = t.left, right_before = t.right;
    t.line.write_pos = 100;
    t.line.lfo_phase = 12345u;
    t.set({64, 100, 3, 4, 100, 50, 10});
    ASSERT_EQ(bits_of(t.line.wet), 0u);

    std::vector<StereoSample> io(128), expected(128);
    for (int i = 0; i < 128; ++i) io[i] = expected[i] = {0.01f * static_cast<float>(i), -0.5f};
    const std::vector<float> bus(128, 0.75f);
    if (ring == kChorusRing) {
      chorus_process(t.line, io.data(), 128);
    } else {
      delay_process(t.line, bus.data(), io.data(), 128);
    }
    SCOPED_TRACE(ring);
    EXPECT_EQ(std::memcmp(io.data(), expected.data(), sizeof(StereoSample) * 128), 0);
    EXPECT_EQ(t.left, left_before);
    EXPECT_EQ(t.right, right_before);
    EXPECT_EQ(t.line.write_pos, 100);
    EXPECT_EQ(t.line.lfo_phase, 12345u);
  }
}

// Depth 0, so the taps sit on whole samples; an impulse at sample 0 comes out
// where the left tap (base - 1 samples old) and the right tap (base samples old)
// read it. A total delay of 0 reads a slot not yet written for this sample.
TEST(DelayLine, UnmodulatedTapsReadTheirAges) {
  struct Case {
    int ring;
    float time_left, time_right;
    int left_at, right_at;
  };
  const Case cases[] = {
      {kChorusRing, 0, 0, 2047, 2048},  // one ring length minus one, one ring length
      {kChorusRing, 0.125f, 0, 2048, 2048},  // total delay 1: the left tap reads slot w
      {kChorusRing, 1, 2, 7, 16},
      {kDelayRing, 0, 0, 32767, 32768},
      {kDelayRing, 1, 1, 247, 248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ring " << c.ring << " times " << c.time_left << ", "
                                    << c.time_right);
    TestLine t(c.ring);
    t.set({128, 64, c.time_left, c.time_right, 100, 0, 0});
    const size_t length = static_cast<size_t>(c.ring) + 300;
    std::vector<StereoSample> out;
    if (c.ring == kChorusRing) {
      out.assign(length, StereoSample{0.0f, 0.0f});
      out[0] = {1.0f, 1.0f};
      t.chorus(out);
    } else {
      std::vector<float> bus(length, 0.0f);
      bus[0] = 1.0f;
      out = t.delay(bus);
    }
    for (size_t i = 0; i < length; ++i) {
      ASSERT_EQ(out[i].left, i == static_cast<size_t>(c.left_at) ? 1.0f : 0.0f) << i;
      ASSERT_EQ(out[i].right, i == static_cast<size_t>(c.right_at) ? 1.0f : 0.0f) << i;
    }
  }
}

// An impulse into the left input at 0 and into the right at 1000, base delay 8:
// echoes every 7 samples on the left and every 8 on the right, each scaled by
// the feedback, and nothing crosses from one side to the other.
TEST(DelayLine, FeedbackRecirculatesEachSideOnItsOwn) {
  struct Case {
    float mix, feedback;
  };
  const Case cases[] = {{128, 96}, {0, 0}, {32, 64}, {112, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mix " << c.mix << " feedback " << c.feedback);
    TestLine t(kChorusRing);
    t.set({c.mix, c.feedback, 1, 1, 0, 0, 64});
    const float wet = (c.mix - 64) / 64, dry = 1 - std::fabs(wet), fb = (c.feedback - 64) / 64;
    std::vector<StereoSample> io(1200, StereoSample{0.0f, 0.0f});
    io[0].left = 1.0f;
    io[1000].right = 1.0f;
    std::vector<StereoSample> expected(io.size(), StereoSample{0.0f, 0.0f});
    expected[0].left = dry;
    expected[1000].right = dry;
    float y = 1.0f;  // the tap, fed back through the ring once per echo
    for (int j = 1; 7 * j < 1200; ++j, y = fb * y) {
      expected[7 * j].left = wet * y;
      if (1000 + 8 * j < 1200) expected[1000 + 8 * j].right = wet * y;
    }
    t.chorus(io);
    for (size_t i = 0; i < io.size(); ++i) {
      ASSERT_EQ(io[i].left, expected[i].left) << i;
      ASSERT_EQ(io[i].right, expected[i].right) << i;
    }
  }
}

// With depth 0 the weight of the newer tap is exactly 1, so where the difference
// of the two taps is exact (values on a coarse grid) the output is the newer tap
// itself, whatever the rate.
TEST(DelayLine, DepthZeroGivesTheNewerTapExactly) {
  TestLine t(kChorusRing);
  t.set({128, 64, 10, 5, 127, 0, 20});
  std::vector<StereoSample> in(3000);
  uint32_t seed = 1;
  for (StereoSample& s : in) {
    seed = lcg_next(seed);
    s.left = static_cast<float>(static_cast<int32_t>(seed) >> 20) / 2048.0f;
    seed = lcg_next(seed);
    s.right = static_cast<float>(static_cast<int32_t>(seed) >> 20) / 2048.0f;
  }
  std::vector<StereoSample> out = in;
  t.chorus(out);
  for (size_t i = 0; i < in.size(); ++i) {
    const float left = i >= 79 ? in[i - 79].left : 0.0f;  // base 80, one sample younger
    const float right = i >= 40 ? in[i - 40].right : 0.0f;
    ASSERT_EQ(out[i].left, left) << i;
    ASSERT_EQ(out[i].right, right) << i;
  }
}

// The unmodulated tap is still older + 1 x (newer - older) in float: a newer
// sample far below the older one is lost in the difference.
TEST(DelayLine, UnmodulatedTapKeepsTheInterpolationRounding) {
  TestLine t(kChorusRing);
  t.set({128, 64, 1, 1, 0, 0, 64});
  std::vector<StereoSample> io(32, StereoSample{0.0f, 0.0f});
  io[0] = {1.0f, 1.0f};
  io[1] = {1e-8f, 1e-8f};
  t.chorus(io);
  const float older = 1.0f, newer = 1e-8f;
  const float y = older + 1.0f * (newer - older);
  EXPECT_EQ(y, 0.0f);
  EXPECT_EQ(io[8].left, y);  // the left tap is 7 samples old
  EXPECT_EQ(io[9].right, y);
}

// A ramp input turns the output into the tap's age: out = n - age. The age is
// the base delay plus depth x triangle(phase), the right side's phase shifted by
// right_phase and the left side one sample younger.
TEST(DelayLine, ModulatedTapFollowsTheTriangle) {
  struct Case {
    float time, depth, phase;
  };
  const Case cases[] = {{16, 128, 64}, {16, 40, 0}, {128, 128, 96}, {3, 7.5f, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "time " << c.time << " depth " << c.depth << " phase "
                                    << c.phase);
    TestLine t(kChorusRing);
    t.set({128, 64, c.time, c.time, 127, c.depth, c.phase});
    const uint32_t step = t.line.lfo_step, shift = t.line.right_phase;
    const double base = std::nearbyint(c.time * 8.0), depth = std::nearbyint(c.depth * 1023.0 / 128.0);
    const int length = 7000;
    std::vector<StereoSample> io(length);
    for (int i = 0; i < length; ++i) io[i] = {static_cast<float>(i), static_cast<float>(i)};
    t.chorus(io);
    auto age = [&](uint32_t q) {
      const double tri = q < 0x80000000u ? 2.0 * q : 8589934591.0 - 2.0 * q;
      return base + depth * tri / 4294967296.0;
    };
    for (int i = kChorusRing; i < length; ++i) {
      const uint32_t q = static_cast<uint32_t>(i) * step;
      ASSERT_NEAR(io[i].right, i - age(q + shift), 1e-3) << i;
      ASSERT_NEAR(io[i].left, i - (age(q) - 1.0), 1e-3) << i;
    }
    EXPECT_EQ(t.line.lfo_phase, static_cast<uint32_t>(length) * step);
    EXPECT_EQ(t.line.write_pos, length & (kChorusRing - 1));
  }
}

// Equal times, depth 0, no feedback: both rings hold the same mono send, and the
// left tap is one sample younger, so left[n] = right[n + 1]. Mix 127 adds the
// wet signal alone: nothing comes out before the taps reach the first sample.
TEST(DelayLine, GlobalDelayAddsOnlyWetAndLeftLeadsRight) {
  TestLine t(kDelayRing);
  t.set({127, 64, 20, 20, 90, 0, 30});
  ASSERT_EQ(t.line.dry, 0.015625f);
  std::vector<float> bus(9000);
  uint32_t seed = 7;
  for (float& x : bus) {
    seed = lcg_next(seed);
    x = random_bipolar(seed);
  }
  const std::vector<StereoSample> mix = t.delay(bus);
  for (int i = 0; i < 4959; ++i) {
    ASSERT_EQ(mix[i].left, 0.0f) << i;
    ASSERT_EQ(mix[i].right, 0.0f) << i;
  }
  EXPECT_EQ(mix[4959].left, 0.984375f * bus[0]);
  EXPECT_EQ(mix[4960].right, 0.984375f * bus[0]);
  for (size_t i = 0; i + 1 < mix.size(); ++i) ASSERT_EQ(mix[i].left, mix[i + 1].right) << i;
  EXPECT_NE(mix[8000].left, 0.0f);
}

TEST(DelayLine, DelayAddsIntoTheMix) {
  TestLine t(kDelayRing);
  t.set({0, 64, 0.25f, 0.25f, 0, 0, 64});  // wet -1, base 62
  std::vector<float> bus(128, 0.0f);
  bus[0] = 0.5f;
  std::vector<StereoSample> mix(128, StereoSample{0.25f, -0.25f});
  delay_process(t.line, bus.data(), mix.data(), 128);
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(mix[i].left, i == 61 ? -0.25f : 0.25f) << i;
    ASSERT_EQ(mix[i].right, i == 62 ? -0.75f : -0.25f) << i;
  }
}

}  // namespace
}  // namespace pel
