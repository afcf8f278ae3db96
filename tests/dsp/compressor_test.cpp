#include "dsp/compressor.h"
#include "support/test_rate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"

namespace pel {
namespace {

// Parameter order: mode, stereo, auto gain, look-ahead, threshold, ratio, attack, release, gain.
struct Settings {
  float mode = 1, stereo = 0, auto_gain = 0, lookahead = 0, threshold = 64, ratio = 0,
        attack = 0, release = 0, gain = 64;
};

class CompressorTest : public ::testing::Test {
 protected:

  // Value-initialised, as the engine's cleared state, then initialised.
  static std::unique_ptr<Compressor> make(const Settings& s) {
    auto comp = std::make_unique<Compressor>();
    comp_init(*comp);
    set(*comp, s);
    return comp;
  }
  static void set(Compressor& comp, const Settings& s) {
    const float p[9] = {s.mode, s.stereo, s.auto_gain, s.lookahead, s.threshold,
                        s.ratio, s.attack, s.release, s.gain};
    comp_set_params(comp, p);
  }
  // Runs the whole signal through in blocks of the engine's frame length.
  static void run(Compressor& comp, std::vector<StereoSample>& signal, int block = 128) {
    for (size_t start = 0; start < signal.size(); start += block) {
      const int n = static_cast<int>(std::min<size_t>(block, signal.size() - start));
      comp_process(comp, signal.data() + start, n);
    }
  }
  static std::vector<StereoSample> noise(int n, uint32_t seed, float amplitude) {
    std::vector<StereoSample> out(n);
    for (auto& s : out) {
      seed = lcg_next(seed);
      s.left = random_bipolar(seed) * amplitude;
      seed = lcg_next(seed);
      s.right = random_bipolar(seed) * amplitude;
    }
    return out;
  }
  static std::vector<StereoSample> constant(int n, float left, float right) {
    return std::vector<StereoSample>(n, StereoSample{left, right});
  }
};

TEST_F(CompressorTest, ModeRuleFromDetectorAndStereo) {
  struct Case { float p0, p1; int32_t mode; };
  const Case cases[] = {
      {0, 0, 5}, {1, 0, 0}, {2, 0, 1}, {3, 0, 0}, {4, 0, 1}, {5, 0, 4}, {6, 0, 5},
      {0, 1, 7}, {1, 1, 2}, {2, 1, 3}, {1, 2, 4}, {2, 2, 5},
      {0, 2, 9},  // bits 0..2 are 1: RMS of the mid signal, not off
      {0.5f, 0, 5}, {1.5f, 0, 1}, {2.5f, 0, 1}, {1, 0.5f, 0}, {1, 1.5f, 4},
  };
  for (const Case& c : cases) {
    Settings s;
    s.mode = c.p0;
    s.stereo = c.p1;
    EXPECT_EQ(make(s)->mode, c.mode) << c.p0 << " " << c.p1;
  }
}

TEST_F(CompressorTest, ParametersMapToCoefficients) {
  struct Case { float threshold, expected; };
  const Case thresholds[] = {{0, 0.0078125f}, {64, 0.25f}, {90, 1.0218972f}, {127, 7.5783038f}};
  for (const Case& c : thresholds) {
    Settings s;
    s.threshold = c.threshold;
    auto comp = make(s);
    EXPECT_NEAR(1.0f / comp->in_gain, c.expected, c.expected * 1e-6f) << c.threshold;
    // Without auto gain the make-up is the threshold itself.
    EXPECT_NEAR(comp->out_gain, c.expected, c.expected * 1e-6f) << c.threshold;
    s.auto_gain = 1;
    EXPECT_EQ(make(s)->out_gain, 1.0f) << c.threshold;
  }

  struct LookaheadCase { float ms; int32_t samples; };
  const LookaheadCase lookaheads[] = {
      {0, 0}, {20, 882}, {128, 5645}, {129, 5689}, {130, 5699}, {255, 5699}};
  for (const LookaheadCase& c : lookaheads) {
    Settings s;
    s.lookahead = c.ms;
    EXPECT_EQ(make(s)->lookahead, c.samples) << c.ms;
  }

  Settings s;
  s.auto_gain = 1;
  s.ratio = 32;
  s.attack = 128;
  s.release = 64;
  s.gain = 0;
  auto comp = make(s);
  EXPECT_EQ(comp->ratio, 0.25f);
  EXPECT_EQ(comp->attack_coef, 1.0f / 4096.0f);
  EXPECT_EQ(comp->release_coef, 1.0f / 256.0f);
  EXPECT_EQ(comp->out_gain, 1.0f / 16.0f);
  s.attack = 0;
  s.release = 128;
  s.gain = 127;
  comp = make(s);
  EXPECT_EQ(comp->attack_coef, 1.0f);
  EXPECT_EQ(comp->release_coef, 1.0f / 65536.0f);
  EXPECT_NEAR(comp->out_gain, 15.322f, 1e-3f);
}

TEST_F(CompressorTest, OffPassesUnchangedAndFreezesState) {
  Settings s;
  s.lookahead = 1;
  s.release = 64;
  auto comp = make(s);
  auto warm = noise(300, 7, 0.8f);
  const auto warm_input = warm;
  run(*comp, warm);

  struct Off { float mode, stereo; };
  for (const Off& o : {Off{0, 0}, Off{0, 1}, Off{1, 2}}) {
    Settings off = s;
    off.mode = o.mode;
    off.stereo = o.stereo;
    set(*comp, off);
    auto before = std::make_unique<Compressor>(*comp);
    auto signal = noise(500, 11, 0.9f);
    const auto input = signal;
    run(*comp, signal);
    EXPECT_EQ(std::memcmp(signal.data(), input.data(), input.size() * sizeof(StereoSample)), 0);
    EXPECT_EQ(std::memcmp(before.get(), comp.get(), sizeof(Compressor)), 0);
  }

  // Back on, the ring still holds what it held when it was switched off: with a
  // look-ahead of 44 samples, the last 45 samples before the pause come out first.
  set(*comp, s);
  auto signal = constant(45, 0.0f, 0.0f);
  run(*comp, signal);
  for (int i = 0; i < 45; ++i) {
    EXPECT_EQ(signal[i].left, warm_input[255 + i].left) << i;
    EXPECT_EQ(signal[i].right, warm_input[255 + i].right) << i;
  }
}

TEST_F(CompressorTest, UnitRatioPassesInputDelayedByOneSample) {
  for (float mode : {1.0f, 2.0f}) {
    for (float stereo : {0.0f, 1.0f}) {
      Settings s;
      s.mode = mode;
      s.stereo = stereo;
      s.threshold = 90;
      s.attack = 40;  // never used: the target is always 1
      auto comp = make(s);
      auto signal = noise(1000, 3, 2.0f);
      const auto input = signal;
      run(*comp, signal);
      EXPECT_EQ(signal[0].left, 0.0f);
      EXPECT_EQ(signal[0].right, 0.0f);
      for (size_t i = 1; i < input.size(); ++i) {
        // x / T x T: one rounding each way.
        ASSERT_NEAR(signal[i].left, input[i - 1].left, std::fabs(input[i - 1].left) * 3e-7f)
            << mode << " " << stereo << " " << i;
        ASSERT_NEAR(signal[i].right, input[i - 1].right, std::fabs(input[i - 1].right) * 3e-7f)
            << mode << " " << stereo << " " << i;
      }
    }
  }
}

TEST_F(CompressorTest, EmbeddedSongMasterSettingsDelayAndAttenuate) {
  // Global parameters 13..21 of the built-in song.
  Settings s;
  s.mode = 1;
  s.threshold = 127;
  s.gain = 62;
  auto comp = make(s);
  auto signal = noise(640, 5, 1.0f);
  const auto input = signal;
  run(*comp, signal);
  const float gain = 0.917004043f;  // 2^-0.125
  for (size_t i = 1; i < input.size(); ++i) {
    ASSERT_NEAR(signal[i].left, input[i - 1].left * gain, 1e-6f) << i;
    ASSERT_NEAR(signal[i].right, input[i - 1].right * gain, 1e-6f) << i;
  }
}

TEST_F(CompressorTest, GainComputerReachesTargetWithInstantAttack) {
  // Threshold 64 is exactly 0.25, so levels are exact multiples of the input.
  struct Case { float ratio, level, target; };
  const Case cases[] = {
      {128, 2.0f, 0.5f}, {64, 3.0f, 0.5f}, {128, 1.0f, 1.0f}, {64, 0.5f, 1.0f},
      {32, 5.0f, 0.5f},  {0, 8.0f, 1.0f},  {128, 4.0f, 0.25f},
  };
  for (const Case& c : cases) {
    for (float stereo : {0.0f, 1.0f}) {
      Settings s;
      s.stereo = stereo;
      s.ratio = c.ratio;
      auto comp = make(s);
      auto signal = constant(256, c.level * 0.25f, c.level * 0.25f);
      run(*comp, signal);
      EXPECT_EQ(comp->gain_left, c.target) << c.ratio << " " << c.level;
      EXPECT_EQ(comp->gain_right, c.target) << c.ratio << " " << c.level;
      // Auto gain off: the output is the input scaled by the gain.
      EXPECT_FLOAT_EQ(signal[255].left, c.level * 0.25f * c.target) << c.ratio << " " << c.level;
    }
  }

  // A steady signal at twice the threshold leaves at the threshold; with auto
  // gain on, the threshold comes out at 1.0.
  Settings s;
  s.ratio = 128;
  s.auto_gain = 1;
  auto comp = make(s);
  auto signal = constant(64, 0.5f, 0.5f);
  run(*comp, signal);
  EXPECT_EQ(signal[63].left, 1.0f);
}

TEST_F(CompressorTest, GainMovesAtAttackAndReleaseRates) {
  Settings s;
  s.stereo = 1;
  s.ratio = 128;
  s.attack = 64;   // 2^-6 per sample
  s.release = 64;  // 2^-8 per sample
  auto comp = make(s);
  ASSERT_EQ(comp->gain_left, 1.0f);  // stereo 1 differs from the initial mode 0: reset
  // Left at level 4 (target 1/4), right quiet: only the left gain falls.
  auto loud = constant(1, 1.0f, 0.1f);
  comp_process(*comp, loud.data(), 1);
  EXPECT_EQ(comp->gain_left, 1.0f + (0.25f - 1.0f) / 64.0f);
  EXPECT_EQ(comp->gain_right, 1.0f);
  loud = constant(2000, 1.0f, 0.1f);
  run(*comp, loud);
  EXPECT_NEAR(comp->gain_left, 0.25f, 1e-6f);
  // A higher threshold drops the level below 1 at once (same mode, no reset);
  // the gain then rises by 1/256 of the distance per sample.
  s.threshold = 127;
  set(*comp, s);
  const float start = comp->gain_left;
  auto quiet = constant(1, 0.0f, 0.0f);
  comp_process(*comp, quiet.data(), 1);
  EXPECT_EQ(comp->gain_left, start + (1.0f - start) / 256.0f);
  quiet = constant(255, 0.0f, 0.0f);
  run(*comp, quiet);
  const float expected = 1.0f - (1.0f - start) * std::pow(1.0f - 1.0f / 256.0f, 256.0f);
  EXPECT_NEAR(comp->gain_left, expected, 1e-5f);
  EXPECT_EQ(comp->gain_right, 1.0f);
}

TEST_F(CompressorTest, FirstSettingOfModeZeroKeepsInitialGains) {
  // Before any setting the compressor outputs zeros.
  auto comp = std::make_unique<Compressor>();
  comp_init(*comp);
  EXPECT_EQ(comp->mode, 2);
  auto signal = noise(300, 9, 1.0f);
  run(*comp, signal);
  for (const StereoSample& x : signal) {
    ASSERT_EQ(x.left, 0.0f);
    ASSERT_EQ(x.right, 0.0f);
  }

  Settings s;
  s.release = 64;
  s.threshold = 127;
  comp = make(s);
  EXPECT_EQ(comp->gain_left, 0.0f);
  EXPECT_EQ(comp->gain_right, 0.0f);
  auto quiet = constant(1, 0.0f, 0.0f);
  comp_process(*comp, quiet.data(), 1);
  EXPECT_EQ(comp->gain_left, 1.0f / 256.0f);
  EXPECT_EQ(comp->gain_right, 1.0f / 256.0f);
  quiet = constant(127, 0.0f, 0.0f);
  run(*comp, quiet);
  EXPECT_NEAR(comp->gain_left, 1.0f - std::pow(255.0f / 256.0f, 128.0f), 1e-5f);

  // Any other first mode resets the gains to 1.
  s.mode = 2;
  EXPECT_EQ(make(s)->gain_left, 1.0f);
}

TEST_F(CompressorTest, PeakFollowerDecaysPerSample) {
  for (float stereo : {0.0f, 1.0f}) {
    Settings s;
    s.stereo = stereo;
    auto comp = make(s);
    comp->last_mode = -1;  // force the reset of a real first setting
    set(*comp, s);
    auto signal = constant(1281, 0.0f, 0.0f);
    signal[0] = {1.0f, 1.0f};
    comp_process(*comp, signal.data(), 1);
    EXPECT_EQ(comp->peak_left, 1.0f);
    float previous = comp->peak_left;
    for (int i = 1; i < 1281; ++i) {
      comp_process(*comp, &signal[i], 1);
      ASSERT_EQ(comp->peak_left, previous * 0.9998f) << i;
      previous = comp->peak_left;
    }
    EXPECT_NEAR(comp->peak_left, 0.774f, 5e-4f);
    EXPECT_EQ(comp->peak_right, stereo == 1.0f ? comp->peak_left : 0.0f);
  }
}

TEST_F(CompressorTest, LookaheadDelaysByItsLengthPlusOne) {
  struct Case { float ms; int delay; };
  const Case cases[] = {{0, 1}, {1, 45}, {20, 883}, {128, 5646}, {255, 5700}};
  for (const Case& c : cases) {
    Settings s;
    s.lookahead = c.ms;
    s.auto_gain = 1;
    s.threshold = 127;  // 1 / T is not exact; auto gain leaves x / T at the output
    auto comp = make(s);
    auto signal = constant(6000, 0.0f, 0.0f);
    signal[10] = {1.0f, -0.5f};
    run(*comp, signal, 100);
    for (int i = 0; i < 6000; ++i) {
      const bool hit = i == 10 + c.delay;
      ASSERT_EQ(signal[i].left, hit ? comp->in_gain : 0.0f) << c.ms << " " << i;
      ASSERT_EQ(signal[i].right, hit ? -0.5f * comp->in_gain : 0.0f) << c.ms << " " << i;
    }
  }
}

TEST_F(CompressorTest, RmsDetectorAveragesOverItsWindow) {
  Settings s;
  s.mode = 2;
  s.ratio = 128;
  auto comp = make(s);
  // Mid 0.5 is level 2 once the window is full; exact squares keep the sum exact.
  auto signal = constant(2000, 0.75f, 0.25f);
  run(*comp, signal);
  EXPECT_EQ(comp->gain_left, 1.0f);  // sqrt(2000 / 8192) x 2 < 1
  signal = constant(8192 - 2000, 0.75f, 0.25f);
  run(*comp, signal);
  EXPECT_EQ(comp->sum_left, 2048.0f);
  EXPECT_NEAR(comp->gain_left, 0.5f, 1e-6f);
  EXPECT_EQ(comp->gain_right, comp->gain_left);
  signal = constant(4096, 0.75f, 0.25f);
  run(*comp, signal);
  EXPECT_EQ(comp->sum_left, 2048.0f);
  // In silence the level falls below 1 once a quarter of the window (sum 512)
  // is left, and the window is empty after exactly 8192 samples.
  signal = constant(6143, 0.0f, 0.0f);
  run(*comp, signal);
  EXPECT_EQ(comp->sum_left, 512.25f);
  EXPECT_LT(comp->gain_left, 1.0f);
  signal = constant(2, 0.0f, 0.0f);
  run(*comp, signal);
  EXPECT_EQ(comp->gain_left, 1.0f);
  signal = constant(2046, 0.0f, 0.0f);
  run(*comp, signal);
  EXPECT_EQ(comp->sum_left, 0.25f);
  signal = constant(1, 0.0f, 0.0f);
  run(*comp, signal);
  EXPECT_EQ(comp->sum_left, 0.0f);
}

TEST_F(CompressorTest, ModeChangeResetsDetectorButNotPositions) {
  Settings s;
  s.mode = 2;
  s.ratio = 128;
  s.lookahead = 1;
  s.release = 128;
  auto comp = make(s);
  auto loud = constant(5000, 1.0f, 0.5f);
  run(*comp, loud);
  ASSERT_LT(comp->gain_left, 1.0f);
  const int32_t rms_pos = comp->rms_pos, la_pos = comp->la_pos;
  const StereoSample held = comp->la_ring[la_pos];

  // Same mode again: nothing is reset.
  set(*comp, s);
  EXPECT_GT(comp->sum_left, 0.0f);
  EXPECT_LT(comp->gain_left, 1.0f);

  s.stereo = 1;
  set(*comp, s);
  EXPECT_EQ(comp->sum_left, 0.0f);
  EXPECT_EQ(comp->sum_right, 0.0f);
  EXPECT_EQ(comp->peak_left, 0.0f);
  EXPECT_EQ(comp->gain_left, 1.0f);
  EXPECT_EQ(comp->gain_right, 1.0f);
  EXPECT_EQ(comp->rms_pos, rms_pos);
  EXPECT_EQ(comp->la_pos, la_pos);
  // The window was cleared too: silence subtracts nothing from the new sums.
  auto quiet = constant(1, 0.0f, 0.0f);
  comp_process(*comp, quiet.data(), 1);
  EXPECT_EQ(quiet[0].left, held.left * comp->out_gain);
  quiet = constant(8191, 0.0f, 0.0f);
  run(*comp, quiet);
  EXPECT_EQ(comp->sum_left, 0.0f);
  EXPECT_EQ(comp->sum_right, 0.0f);
}

TEST_F(CompressorTest, NegativeRunningSumCountsAsSilence) {
  for (float stereo : {0.0f, 1.0f}) {
    Settings s;
    s.mode = 2;
    s.stereo = stereo;
    s.ratio = 128;
    s.release = 32;
    auto comp = make(s);
    // What rounding leaves once the window has emptied.
    comp->sum_left = -1e-7f;
    comp->sum_right = -1e-7f;
    comp->gain_left = 0.5f;
    comp->gain_right = 0.5f;
    auto signal = noise(128, 1, 1e-6f);
    const auto input = signal;
    run(*comp, signal);
    EXPECT_GT(comp->gain_left, 0.5f) << stereo;
    EXPECT_GT(comp->gain_right, 0.5f) << stereo;
    for (const StereoSample& x : signal) {
      ASSERT_TRUE(std::isfinite(x.left) && std::isfinite(x.right)) << stereo;
    }
  }
}

TEST_F(CompressorTest, DetectorsSeeMidOrEachSide) {
  struct Case { float mode, stereo, left, right, gain_left, gain_right; };
  const Case cases[] = {
      {1, 0, 0.5f, -0.5f, 1.0f, 1.0f},  // mid peak: opposite sides cancel
      {2, 0, 0.5f, -0.5f, 1.0f, 1.0f},  // mid RMS
      {1, 1, 0.5f, -0.5f, 0.5f, 0.5f},  // side peak
      {2, 1, 0.5f, -0.5f, 0.5f, 0.5f},  // side RMS
      {1, 0, 1.0f, 0.0f, 0.5f, 0.5f},   // mid level 2 pulls both sides
      {2, 0, 1.0f, 0.0f, 0.5f, 0.5f},
      {1, 1, 0.5f, 0.1f, 0.5f, 1.0f},   // only the loud side is compressed
      {2, 1, 0.5f, 0.1f, 0.5f, 1.0f},
  };
  for (const Case& c : cases) {
    Settings s;
    s.mode = c.mode;
    s.stereo = c.stereo;
    s.ratio = 128;
    auto comp = make(s);
    auto signal = constant(8192 + 256, c.left, c.right);
    run(*comp, signal);
    EXPECT_NEAR(comp->gain_left, c.gain_left, 1e-6f) << c.mode << " " << c.stereo;
    EXPECT_NEAR(comp->gain_right, c.gain_right, 1e-6f) << c.mode << " " << c.stereo;
  }
}

// The rule as written: the detector over the block, then the left side's gain run
// over the whole block, then the right side's, both from the same ring position.
void reference_process(Compressor& c, StereoSample* buffer, int n) {
  if (c.mode & 4) return;
  const int detector = c.mode & 3;
  std::vector<StereoSample> level(n);
  float* mid_ring = &c.rms_ring[0].left;
  for (int i = 0; i < n; ++i) {
    const float l = buffer[i].left, r = buffer[i].right;
    auto follow = [](float& peak, float x) {
      peak = peak * 0.9998000264167786f;
      if (std::fabs(x) > peak) peak = std::fabs(x);
    };
    auto rms = [&](float sum) {
      return std::sqrt(sum < 0.0f ? 0.0f : sum) * 0.011048543f * c.in_gain;
    };
    if (detector == 0) {
      follow(c.peak_left, (l + r) * 0.5f);
      level[i] = {c.peak_left * c.in_gain, c.peak_left * c.in_gain};
    } else if (detector == 1) {
      c.sum_left -= mid_ring[c.rms_pos];
      const float m = (l + r) * 0.5f;
      c.sum_left += m * m;
      mid_ring[c.rms_pos] = m * m;
      level[i] = {rms(c.sum_left), rms(c.sum_left)};
    } else if (detector == 2) {
      follow(c.peak_left, l);
      follow(c.peak_right, r);
      level[i] = {c.peak_left * c.in_gain, c.peak_right * c.in_gain};
    } else {
      c.sum_left -= c.rms_ring[c.rms_pos].left;
      c.sum_left += l * l;
      c.sum_right -= c.rms_ring[c.rms_pos].right;
      c.sum_right += r * r;
      c.rms_ring[c.rms_pos] = {l * l, r * r};
      level[i] = {rms(c.sum_left), rms(c.sum_right)};
    }
    if (detector & 1) c.rms_pos = (c.rms_pos + 1) % kRmsWindow;
  }
  int32_t end = c.la_pos;
  for (int side = 0; side < 2; ++side) {
    float& g = side == 0 ? c.gain_left : c.gain_right;
    int32_t pos = c.la_pos;
    for (int i = 0; i < n; ++i) {
      float& x = side == 0 ? buffer[i].left : buffer[i].right;
      float& slot = side == 0 ? c.la_ring[pos].left : c.la_ring[pos].right;
      const float d = slot;
      slot = x * c.in_gain;
      if (++pos > c.lookahead) pos = 0;
      const float lev = side == 0 ? level[i].left : level[i].right;
      const float target = lev < 1.0f ? 1.0f : 1.0f / (1.0f + (lev - 1.0f) * c.ratio);
      g = g + (target - g) * (target < g ? c.attack_coef : c.release_coef);
      x = d * c.out_gain * g;
    }
    end = pos;
  }
  c.la_pos = end;
}

// Loud bursts between quiet stretches: the gains fall, recover and come to rest at
// 1 or just below it, where the block path skips the smoothing that would not move
// them. Every detector, bit for bit against the rule, output and state alike.
TEST_F(CompressorTest, BlocksEqualTheRuleThroughRestingGains) {
  std::vector<StereoSample> signal;
  for (int burst = 0; burst < 4; ++burst) {
    // Odd bursts hit the right side only, so one side rests while the other moves.
    for (StereoSample s : noise(200 + 150 * burst, 7 + burst, 0.6f)) {
      if (burst & 1) s.left *= 0.0005f;
      signal.push_back(s);
    }
    // Long enough for the peak to decay and the RMS window to empty below the threshold.
    for (const StereoSample& s : noise(9000, 90 + burst, 0.001f)) signal.push_back(s);
  }
  signal[signal.size() - 40].left = std::numeric_limits<float>::infinity();
  for (float mode : {1.0f, 2.0f}) {
    for (float stereo : {0.0f, 1.0f}) {
      for (float release : {0.0f, 8.0f, 40.0f}) {
        for (float ratio : {0.0f, 90.0f}) {
          Settings s;
          s.mode = mode;
          s.stereo = stereo;
          s.lookahead = 1;
          s.threshold = mode == 1.0f ? 70.0f : 40.0f;
          s.ratio = ratio;
          s.attack = 20;
          s.release = release;
          auto comp = make(s);
          auto expected = std::make_unique<Compressor>(*comp);
          auto out = signal;
          auto want = signal;
          for (size_t start = 0; start < signal.size(); start += 128) {
            const int n = static_cast<int>(std::min<size_t>(128, signal.size() - start));
            comp_process(*comp, out.data() + start, n);
            reference_process(*expected, want.data() + start, n);
          }
          EXPECT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(StereoSample)), 0)
              << mode << " " << stereo << " " << release << " " << ratio;
          EXPECT_EQ(std::memcmp(comp.get(), expected.get(), sizeof(Compressor)), 0)
              << mode << " " << stereo << " " << release << " " << ratio;
        }
      }
    }
  }
}

TEST_F(CompressorTest, LongBlocksMatchFrameSizedBlocks) {
  for (float mode : {1.0f, 2.0f}) {
    for (float stereo : {0.0f, 1.0f}) {
      Settings s;
      s.mode = mode;
      s.stereo = stereo;
      s.lookahead = 3;
      s.threshold = 40;
      s.ratio = 100;
      s.attack = 30;
      s.release = 50;
      auto whole = make(s);
      auto pieces = make(s);
      auto a = noise(3000, 13, 1.0f);
      auto b = a;
      comp_process(*whole, a.data(), static_cast<int>(a.size()));
      run(*pieces, b, 128);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(StereoSample)), 0)
          << mode << " " << stereo;
      EXPECT_EQ(std::memcmp(whole.get(), pieces.get(), sizeof(Compressor)), 0)
          << mode << " " << stereo;
    }
  }
}

}  // namespace
}  // namespace pel
