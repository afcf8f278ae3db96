#include "dsp/reverb.h"

#include <cfenv>
#include <cstring>

#include "dsp/fastmath.h"

namespace pel {

namespace {

// Ring lengths in samples, in ring order; fixed, independent of the sample rate.
inline constexpr int32_t kRingLength[12] = {1309, 1635, 1811, 1926, 220, 74,
                                            1327, 1631, 1833, 1901, 205, 77};

constexpr int32_t ring_offset(int ring) {
  int32_t offset = 0;
  for (int i = 0; i < ring; ++i) offset += kRingLength[i];
  return offset;
}
static_assert(ring_offset(12) == kReverbRingTotal);
inline constexpr int kRightRings = 6;  // index of the right side's first ring

// Gain bases: each is exp(-2.61e-5 * L) for the left ring length L of its line,
// so every line loses the same level per sample.
inline constexpr float kCombBase[4] = {0.966384590f, 0.958186388f, 0.953783929f, 0.950933158f};
inline constexpr float kAllpassBase[2] = {0.994260073f, 0.998044729f};

// The coefficients as locals for a block; ring stores could otherwise alias them.
struct Coefficients {
  float comb_gain[4];
  float allpass_gain[2];
  float input_gain;
  float damp;
  float lowcut;
};

// A ring of the network: its storage and its position, carried in locals.
struct Ring {
  float* data;
  int32_t length;
  int32_t pos;

  // The sample written one ring length ago.
  float oldest() const { return data[pos]; }
  // Overwrites the oldest sample and moves on to the next one.
  void push(float value) {
    data[pos] = value;
    if (++pos == length) pos = 0;
  }
};

// One side over the whole block: the sides share only the input and the
// coefficients, so running them one after the other gives the same results.
void process_side(Reverb& reverb, const Coefficients& c, int side, const float* bus,
                  StereoSample* mix, float StereoSample::*channel, int n) {
  const int first = side * kRightRings;
  Ring ring[6];
  for (int r = 0; r < 6; ++r) {
    ring[r] = {reverb.rings + ring_offset(first + r), kRingLength[first + r],
               reverb.positions[first + r]};
  }
  float* state = reverb.comb_state + side * 4;
  float s1 = state[0], s2 = state[1], s3 = state[2], s4 = state[3];
  float lp = reverb.lowcut_state[side];

  for (int i = 0; i < n; ++i) {
    const float x = bus[i] * c.input_gain;
    // Combs 2 and 4 take the input inverted, so the undelayed parts cancel in the sum.
    s1 = s1 + c.damp * (c.comb_gain[0] * ring[0].oldest() + x - s1);
    ring[0].push(s1);
    s2 = s2 + c.damp * (c.comb_gain[1] * ring[1].oldest() - x - s2);
    ring[1].push(s2);
    s3 = s3 + c.damp * (c.comb_gain[2] * ring[2].oldest() + x - s3);
    ring[2].push(s3);
    s4 = s4 + c.damp * (c.comb_gain[3] * ring[3].oldest() - x - s4);
    ring[3].push(s4);
    const float sum = s1 + s2 + s3 + s4;

    float a = sum;
    for (int k = 0; k < 2; ++k) {
      const float g = c.allpass_gain[k];
      Ring& line = ring[4 + k];
      const float b = line.oldest();
      const float v = a + g * b;
      line.push(v);
      a = b - g * v;
    }

    lp = lp + c.lowcut * (a - lp);
    mix[i].*channel += a - lp;
  }

  for (int r = 0; r < 6; ++r) reverb.positions[first + r] = ring[r].pos;
  state[0] = s1;
  state[1] = s2;
  state[2] = s3;
  state[3] = s4;
  reverb.lowcut_state[side] = lp;
}

}  // namespace

void reverb_init(Reverb& reverb) { std::memset(&reverb, 0, sizeof reverb); }

void reverb_clear(Reverb& reverb) {
  std::memset(reverb.positions, 0, sizeof reverb.positions);
  std::memset(reverb.comb_state, 0, sizeof reverb.comb_state);
  std::memset(reverb.lowcut_state, 0, sizeof reverb.lowcut_state);
  std::memset(reverb.rings, 0, sizeof reverb.rings);
}

void reverb_set(Reverb& reverb, const float* p) {
  const float r = rate_scale;
  // Decay time grows with ((p0 + 1) / 64)^2: 6.0 s at p0 = 63 and 44.1 kHz.
  const float q = 64.0f / (p[0] + 1.0f);
  const float exponent = q * q * r;
  for (int k = 0; k < 4; ++k) reverb.comb_gain[k] = power(kCombBase[k], exponent);
  for (int k = 0; k < 2; ++k) reverb.allpass_gain[k] = power(kAllpassBase[k], exponent);
  reverb.damp = p[1] / 128.0f * r;
  const float cut = p[2] / 128.0f;
  const float cut2 = cut * cut;
  reverb.lowcut = cut2 * cut2 * r;
  reverb.input_gain = p[3] / 128.0f;
}

void reverb_process(Reverb& reverb, const float* bus, StereoSample* mix, int n) {
  const Coefficients c = {{reverb.comb_gain[0], reverb.comb_gain[1], reverb.comb_gain[2],
                           reverb.comb_gain[3]},
                          {reverb.allpass_gain[0], reverb.allpass_gain[1]},
                          reverb.input_gain,
                          reverb.damp,
                          reverb.lowcut};
  // Subnormals in the feedback loops would slow the arithmetic down; instead of
  // testing values per sample, a block in which any result underflowed ends by
  // cutting the tail. Every result of the block is stored before the flag is read.
  std::feclearexcept(FE_UNDERFLOW);
  process_side(reverb, c, 0, bus, mix, &StereoSample::left, n);
  process_side(reverb, c, 1, bus, mix, &StereoSample::right, n);
  if (std::fetestexcept(FE_UNDERFLOW)) reverb_clear(reverb);
}

}  // namespace pel
