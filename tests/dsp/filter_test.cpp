/*
 * Checks the two-pass filter alone, then in a bank. Parameter triples go through flt_set to become
 * a mode, a cutoff coefficient and a damping; flt_process runs samples through them while low and
 * band carry the state from one call to the next. The first tests pin coefficients, single-sample
 * arithmetic and long-run behaviour; the strided and banked tests use plain flt_process runs as
 * their reference. Those comparisons are exact, so a change that alters rounding in one path has
 * to be matched in the other.
 */
#include "dsp/filter.h"
#include "support/test_rate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/common.h"
#include "dsp/fastmath.h"
#include "dsp/filter_bank.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

class FilterTest : public ::testing::Test {
 protected:
  // flt_init runs first because it clears the state and puts the stride back to 1, so a test that
  // wants another stride sets it on the returned filter. flt_set reads its array by position:
  // type, cutoff, resonance.
  static Filter make(float type, float cutoff, float resonance, int32_t rate = kReferenceRate) {
    Filter flt{};
    flt_init(flt, rate_constants(rate));
    const float values[3] = {type, cutoff, resonance};
    flt_set(flt, values);
    return flt;
  }
};

TEST_F(FilterTest, SetUpTurnsParametersIntoCoefficients) {
  struct Case { float cutoff_value, cutoff, resonance_value, damping; };
  // The cutoff coefficient follows 2^(10 * value / 128 - 10), so 64 gives 2^-5 = 0.03125. Damping
  // follows 1 - value / 128, so 64 gives 0.5 and 128 leaves no damping.
  const Case cases[] = {{0.0f, 0.0009765625f, 0.0f, 1.0f},
                        {64.0f, 0.03125f, 64.0f, 0.5f},
                        {127.0f, 0.9472880f, 127.0f, 1.0f / 128.0f},  // 2^(-10/128)
                        {128.0f, 1.0f, 128.0f, 0.0f}};
  for (const Case& c : cases) {
    const Filter flt = make(1.0f, c.cutoff_value, c.resonance_value);
    EXPECT_NEAR(flt.cutoff, c.cutoff, 1e-6f) << c.cutoff_value;
    EXPECT_EQ(flt.damping, c.damping) << c.resonance_value;
  }
  // Type 0 passes the signal through, yet its cutoff is still computed. These results are powers
  // of two and can be compared exactly, while 127 in the table above needs a tolerance.
  EXPECT_EQ(make(0.0f, 0.0f, 0.0f).cutoff, 0.0009765625f);
  EXPECT_EQ(make(0.0f, 64.0f, 0.0f).cutoff, 0.03125f);
  EXPECT_EQ(make(0.0f, 128.0f, 0.0f).cutoff, 1.0f);

  // Types round to nearest, halves to even.
  EXPECT_EQ(make(2.5f, 0.0f, 0.0f).mode, 2);
  EXPECT_EQ(make(3.5f, 0.0f, 0.0f).mode, 4);
  EXPECT_EQ(make(4.4f, 0.0f, 0.0f).mode, 4);

  // The cutoff follows the sample rate: twice the rate, half the coefficient.
  EXPECT_EQ(make(1.0f, 64.0f, 0.0f, 88200).cutoff, 0.015625f);
}

TEST_F(FilterTest, FirstSampleFollowsBothPassesExactly) {
  // f = 0.5, q = 1, input 1 from rest. Pass one: low 0, high 1, band 0.5.
  // Pass two: low 0.25, high 1 - 0.5 - 0.25 = 0.25, band 0.625. All exact in float.
  struct Case { int32_t mode; float expected; };
  // Notch equals low + high = 0.25 + 0.25, and peak equals that plus band: 0.5 + 0.625 = 1.125.
  const Case cases[] = {{kFilterLowPass, 0.25f}, {kFilterBandPass, 0.625f},
                        {kFilterHighPass, 0.25f}, {kFilterNotch, 0.5f}, {kFilterPeak, 1.125f}};
  for (const Case& c : cases) {
    Filter flt{};
    flt_init(flt, kTestRate);
    // Written directly, after flt_init, so that the hand-worked numbers depend on the update
    // alone. In each pass low += f * band, high = x - q * band - low, band += f * high; the second
    // pass adds 0.5 * 0.25 = 0.125 to band.
    flt.mode = c.mode;
    flt.cutoff = 0.5f;
    flt.damping = 1.0f;
    const float x = 1.0f;
    float y = -99.0f;
    flt_process(flt, &x, &y, 1);
    EXPECT_EQ(y, c.expected) << c.mode;
    EXPECT_EQ(flt.low, 0.25f) << c.mode;
    EXPECT_EQ(flt.band, 0.625f) << c.mode;
  }
}

TEST_F(FilterTest, ConstantInputSettles) {
  struct Case { float type, expected; };
  // Once settled on a constant 1, low equals the input, band is 0 and high is 1 - q * 0 - 1 = 0.
  // Low-pass, notch and peak therefore give 1, band-pass and high-pass 0, at each damping tried.
  const Case cases[] = {{1.0f, 1.0f}, {2.0f, 0.0f}, {3.0f, 0.0f}, {4.0f, 1.0f}, {5.0f, 1.0f}};
  for (const Case& c : cases) {
    for (const float resonance : {0.0f, 64.0f, 110.0f}) {
      Filter flt = make(c.type, 64.0f, resonance);
      const std::vector<float> ones(128, 1.0f);
      std::vector<float> out(128);
      // Frame by frame, as the voice runs it: the state carries over between calls.
      for (int frame = 0; frame < 200; ++frame) flt_process(flt, ones.data(), out.data(), 128);
      EXPECT_NEAR(out.back(), c.expected, 1e-5f) << c.type << " " << resonance;
      EXPECT_NEAR(flt.low, 1.0f, 1e-5f);
      EXPECT_NEAR(flt.band, 0.0f, 1e-5f);
    }
  }
}

// Peak magnitude of the band state over a window, after an impulse at rest.
TEST_F(FilterTest, FullResonanceRingsWithoutDecay) {
  // Resonance 128 gives damping 0, so the ringing keeps its level. Resonance 100 gives 1 - 100 /
  // 128 = 0.21875, enough to bring the tail below a thousandth of the early peak.
  struct Case { float type, resonance; bool rings; };
  const Case cases[] = {{1.0f, 128.0f, true}, {2.0f, 128.0f, true},
                        {1.0f, 100.0f, false}, {2.0f, 100.0f, false}};
  for (const Case& c : cases) {
    Filter flt = make(c.type, 64.0f, c.resonance);
    std::vector<float> signal(20000, 0.0f);
    signal[0] = 1.0f;
    // Filtered in place: from here on signal holds the output, which is what peak measures.
    flt_process(flt, signal.data(), signal.data(), static_cast<int>(signal.size()));
    auto peak = [&](int from, int to) {
      float m = 0.0f;
      for (int i = from; i < to; ++i) m = std::max(m, std::fabs(signal[i]));
      return m;
    };
    const float early = peak(0, 1000), late = peak(19000, 20000);
    // A zero early peak would make the ratios below meaningless.
    ASSERT_GT(early, 0.0f);
    if (c.rings) {
      EXPECT_NEAR(late / early, 1.0f, 0.05f) << c.type;
    } else {
      EXPECT_LT(late / early, 1e-3f) << c.type << " " << c.resonance;
    }
  }
}

TEST_F(FilterTest, ResponseUsesLowThreeBits) {
  std::array<float, 64> input;
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.3f * static_cast<float>(i));

  struct Case { float type; float same_as; };
  // The response is the rounded type masked with 7: 125 = 120 + 5 gives 5, and -3 ends in the bits
  // 101, which is also 5. Codes 6 and 7 behave as 0, the pass-through.
  const Case cases[] = {{9.0f, 1.0f},   {10.0f, 2.0f}, {11.0f, 3.0f}, {12.0f, 4.0f},
                        {13.0f, 5.0f},  {125.0f, 5.0f}, {8.0f, 0.0f}, {6.0f, 0.0f},
                        {7.0f, 0.0f},   {14.0f, 0.0f}, {128.0f, 0.0f}, {-3.0f, 5.0f}};
  for (const Case& c : cases) {
    Filter masked = make(c.type, 90.0f, 60.0f);
    Filter plain = make(c.same_as, 90.0f, 60.0f);
    std::array<float, 64> a{}, b{};
    flt_process(masked, input.data(), a.data(), 64);
    flt_process(plain, input.data(), b.data(), 64);
    EXPECT_EQ(a, b) << c.type;
  }
}

TEST_F(FilterTest, PassThroughCopiesOrLeavesAloneAndHoldsState) {
  for (const float type : {0.0f, 6.0f, 7.0f, 8.0f}) {
    Filter flt = make(type, 64.0f, 0.0f);
    // Non-zero state, so that clearing it or updating it would both show in the checks at the end.
    flt.low = 0.5f;
    flt.band = -0.25f;
    std::array<float, 8> in = {1, 2, 3, 4, 5, 6, 7, 8};
    std::array<float, 8> out{};
    flt_process(flt, in.data(), out.data(), 8);
    EXPECT_EQ(out, in);
    const std::array<float, 8> before = in;
    flt_process(flt, in.data(), in.data(), 8);
    EXPECT_EQ(in, before);
    EXPECT_EQ(flt.low, 0.5f);
    EXPECT_EQ(flt.band, -0.25f);
  }
}

TEST_F(FilterTest, StrideTwoFiltersOneChannelOfAnInterleavedRun) {
  constexpr int kCount = 100;
  std::vector<float> right(kCount), interleaved(2 * kCount);
  for (int i = 0; i < kCount; ++i) {
    right[i] = std::sin(0.05f * static_cast<float>(i)) + (i % 7 == 0 ? 1.0f : 0.0f);
    // The other channel holds values from 1000 up, so a stray read from it would throw the
    // filtered side far off.
    interleaved[2 * i] = 1000.0f + static_cast<float>(i);
    interleaved[2 * i + 1] = right[i];
  }
  for (const float type : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
    Filter mono = make(type, 80.0f, 100.0f);
    std::vector<float> expected(kCount);
    flt_process(mono, right.data(), expected.data(), kCount);

    // In place, and into a separate output buffer.
    for (const bool in_place : {true, false}) {
      Filter side = make(type, 80.0f, 100.0f);
      side.stride = 2;
      std::vector<float> buffer = interleaved;
      // The -7 marks slots the filter must not write; in the separate-output case the even ones
      // have to keep it.
      std::vector<float> out(2 * kCount, -7.0f);
      float* dest = in_place ? buffer.data() : out.data();
      // Both pointers start at the right channel's first sample, and the count is in samples of
      // that channel, not in floats: 100 samples cover the odd indices 1 to 199.
      flt_process(side, buffer.data() + 1, dest + 1, kCount);
      for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(dest[2 * i + 1], expected[i]) << type << " " << i;
        EXPECT_EQ(dest[2 * i], in_place ? interleaved[2 * i] : -7.0f) << type << " " << i;
        EXPECT_EQ(buffer[2 * i], interleaved[2 * i]);
      }
      EXPECT_EQ(side.low, mono.low);
      EXPECT_EQ(side.band, mono.band);
    }
  }

  // A strided pass-through copies its own channel only.
  Filter side = make(0.0f, 80.0f, 100.0f);
  side.stride = 2;
  std::vector<float> out(2 * kCount, -7.0f);
  flt_process(side, interleaved.data() + 1, out.data() + 1, kCount);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(out[2 * i + 1], right[i]);
    EXPECT_EQ(out[2 * i], -7.0f);
  }
}

TEST_F(FilterTest, InitClearsStateAndStride) {
  Filter flt{};
  flt.low = 3.0f;
  flt.band = 4.0f;
  flt.stride = 2;
  flt_init(flt, kTestRate);
  EXPECT_EQ(flt.low, 0.0f);
  EXPECT_EQ(flt.band, 0.0f);
  EXPECT_EQ(flt.stride, 1);
}

// The bank runs frames in blocks of rows, with chains in series several samples
// behind their inputs: frames shorter than a block or than a chain's lag, and
// frames up to the longest, must come out as one filter at a time gives them.
TEST_F(FilterTest, BankMatchesSingleFiltersAtEveryFrameLength) {
  for_each_lane_variant([&] {
    for (const int n : {1, 3, 8, 9, 140, 279, kMaxFrame}) {
      SCOPED_TRACE(testing::Message() << "n " << n);
      // Three in series, ramped; two in parallel, mixed and ramped; two in
      // parallel into a third; one alone.
      std::array<Filter, 9> filters;
      // Types cycle through 1 to 5, so no lane here is a pass-through. Cutoffs run from 40 to 112
      // and resonances from 20 to 108.
      for (int f = 0; f < 9; ++f) filters[f] = make(static_cast<float>(1 + f % 5), 40.0f + 9.0f * f, 20.0f + 11.0f * f);
      std::vector<std::vector<float>> buffers(4, std::vector<float>(kMaxFrame));
      for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < n; ++i) buffers[b][i] = std::sin(0.05f * static_cast<float>((b + 1) * i)) + 0.3f * b;
      }
      // Copied before anything runs, so both paths start from the same filter state and the same
      // input.
      std::array<Filter, 9> single = filters;
      std::vector<std::vector<float>> expected = buffers;
      float amps[2] = {0.25f, 0.75f}, single_amps[2] = {0.25f, 0.75f};
      const float steps[2] = {0.001f, -0.002f};

      float* x = expected[0].data();
      for (int f = 0; f < 3; ++f) flt_process(single[f], x, x, n);
      // The amp is applied first and stepped afterwards: sample 0 is scaled by 0.25, sample 1 by
      // 0.251. The ramp is built by repeated addition, because 0.25 + i * 0.001 could round
      // differently and break the exact comparison.
      for (int i = 0; i < n; ++i) {
        x[i] = x[i] * single_amps[0];
        single_amps[0] = single_amps[0] + steps[0];
      }
      std::vector<float> second(kMaxFrame);
      x = expected[1].data();
      // The second parallel filter goes first, into its own buffer, because the next call
      // overwrites x, the input they share.
      flt_process(single[4], x, second.data(), n);
      flt_process(single[3], x, x, n);
      for (int i = 0; i < n; ++i) {
        x[i] = (x[i] * 0.5f + second[i] * 0.8f) * single_amps[1];
        single_amps[1] = single_amps[1] + steps[1];
      }
      x = expected[2].data();
      flt_process(single[6], x, second.data(), n);
      flt_process(single[5], x, x, n);
      for (int i = 0; i < n; ++i) x[i] = x[i] * 0.9f + second[i] * 0.3f;
      flt_process(single[7], x, x, n);
      flt_process(single[8], expected[3].data(), expected[3].data(), n);

      // A lane reads a buffer or, when that pointer is null, the lanes named by its two indices.
      // With the second index at -1 the source passes unscaled and the zero mixes have no effect.
      // Lane 7 gets 0.9 * lane 5 + 0.3 * lane 6 and is listed after both.
      const FilterLane lanes[9] = {
          {&filters[0], buffers[0].data(), -1, -1, 0.0f, 0.0f}, {&filters[1], nullptr, 0, -1, 0.0f, 0.0f},
          {&filters[2], nullptr, 1, -1, 0.0f, 0.0f},           {&filters[3], buffers[1].data(), -1, -1, 0.0f, 0.0f},
          {&filters[4], buffers[1].data(), -1, -1, 0.0f, 0.0f}, {&filters[5], buffers[2].data(), -1, -1, 0.0f, 0.0f},
          {&filters[6], buffers[2].data(), -1, -1, 0.0f, 0.0f}, {&filters[7], nullptr, 5, 6, 0.9f, 0.3f},
          {&filters[8], buffers[3].data(), -1, -1, 0.0f, 0.0f},
      };
      // An output takes one lane, or two with their mixes, and scales the result only if it has an
      // amp pointer. The destinations are the same buffers the lanes read, so input must be
      // consumed before it is overwritten.
      const FilterOutput outputs[4] = {
          {buffers[0].data(), 2, -1, 0.0f, 0.0f, &amps[0], steps[0]},
          {buffers[1].data(), 3, 4, 0.5f, 0.8f, &amps[1], steps[1]},
          {buffers[2].data(), 7, -1, 0.0f, 0.0f, nullptr, 0.0f},
          {buffers[3].data(), 8, -1, 0.0f, 0.0f, nullptr, 0.0f},
      };
      flt_process_bank(bank_scratch(), lanes, 9, outputs, 4, n);
      for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(buffers[b][i], expected[b][i]) << "buffer " << b << " sample " << i;
      }
      for (int f = 0; f < 9; ++f) {
        EXPECT_EQ(filters[f].low, single[f].low) << "filter " << f;
        EXPECT_EQ(filters[f].band, single[f].band) << "filter " << f;
      }
      // The bank writes the amp back after n steps, so a following frame can continue the ramp
      // from there.
      EXPECT_EQ(amps[0], single_amps[0]);
      EXPECT_EQ(amps[1], single_amps[1]);
    }
  });
}

}  // namespace
}  // namespace pel
