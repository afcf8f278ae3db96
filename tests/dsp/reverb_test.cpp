#include "dsp/reverb.h"
#include "support/test_rate.h"

#include <algorithm>
#include <cfenv>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

using Params = std::array<float, 4>;  // time, damping, low cut, gain
constexpr Params kSongParams = {51, 97, 84, 114};

constexpr int kLength[12] = {1309, 1635, 1811, 1926, 220, 74, 1327, 1631, 1833, 1901, 205, 77};
constexpr float kCombBase[4] = {0.966384590f, 0.958186388f, 0.953783929f, 0.950933158f};
constexpr float kAllpassBase[2] = {0.994260073f, 0.998044729f};

// The network written out sample by sample, both sides in turn, with its own
// rings, from the coefficients of an already set Reverb.
struct Model {
  Reverb coef;
  std::vector<float> ring[12];
  int pos[12] = {};
  float comb[8] = {};
  float lp[2] = {};
  float a2[2] = {};  // the all-pass output of the last sample, before the low cut

  explicit Model(const Reverb& r) : coef(r) {
    for (int k = 0; k < 12; ++k) ring[k].assign(kLength[k], 0.0f);
  }

  float line(int k, float value) {  // returns the oldest sample, stores value
    const float oldest = ring[k][pos[k]];
    ring[k][pos[k]] = value;
    pos[k] = (pos[k] + 1) % kLength[k];
    return oldest;
  }

  StereoSample step(float send) {
    const float x = send * coef.input_gain;
    float out[2];
    for (int side = 0; side < 2; ++side) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) {
        const int r = side * 6 + k;
        float& s = comb[side * 4 + k];
        const float d = ring[r][pos[r]];
        const float input = k % 2 == 0 ? x : -x;
        s = s + coef.damp * (coef.comb_gain[k] * d + input - s);
        line(r, s);
        sum = k == 0 ? s : sum + s;
      }
      float a = sum;
      for (int k = 0; k < 2; ++k) {
        const int r = side * 6 + 4 + k;
        const float g = coef.allpass_gain[k];
        const float b = ring[r][pos[r]];
        const float v = a + g * b;
        line(r, v);
        a = b - g * v;
      }
      a2[side] = a;
      lp[side] = lp[side] + coef.lowcut * (a - lp[side]);
      out[side] = a - lp[side];
    }
    return {out[0], out[1]};
  }
};

std::unique_ptr<Reverb> make_reverb(const Params& p) {
  auto r = std::make_unique<Reverb>();
  reverb_init(*r, kTestRate);
  reverb_set(*r, p.data());
  return r;
}

std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> bus(n);
  for (float& x : bus) {
    seed = lcg_next(seed);
    x = 0.5f * random_bipolar(seed);
  }
  return bus;
}

// Processes the bus in engine frames of 128 into a mix of zeros.
std::vector<StereoSample> run(Reverb& r, const std::vector<float>& bus) {
  std::vector<StereoSample> mix(bus.size(), StereoSample{0.0f, 0.0f});
  for (size_t i = 0; i < bus.size(); i += 128) {
    reverb_process(r, bus.data() + i, mix.data() + i,
                   static_cast<int>(std::min<size_t>(128, bus.size() - i)));
  }
  return mix;
}

bool is_cleared(const Reverb& r) {
  for (int32_t p : r.positions) if (p != 0) return false;
  for (float s : r.comb_state) if (s != 0.0f) return false;
  for (float s : r.lowcut_state) if (s != 0.0f) return false;
  for (float s : r.rings) if (s != 0.0f) return false;
  return true;
}

TEST(Reverb, SetTurnsParametersIntoCoefficients) {
  struct Case {
    int32_t rate;
    Params p;
    float exponent, damp, lowcut, input_gain;
  };
  // Exponent (64 / (time + 1))^2 x 44100 / rate: 4096 at 0, 1.515 at 51, 1 at 63, 0.25 at 127.
  const Case cases[] = {
      {44100, {0, 0, 0, 0}, 4096.0f, 0.0f, 0.0f, 0.0f},
      {44100, kSongParams, 1.51479304f, 0.7578125f, 194481.0f / 1048576.0f, 0.890625f},
      {44100, {63, 64, 64, 64}, 1.0f, 0.5f, 0.0625f, 0.5f},
      {44100, {127, 127, 127, 127}, 0.25f, 0.9921875f, 0.96911430f, 0.9921875f},
      {88200, {63, 64, 64, 64}, 0.5f, 0.25f, 0.03125f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " time " << c.p[0]);
    Reverb r;
    reverb_init(r, rate_constants(c.rate));
    r.positions[3] = 9;
    r.rings[100] = 0.5f;
    reverb_set(r, c.p.data());
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(r.comb_gain[k], power(kCombBase[k], c.exponent)) << k;
      EXPECT_NEAR(r.comb_gain[k], std::pow(double{kCombBase[k]}, double{c.exponent}), 2e-7) << k;
    }
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(r.allpass_gain[k], power(kAllpassBase[k], c.exponent)) << k;
    }
    EXPECT_EQ(r.damp, c.damp);
    EXPECT_FLOAT_EQ(r.lowcut, c.lowcut);
    EXPECT_EQ(r.input_gain, c.input_gain);
    EXPECT_EQ(r.positions[3], 9);
    EXPECT_EQ(r.rings[100], 0.5f);
  }
  Reverb r;
  reverb_init(r, kTestRate);
  reverb_set(r, Params{0, 0, 0, 0}.data());
  for (float g : r.comb_gain) EXPECT_EQ(g, 0.0f);  // 0.95^4096 is far below the float range
}

// Both lane variants, and frames whose length is not a multiple of four, so
// that blocks also start between ring ends and single samples finish a frame.
TEST(Reverb, MatchesTheNetworkSampleForSample) {
  for_each_lane_variant([&] {
    for (const size_t frame : {size_t{128}, size_t{139}}) {
      SCOPED_TRACE(testing::Message() << "frames of " << frame);
      auto r = make_reverb(kSongParams);
      Model model(*r);
      const std::vector<float> bus = noise(6000, 3);
      std::vector<StereoSample> mix(bus.size(), StereoSample{0.25f, -0.5f});
      for (size_t i = 0; i < bus.size(); i += frame) {
        reverb_process(*r, bus.data() + i, mix.data() + i, static_cast<int>(std::min(frame, bus.size() - i)));
      }
      for (size_t i = 0; i < bus.size(); ++i) {
        const StereoSample expected = model.step(bus[i]);
        ASSERT_EQ(mix[i].left, 0.25f + expected.left) << i;
        ASSERT_EQ(mix[i].right, -0.5f + expected.right) << i;
      }
      // The record keeps the rings back to back in ring order, positions alike.
      int offset = 0;
      for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(r->positions[k], model.pos[k]) << k;
        for (int j = 0; j < kLength[k]; ++j) ASSERT_EQ(r->rings[offset + j], model.ring[k][j]) << k;
        offset += kLength[k];
      }
      for (int k = 0; k < 8; ++k) EXPECT_EQ(r->comb_state[k], model.comb[k]) << k;
      EXPECT_EQ(r->lowcut_state[0], model.lp[0]);
      EXPECT_EQ(r->lowcut_state[1], model.lp[1]);
    }
  });
}

// The undelayed parts of the four combs cancel exactly, so an impulse is heard
// first when comb 1 returns it. The damping keeps the comb states from decaying
// into subnormals (which would clear the reverb) before that.
TEST(Reverb, ImpulseIsSilentUntilTheFirstEcho) {
  for (float damping : {4.0f, 128.0f}) {
    SCOPED_TRACE(damping);
    auto r = make_reverb({51, damping, 84, 114});
    std::vector<float> bus(1500, 0.0f);
    bus[0] = 1.0f;
    const std::vector<StereoSample> mix = run(*r, bus);
    for (int i = 0; i < 1309; ++i) ASSERT_EQ(mix[i].left, 0.0f) << i;
    for (int i = 0; i < 1327; ++i) ASSERT_EQ(mix[i].right, 0.0f) << i;
    EXPECT_NE(mix[1309].left, 0.0f);
    EXPECT_NE(mix[1327].right, 0.0f);
  }
}

TEST(Reverb, NoDampingOrNoTimeIsExactSilence) {
  const Params cases[] = {{51, 0, 84, 114}, {0, 97, 84, 114}, {0, 128, 0, 127}};
  for (const Params& p : cases) {
    SCOPED_TRACE(testing::Message() << "time " << p[0] << " damping " << p[1]);
    auto r = make_reverb(p);
    const std::vector<StereoSample> mix = run(*r, noise(5000, 11));
    for (size_t i = 0; i < mix.size(); ++i) {
      ASSERT_EQ(mix[i].left, 0.0f) << i;
      ASSERT_EQ(mix[i].right, 0.0f) << i;
    }
  }
}

TEST(Reverb, GainZeroLetsTheTailRingOut) {
  auto fed = make_reverb(kSongParams);
  run(*fed, noise(4000, 5));
  fed->input_gain = 0.0f;
  const Params silent_send = {51, 97, 84, 0};
  reverb_set(*fed, silent_send.data());
  auto starved = std::make_unique<Reverb>(*fed);

  const std::vector<StereoSample> with_send = run(*fed, noise(2560, 9));
  const std::vector<StereoSample> without = run(*starved, std::vector<float>(2560, 0.0f));
  for (size_t i = 0; i < with_send.size(); ++i) {
    ASSERT_EQ(with_send[i].left, without[i].left) << i;
    ASSERT_EQ(with_send[i].right, without[i].right) << i;
  }
  double level = 0.0;
  for (size_t i = 2432; i < 2560; ++i) level += std::fabs(without[i].left) + std::fabs(without[i].right);
  EXPECT_GT(level, 1e-3);
}

TEST(Reverb, LowCutZeroPassesTheAllpassOutput) {
  auto r = make_reverb({51, 97, 0, 114});
  Model model(*r);
  const std::vector<float> bus = noise(3000, 21);
  const std::vector<StereoSample> mix = run(*r, bus);
  for (size_t i = 0; i < bus.size(); ++i) {
    model.step(bus[i]);
    ASSERT_EQ(mix[i].left, model.a2[0]) << i;
    ASSERT_EQ(mix[i].right, model.a2[1]) << i;
  }
  EXPECT_EQ(r->lowcut_state[0], 0.0f);
  EXPECT_EQ(r->lowcut_state[1], 0.0f);
}

#if defined(PEL_LANES_SSE2)
// The product test against the processor's own flag (x86's SSE unit), at
// products around the smallest normal from both sides, exact subnormal
// products, products that round to zero and to the smallest normal.
TEST(Reverb, ProductUnderflowIsTheProcessorsFlag) {
  const float coefficients[] = {1.0f, 0.5f, 0.75f, 0.99999994f, 0.966384590f, 0.0123f, 3.7e-9f, 1.5f, 1e-30f, 0.0f};
  std::vector<float> ys = {0.0f, 1e-45f, 2e-45f, 1.17549435e-38f, 1e-40f, 3e-39f, 1.0f, INFINITY, NAN};
  uint32_t seed = 5;
  for (float c : coefficients) {
    if (c == 0.0f) continue;
    // Around 2^-126 / c: the products just below, at and above the smallest normal.
    float y = static_cast<float>(0x1p-126 / c);
    for (int k = 0; k < 64; ++k) y = std::nextafter(y, 0.0f);
    for (int k = 0; k < 128; ++k, y = std::nextafter(y, 1.0f)) ys.push_back(y);
    // And down to where products round to zero, by random mantissas.
    for (int e = -160; e <= -100; ++e) {
      seed = lcg_next(seed);
      ys.push_back(std::ldexp(1.0f + phase_to_unit(seed), e) / c);
    }
  }
  for (float c : coefficients) {
    for (float y0 : ys) {
      for (const float y : {y0, -y0}) {
        volatile float a = c, b = y;
        std::feclearexcept(FE_UNDERFLOW);
        volatile float r = a * b;
        (void)r;
        const bool flag = std::fetestexcept(FE_UNDERFLOW) != 0;
        ASSERT_EQ(product_underflows(c, y), flag) << c << " * " << y;
      }
    }
  }
}

// A reverb call cuts the tail exactly when the processor's underflow flag would
// have been raised by its arithmetic: the call is made with the flag cleared
// and read after it. Tails of short and long decays, tiny damping and low cut
// (the smallest coefficients), sends of tiny and subnormal values (some of whose
// products are exact), frame lengths that are and are not multiples of four,
// and the decay time changed while a tail rings (the all-passes then read back
// values written under other gains).
TEST(Reverb, CutsExactlyWhenTheUnderflowFlagWouldBeRaised) {
  struct Case {
    Params p;
    int frame;
  };
  const Case cases[] = {{{0, 128, 84, 127}, 128}, {{2, 1, 84, 114}, 131}, {{1, 97, 1, 64}, 3},
                        {{3, 128, 1, 128}, 257}, {{0, 64, 127, 32}, 64}};
  for_each_lane_variant([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "time " << c.p[0] << " damping " << c.p[1] << " frame " << c.frame);
      auto r = make_reverb(c.p);
      uint32_t seed = 11;
      int cuts = 0;
      std::vector<float> bus(c.frame);
      std::vector<StereoSample> mix(c.frame);
      for (int call = 0; call < 3000; ++call) {
        // Now and then a send: loud noise, tiny values, subnormals; else silence.
        const int kind = call % 97 == 0 ? 1 : call % 89 == 0 ? 2 : call % 83 == 0 ? 3 : 0;
        for (float& x : bus) {
          seed = lcg_next(seed);
          const float v = random_bipolar(seed);
          x = kind == 1 ? 0.5f * v : kind == 2 ? v * 0x1p-110f : kind == 3 ? v * 0x1p-130f : 0.0f;
        }
        if (kind == 3) bus[0] = 0x1p-140f;  // an exact product with a gain of a power of two
        if (call % 61 == 30) {
          Params p = c.p;
          p[0] += static_cast<float>(call % 3);
          reverb_set(*r, p.data());
        }
        mix.assign(c.frame, StereoSample{0.0f, 0.0f});
        std::feclearexcept(FE_UNDERFLOW);
        reverb_process(*r, bus.data(), mix.data(), c.frame);
        const bool flag = std::fetestexcept(FE_UNDERFLOW) != 0;
        const bool cut = is_cleared(*r);
        ASSERT_EQ(cut, flag) << "call " << call;
        cuts += cut;
      }
      EXPECT_GT(cuts, 0);  // the edge was reached
    }
  });
}

// An all-pass reads back what it wrote one ring length ago; when the decay time
// changes, those values meet other gains. Here the first all-pass's ring holds
// values whose product with the old gain is normal and with the new, far
// smaller gain (time 1) tiny, while the combs' rings keep every other value
// plain: only the reads' products underflow, and the call must cut as the flag
// says.
TEST(Reverb, ReadsUnderNewGainsCutAsTheFlagSays) {
  for_each_lane_variant([&] {
    auto r = make_reverb(kSongParams);
    // The combs of both sides ring loud enough that everything they feed stays
    // far above the watch's limit, even through the new, tiny comb gains.
    int at = 0;
    for (int ring = 0; ring < 12; at += kLength[ring++]) {
      for (int i = 0; i < kLength[ring]; ++i) {
        if (ring % 6 < 4) r->rings[at + i] = i % 3 ? 1e6f : -2e6f;
        if (ring == 4) r->rings[at + i] = 1e-36f * (1.0f + 0.01f * static_cast<float>(i));
      }
    }
    r->quiet = 0;
    const float old_gain = r->allpass_gain[0];
    const Params shorter = {1, 97, 84, 114};
    reverb_set(*r, shorter.data());
    ASSERT_GE(old_gain * 1e-36f, 0x1p-126f);
    ASSERT_LT(r->allpass_gain[0] * 1.03e-36f, 0x1p-126f);
    const std::vector<float> silence(128, 0.0f);
    std::vector<StereoSample> mix(128, StereoSample{0.0f, 0.0f});
    std::feclearexcept(FE_UNDERFLOW);
    reverb_process(*r, silence.data(), mix.data(), 128);
    const bool flag = std::fetestexcept(FE_UNDERFLOW) != 0;
    EXPECT_TRUE(flag);
    EXPECT_EQ(is_cleared(*r), flag);
  });
}
#endif

// Silence after a sound: the tail decays until a result underflows, and that
// frame's check cuts everything to zero at once; the coefficients stay.
TEST(Reverb, UnderflowClearsADecayedTail) {
  struct Case {
    Params p;
    size_t burst;  // samples of noise before the silence; 1 = an impulse
  };
  const Case cases[] = {{{4, 128, 84, 127}, 1}, {kSongParams, 2000}, {{63, 97, 0, 114}, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "time " << c.p[0] << " burst " << c.burst);
    auto r = make_reverb(c.p);
    const Reverb coefficients = *r;
    std::vector<float> bus = c.burst == 1 ? std::vector<float>{1.0f} : noise(c.burst, 2);
    bus.resize((bus.size() + 127) / 128 * 128, 0.0f);
    double heard = 0.0;
    for (const StereoSample& s : run(*r, bus)) heard += std::fabs(s.left) + std::fabs(s.right);
    ASSERT_FALSE(is_cleared(*r));

    const std::vector<float> silence(128, 0.0f);
    std::vector<StereoSample> block(128);
    float last_level = 0.0f;
    int blocks = 0;
    for (; blocks < 200000 && !is_cleared(*r); ++blocks) {
      block.assign(128, StereoSample{0.0f, 0.0f});
      reverb_process(*r, silence.data(), block.data(), 128);
      last_level = 0.0f;
      for (const StereoSample& s : block) {
        last_level = std::max({last_level, std::fabs(s.left), std::fabs(s.right)});
        heard += std::fabs(s.left) + std::fabs(s.right);
      }
    }
    ASSERT_TRUE(is_cleared(*r)) << "after " << blocks << " blocks";
    EXPECT_GT(heard, 1e-2);  // there was a tail
    EXPECT_LT(last_level, 1e-20f);  // and it had long died away when it was cut
    EXPECT_EQ(std::memcmp(r->comb_gain, coefficients.comb_gain, sizeof(float) * 9), 0);

    block.assign(128, StereoSample{0.0f, 0.0f});
    reverb_process(*r, silence.data(), block.data(), 128);
    for (const StereoSample& s : block) {
      ASSERT_EQ(s.left, 0.0f);
      ASSERT_EQ(s.right, 0.0f);
    }
  }
}

}  // namespace
}  // namespace pel
