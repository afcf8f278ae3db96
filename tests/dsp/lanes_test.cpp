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

#if !defined(PEL_LANES_SCALAR)
// The scalar set and the target's own (SSE2 on x86-64, where this holds the
// scalar set to SSE2; NEON on aarch64, where it holds the NEON instructions to
// the scalar rules) give the same for every operation, at the inputs where
// IEEE or the languages leave a choice: NaN and zeros of both signs in min and
// max, the -2^31 of an out-of-range conversion, halves in rounding,
// subnormals, infinities, values just inside and outside the 32-bit range.
namespace sse = lanes4;
namespace sc = scalar4;

template <class A, class B>
bool same_register(const A& a, const B& b) {
  static_assert(sizeof(A) == sizeof(B));
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Float lanes bit for bit, but any NaN equals any NaN: which of two NaN
// operands a sum keeps is the compiler's choice (it may swap the operands) in
// every line of scalar code too, and a NaN is silence at the output.
bool same_floats(sc::VF a, sse::VF b) {
  float x[4], y[4];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  for (int k = 0; k < 4; ++k) {
    if (x[k] != x[k] && y[k] != y[k]) continue;
    if (std::memcmp(&x[k], &y[k], sizeof x[k]) != 0) return false;
  }
  return true;
}

std::vector<float> edge_floats() {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 3.5f,
                           INFINITY, -INFINITY, NAN, -NAN, 1e-45f, -1e-45f, 1.17549435e-38f, -1.17549435e-38f,
                           5.9e-39f, 3e38f, -3e38f, 2147483648.0f, -2147483648.0f, 2147483520.0f,
                           -2147483520.0f, 4294967296.0f, -2147483904.0f, 8388608.5f, 8388609.0f,
                           0.49999997f, -0.49999997f, 1e10f, -1e10f, 65535.5f, 32767.5f, -32768.5f, 40000.0f};
  uint32_t seed = 7;
  for (int i = 0; i < 64; ++i) {
    seed = lcg_next(seed);
    float f;
    std::memcpy(&f, &seed, sizeof f);
    xs.push_back(f);  // any bit pattern: NaNs with payloads, subnormals, huge values
  }
  for (int k = 0; k < 3; ++k) xs.push_back(0.25f);
  return xs;
}

TEST(Lanes, ScalarSetEqualsSse2OnEdgeInputs) {
  const std::vector<float> xs = edge_floats();
  // Every pair of inputs meets in lane 0 (and the next three pairs beside it).
  const size_t count = xs.size() - 3;
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(::testing::Message() << "inputs " << i << ", " << j);
      const sc::VF a = sc::loadu(&xs[i]), b = sc::loadu(&xs[j]);
      const sse::VF sa = sse::loadu(&xs[i]), sb = sse::loadu(&xs[j]);
      const sc::VI ai = sc::asi(a), bi = sc::asi(b);
      const sse::VI sai = sse::asi(sa), sbi = sse::asi(sb);
      struct FloatOp {
        const char* name;
        sc::VF scalar;
        sse::VF reference;
      };
      const FloatOp float_ops[] = {
          {"addf", sc::addf(a, b), sse::addf(sa, sb)},
          {"subf", sc::subf(a, b), sse::subf(sa, sb)},
          {"mulf", sc::mulf(a, b), sse::mulf(sa, sb)},
          {"divf", sc::divf(a, b), sse::divf(sa, sb)},
          {"maxf", sc::maxf(a, b), sse::maxf(sa, sb)},
          {"minf", sc::minf(a, b), sse::minf(sa, sb)},
          {"andf", sc::andf(a, b), sse::andf(sa, sb)},
          {"orf", sc::orf(a, b), sse::orf(sa, sb)},
          {"xorf", sc::xorf(a, b), sse::xorf(sa, sb)},
          {"andnotf", sc::andnotf(a, b), sse::andnotf(sa, sb)},
          {"gef", sc::gef(a, b), sse::gef(sa, sb)},
          {"ltf", sc::ltf(a, b), sse::ltf(sa, sb)},
          {"gtf", sc::gtf(a, b), sse::gtf(sa, sb)},
          {"eqf", sc::eqf(a, b), sse::eqf(sa, sb)},
          {"orderedf", sc::orderedf(a, b), sse::orderedf(sa, sb)},
          {"rootf", sc::rootf(a), sse::rootf(sa)},
          {"to_float", sc::to_float(ai), sse::to_float(sai)},
          {"select", sc::select(bi, a, b), sse::select(sbi, sa, sb)},
          {"lefts", sc::lefts(a, b), sse::lefts(sa, sb)},
          {"rights", sc::rights(a, b), sse::rights(sa, sb)},
          {"pairs_lo", sc::pairs_lo(a, b), sse::pairs_lo(sa, sb)},
          {"pairs_hi", sc::pairs_hi(a, b), sse::pairs_hi(sa, sb)},
          {"low_high", sc::low_high(a, b), sse::low_high(sa, sb)},
          {"low_pair_twice", sc::low_pair_twice(a), sse::low_pair_twice(sa)},
          {"high_pair_twice", sc::high_pair_twice(a), sse::high_pair_twice(sa)},
          {"splat0", sc::splat0(a), sse::splat0(sa)},
          {"splat1", sc::splat1(a), sse::splat1(sa)},
          {"add_lane0", sc::add_lane0(a, b), sse::add_lane0(sa, sb)},
          {"sub_lane0", sc::sub_lane0(a, b), sse::sub_lane0(sa, sb)},
          {"mul_lane0", sc::mul_lane0(a, b), sse::mul_lane0(sa, sb)},
          {"load2", sc::load2(&xs[i]), sse::load2(&xs[i])},
          {"load_lane0", sc::load_lane0(&xs[i]), sse::load_lane0(&xs[i])},
      };
      for (const FloatOp& op : float_ops) EXPECT_TRUE(same_floats(op.scalar, op.reference)) << op.name;
      struct IntOp {
        const char* name;
        sc::VI scalar;
        sse::VI reference;
      };
      sc::VI low, high;
      sse::VI sse_low, sse_high;
      sc::mul_wide(ai, static_cast<uint32_t>(bi[1]), low, high);
      sse::mul_wide(sai, static_cast<uint32_t>(bi[1]), sse_low, sse_high);
      const IntOp int_ops[] = {
          {"round_to_int", sc::round_to_int(a), sse::round_to_int(sa)},
          {"pack_i16", sc::pack_i16(sc::round_to_int(a), sc::round_to_int(b)),
           sse::pack_i16(sse::round_to_int(sa), sse::round_to_int(sb))},
          {"addi", sc::addi(ai, bi), sse::addi(sai, sbi)},
          {"subi", sc::subi(ai, bi), sse::subi(sai, sbi)},
          {"lti", sc::lti(ai, bi), sse::lti(sai, sbi)},
          {"eqi", sc::eqi(ai, bi), sse::eqi(sai, sbi)},
          {"sign_fill", sc::sign_fill(ai), sse::sign_fill(sai)},
          {"shift8", sc::shift8(ai), sse::shift8(sai)},
          {"shift9", sc::shift9(ai), sse::shift9(sai)},
          {"shift23", sc::shift23(ai), sse::shift23(sai)},
          {"shift_left1", sc::shift_left1(ai), sse::shift_left1(sai)},
          {"andnoti", sc::andnoti(ai, bi), sse::andnoti(sai, sbi)},
          {"lane_steps", sc::lane_steps(bi[2]), sse::lane_steps(static_cast<uint32_t>(bi[2]))},
          {"mul_wide low", low, sse_low},
          {"mul_wide high", high, sse_high},
      };
      for (const IntOp& op : int_ops) EXPECT_TRUE(same_register(op.scalar, op.reference)) << op.name;
      EXPECT_EQ(sc::movemask(a), sse::movemask(sa));
      EXPECT_EQ(sc::lanes_equal(ai), sse::lanes_equal(sai));
      EXPECT_EQ(sc::lane0i(ai), sse::lane0i(sai));

      sc::VF r[4] = {a, b, sc::mulf(a, b), sc::subf(b, a)};
      sse::VF sr[4] = {sa, sb, sse::mulf(sa, sb), sse::subf(sb, sa)};
      sc::transpose(r[0], r[1], r[2], r[3]);
      sse::transpose(sr[0], sr[1], sr[2], sr[3]);
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_register(r[k], sr[k])) << "transpose row " << k;
      float pairs[8], sse_pairs[8];
      sc::store_pairs(pairs, a, b);
      sse::store_pairs(sse_pairs, sa, sb);
      EXPECT_EQ(std::memcmp(pairs, sse_pairs, sizeof pairs), 0) << "store_pairs";
    }
    EXPECT_EQ(round_i32_portable(xs[i]), round_i32(xs[i])) << xs[i];
  }
}

#endif

#if defined(PEL_LANES_SSE2)
// Every float's rounding to int32, in steps that cross every binade.
TEST(Lanes, PortableRoundingEqualsTheConversionInstruction) {
  for (uint64_t bits = 0; bits < 0x100000000ull; bits += 997) {
    float x;
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&x, &b, sizeof x);
    ASSERT_EQ(round_i32_portable(x), round_i32(x)) << x;
  }
}
#endif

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
