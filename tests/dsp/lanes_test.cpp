// The modules that work on several samples or several filters at once must give,
// bit for bit, what they give one sample at a time (their one-sample paths are the
// plain per-sample recurrences), in both variants of the lane kernels.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/delay_line.h"
#include "support/test_rate.h"
#include "dsp/fastmath.h"
#include "dsp/filter_bank.h"
#include "dsp/oscillator.h"
#include "dsp/reverb.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

bool same_bits(const float* a, const float* b, size_t count) { return std::memcmp(a, b, count * sizeof(float)) == 0; }

uint32_t next(uint32_t& seed) {
  seed = lcg_next(seed);
  return seed;
}

float unit(uint32_t& seed) { return phase_to_unit(next(seed)); }

// FM's exact remainder without the library call: the value and the sign of
// fmodf, over floats of every magnitude and sign (the fast path covers |x| below
// 2^24, the rest is fmodf itself).
TEST(Lanes, RemainderOfTwoPiIsFmodf) {
  for (uint64_t bits = 0; bits < 0x100000000ull; bits += 4093) {
    float x;
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&x, &b, sizeof x);
    const float expected = std::fmod(x, kTwoPi), got = remainder_two_pi(x);
    ASSERT_TRUE(same_bits(&expected, &got, 1) || (expected != expected && got != got)) << x;
  }
}

TEST(Lanes, OscillatorBlocksEqualSingleSamples) {
  for_each_lane_variant([] {
    uint32_t seed = 12345;
    for (int trial = 0; trial < 400; ++trial) {
      Oscillator a{};
      osc_init(a, kTestRate, 1);
      a.mode = 1 + trial % 5;
      a.flags = (trial / 5) % 2;
      a.phase = next(seed);
      // Steps from a few cycles per second up to half a cycle per sample, now and
      // then one below 2^9 (a zero step as a float); widths anywhere, 0 included.
      a.step = trial % 23 == 0 ? next(seed) & 0x1ffu : next(seed) >> (trial % 12);
      a.width = trial % 17 == 0 ? 0u : next(seed);
      a.gain = unit(seed);
      a.noise_freq = unit(seed) * 0.5f;
      a.noise_damp = unit(seed);
      a.seed = next(seed);
      Oscillator b = a;
      std::array<float, 131> block{}, single{};
      // FM takes the buffer as its modulator: some arguments leave 0 .. 4 pi.
      for (size_t i = 0; i < block.size(); ++i) block[i] = single[i] = (unit(seed) - 0.5f) * 6.0f;
      osc_render(a, block.data(), static_cast<int>(block.size()));
      for (size_t i = 0; i < single.size(); ++i) osc_render(b, &single[i], 1);
      ASSERT_TRUE(same_bits(block.data(), single.data(), block.size())) << "trial " << trial;
      EXPECT_EQ(a.phase, b.phase);
      EXPECT_EQ(a.seed, b.seed);
    }
  });
}

TEST(Lanes, NoiseLanesEqualTheOscillator) {
  uint32_t seed = 99;
  std::array<Oscillator, 7> lanes{}, single{};
  std::array<std::array<float, 128>, 7> out{}, expected{};
  Oscillator* oscs[7];
  float* outs[7];
  for (int k = 0; k < 7; ++k) {
    osc_init(lanes[k], kTestRate, 1);
    lanes[k].mode = 4;
    lanes[k].flags = 0;
    lanes[k].gain = unit(seed);
    lanes[k].noise_freq = unit(seed) * 0.3f;
    lanes[k].noise_damp = unit(seed);
    lanes[k].seed = next(seed);
    single[k] = lanes[k];
    oscs[k] = &lanes[k];
    outs[k] = out[k].data();
  }
  osc_noise_lanes(oscs, outs, 7, 128);
  for (int k = 0; k < 7; ++k) {
    osc_render(single[k], expected[k].data(), 128);  // adds to zeros
    EXPECT_TRUE(same_bits(out[k].data(), expected[k].data(), 128)) << "lane " << k;
    EXPECT_EQ(lanes[k].seed, single[k].seed);
    EXPECT_EQ(lanes[k].noise_low, single[k].noise_low);
    EXPECT_EQ(lanes[k].noise_band, single[k].noise_band);
  }
}

// A voice-like chain for the bank and its one-filter-at-a-time reference.
struct Chain {
  std::array<Filter, 3> filter{};
  int stages = 1;        // 1..3
  bool parallel = false;  // stages 1 and 2 on the input, mixed; stage 3 after
  float mix1 = 1.0f, mix2 = 1.0f;
  bool ramp = false;
  float amp = 0.0f, amp_step = 0.0f;
  std::array<float, 128> buffer{};
};

void reference(Chain& c, int n) {
  float* x = c.buffer.data();
  if (c.parallel) {
    std::array<float, 128> second{};
    flt_process(c.filter[1], x, second.data(), n);
    flt_process(c.filter[0], x, x, n);
    for (int i = 0; i < n; ++i) x[i] = x[i] * c.mix1 + second[i] * c.mix2;
    if (c.stages == 3) flt_process(c.filter[2], x, x, n);
  } else {
    for (int s = 0; s < c.stages; ++s) flt_process(c.filter[s], x, x, n);
  }
  if (c.ramp) {
    for (int i = 0; i < n; ++i) {
      x[i] = x[i] * c.amp;
      c.amp = c.amp + c.amp_step;
    }
  }
}

TEST(Lanes, FilterBankEqualsOneFilterAtATime) {
  for_each_lane_variant([] {
    uint32_t seed = 7;
    for (int trial = 0; trial < 60; ++trial) {
      const int n = trial % 3 == 0 ? 37 : 128;
      std::vector<Chain> chains(2 + trial % 9), expected;  // up to 30 lanes
      for (size_t v = 0; v < chains.size(); ++v) {
        Chain& c = chains[v];
        c.stages = 1 + next(seed) % 3;
        c.parallel = c.stages >= 2 && next(seed) % 2 == 0;
        c.mix1 = unit(seed);
        c.mix2 = unit(seed);
        c.ramp = next(seed) % 2 == 0;
        c.amp = unit(seed);
        c.amp_step = (unit(seed) - 0.5f) / 128.0f;
        for (Filter& f : c.filter) {
          flt_init(f, kTestRate);
          // Every response code, pass-through ones included; any cutoff and resonance.
          const float values[3] = {static_cast<float>(next(seed) % 8), unit(seed) * 128.0f, unit(seed) * 128.0f};
          flt_set(f, values);
          f.low = unit(seed) - 0.5f;
          f.band = unit(seed) - 0.5f;
        }
        for (float& x : c.buffer) x = unit(seed) * 2.0f - 1.0f;
      }
      expected = chains;
      for (Chain& c : expected) reference(c, n);

      std::vector<FilterLane> lanes;
      std::vector<FilterOutput> outputs;
      for (Chain& c : chains) {
        const int first = static_cast<int>(lanes.size());
        FilterOutput out{c.buffer.data(), first, -1, 0.0f, 0.0f, c.ramp ? &c.amp : nullptr, c.amp_step};
        lanes.push_back({&c.filter[0], c.buffer.data(), -1, -1, 0.0f, 0.0f});
        if (c.parallel) {
          lanes.push_back({&c.filter[1], c.buffer.data(), -1, -1, 0.0f, 0.0f});
          if (c.stages == 3) {
            lanes.push_back({&c.filter[2], nullptr, first, first + 1, c.mix1, c.mix2});
            out.lane_a = first + 2;
          } else {
            out.lane_b = first + 1;
            out.mix_a = c.mix1;
            out.mix_b = c.mix2;
          }
        } else {
          for (int s = 1; s < c.stages; ++s) lanes.push_back({&c.filter[s], nullptr, first + s - 1, -1, 0.0f, 0.0f});
          out.lane_a = first + c.stages - 1;
        }
        outputs.push_back(out);
      }
      ASSERT_LE(lanes.size(), static_cast<size_t>(kBankLanes));
      flt_process_bank(bank_scratch(), lanes.data(), static_cast<int>(lanes.size()), outputs.data(),
                       static_cast<int>(outputs.size()), n);
      for (size_t v = 0; v < chains.size(); ++v) {
        SCOPED_TRACE(testing::Message() << "trial " << trial << " chain " << v);
        EXPECT_TRUE(same_bits(chains[v].buffer.data(), expected[v].buffer.data(), n));
        for (int s = 0; s < 3; ++s) {
          EXPECT_EQ(chains[v].filter[s].low, expected[v].filter[s].low);
          EXPECT_EQ(chains[v].filter[s].band, expected[v].filter[s].band);
        }
        EXPECT_EQ(chains[v].amp, expected[v].amp);
      }
    }
  });
}

TEST(Lanes, DelayBlocksEqualSingleSamples) {
  uint32_t seed = 3;
  for (int trial = 0; trial < 80; ++trial) {
    const bool global = trial % 2 == 1;
    const int size = global ? kDelayRing : kChorusRing;
    // Half the trials take the format's whole byte range: base delays above 128
    // with a deep modulation reach past the ring, where the taps wrap onto the
    // slots a block of four has just written.
    const float top = trial % 4 < 2 ? 128.0f : 255.0f;
    std::vector<float> memory(4 * static_cast<size_t>(size));
    DelayLine a{};
    a.buffer_left = memory.data();
    a.buffer_right = memory.data() + size;
    a.mask = size - 1;
    dl_init(a, kTestRate);
    // Short base delays too, where the blocks must not run.
    const float p[7] = {unit(seed) * 128.0f, unit(seed) * 128.0f, trial % 5 == 0 ? 0.0f : unit(seed) * top,
                        unit(seed) * top,    unit(seed) * 128.0f, unit(seed) * top,   unit(seed) * 128.0f};
    dl_set(a, p);
    a.write_pos = static_cast<int32_t>(next(seed) & static_cast<uint32_t>(a.mask));
    for (int i = 0; i < 2 * size; ++i) memory[i] = unit(seed) - 0.5f;
    DelayLine b = a;
    b.buffer_left = memory.data() + 2 * size;
    b.buffer_right = memory.data() + 3 * size;
    std::memcpy(b.buffer_left, a.buffer_left, 2 * sizeof(float) * static_cast<size_t>(size));
    for (int frame = 0; frame < 20; ++frame) {
      std::array<StereoSample, 128> block, single;
      std::array<float, 128> bus;
      for (int i = 0; i < 128; ++i) {
        bus[i] = unit(seed) - 0.5f;
        block[i] = single[i] = {unit(seed) - 0.5f, unit(seed) - 0.5f};
      }
      if (global) {
        delay_process(a, bus.data(), block.data(), 128);
        for (int i = 0; i < 128; ++i) delay_process(b, &bus[i], &single[i], 1);
      } else {
        chorus_process(a, block.data(), 128);
        for (int i = 0; i < 128; ++i) chorus_process(b, &single[i], 1);
      }
      ASSERT_TRUE(same_bits(&block[0].left, &single[0].left, 256)) << "trial " << trial << " frame " << frame;
    }
    EXPECT_TRUE(same_bits(a.buffer_left, b.buffer_left, 2 * static_cast<size_t>(size)));
    EXPECT_EQ(a.write_pos, b.write_pos);
    EXPECT_EQ(a.lfo_phase, b.lfo_phase);
  }
}

TEST(Lanes, ReverbBlocksEqualSingleSamples) {
  for_each_lane_variant([] {
    auto a = std::make_unique<Reverb>();
    reverb_init(*a, kTestRate);
    const float p[4] = {70, 100, 30, 110};
    reverb_set(*a, p);
    auto b = std::make_unique<Reverb>(*a);
    uint32_t seed = 5;
    for (int frame = 0; frame < 200; ++frame) {
      std::array<float, 128> bus;
      std::array<StereoSample, 128> block{}, single{};
      for (float& x : bus) x = frame < 100 ? unit(seed) - 0.5f : 0.0f;
      reverb_process(*a, bus.data(), block.data(), 128);
      for (int i = 0; i < 128; ++i) reverb_process(*b, &bus[i], &single[i], 1);
      ASSERT_TRUE(same_bits(&block[0].left, &single[0].left, 256)) << "frame " << frame;
    }
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(Reverb)), 0);
  });
}

}  // namespace
}  // namespace pel
