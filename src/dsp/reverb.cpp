#include "dsp/reverb.h"

#include <cfenv>
#include <cstring>

#include <xmmintrin.h>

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

// A run of samples in which no ring wraps: every ring is then a plain array, and
// every value a run reads was written one ring length ago, before the run. So the
// reads, the comb inputs, the sums and the all-passes go four samples at a time;
// only the comb and low-cut recurrences are chains from sample to sample. The four
// combs of a side run their chains side by side in the lanes of one register, and
// the low cut's chain runs beside them. Every value is formed by the same float
// operations as one sample at a time.
struct Side {
  float* comb[4];     // at their positions for the run
  float* allpass[2];
  __m128 state;       // the four comb states
  float lp;           // low-cut state
};

// Four samples of one side, j to j + 3: returns the four outputs.
inline __m128 side_block(const Coefficients& c, Side& side, __m128 in, int j) {
  const __m128 damp = _mm_set1_ps(c.damp);
  // u = gain * oldest + x; combs 2 and 4 take -x, so the undelayed parts cancel in the sum.
  __m128 u0 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(c.comb_gain[0]), _mm_loadu_ps(side.comb[0] + j)), in);
  __m128 u1 = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(c.comb_gain[1]), _mm_loadu_ps(side.comb[1] + j)), in);
  __m128 u2 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(c.comb_gain[2]), _mm_loadu_ps(side.comb[2] + j)), in);
  __m128 u3 = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(c.comb_gain[3]), _mm_loadu_ps(side.comb[3] + j)), in);
  // One register per sample, one lane per comb: s = s + damp * (u - s).
  _MM_TRANSPOSE4_PS(u0, u1, u2, u3);
  const __m128 s = side.state;
  __m128 s0 = _mm_add_ps(s, _mm_mul_ps(damp, _mm_sub_ps(u0, s)));
  __m128 s1 = _mm_add_ps(s0, _mm_mul_ps(damp, _mm_sub_ps(u1, s0)));
  __m128 s2 = _mm_add_ps(s1, _mm_mul_ps(damp, _mm_sub_ps(u2, s1)));
  __m128 s3 = _mm_add_ps(s2, _mm_mul_ps(damp, _mm_sub_ps(u3, s2)));
  side.state = s3;
  _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
  _mm_storeu_ps(side.comb[0] + j, s0);
  _mm_storeu_ps(side.comb[1] + j, s1);
  _mm_storeu_ps(side.comb[2] + j, s2);
  _mm_storeu_ps(side.comb[3] + j, s3);
  __m128 a = _mm_add_ps(_mm_add_ps(_mm_add_ps(s0, s1), s2), s3);
  // All-passes: b = oldest, v = a + g * b, the ring takes v, a = b - g * v.
  for (int k = 0; k < 2; ++k) {
    const __m128 g = _mm_set1_ps(c.allpass_gain[k]);
    const __m128 b = _mm_loadu_ps(side.allpass[k] + j);
    const __m128 v = _mm_add_ps(a, _mm_mul_ps(g, b));
    _mm_storeu_ps(side.allpass[k] + j, v);
    a = _mm_sub_ps(b, _mm_mul_ps(g, v));
  }
  // Low cut: lp = lp + lowcut * (a - lp), out = a - lp.
  alignas(16) float av[4];
  _mm_store_ps(av, a);
  float lp = side.lp;
  for (int k = 0; k < 4; ++k) {
    lp = lp + c.lowcut * (av[k] - lp);
    av[k] = av[k] - lp;
  }
  side.lp = lp;
  return _mm_load_ps(av);
}

// One sample of one side, for the ends of runs.
inline float side_sample(const Coefficients& c, Side& side, float x, int j) {
  alignas(16) float st[4];
  _mm_store_ps(st, side.state);
  st[0] = st[0] + c.damp * (c.comb_gain[0] * side.comb[0][j] + x - st[0]);
  side.comb[0][j] = st[0];
  st[1] = st[1] + c.damp * (c.comb_gain[1] * side.comb[1][j] - x - st[1]);
  side.comb[1][j] = st[1];
  st[2] = st[2] + c.damp * (c.comb_gain[2] * side.comb[2][j] + x - st[2]);
  side.comb[2][j] = st[2];
  st[3] = st[3] + c.damp * (c.comb_gain[3] * side.comb[3][j] - x - st[3]);
  side.comb[3][j] = st[3];
  side.state = _mm_load_ps(st);
  float a = st[0] + st[1] + st[2] + st[3];
  for (int k = 0; k < 2; ++k) {
    const float g = c.allpass_gain[k];
    const float b = side.allpass[k][j];
    const float v = a + g * b;
    side.allpass[k][j] = v;
    a = b - g * v;
  }
  side.lp = side.lp + c.lowcut * (a - side.lp);
  return a - side.lp;
}

void process_sides(Reverb& reverb, const Coefficients& c, const float* bus, StereoSample* mix, int n) {
  Side sides[2];
  for (int side = 0; side < 2; ++side) {
    sides[side].state = _mm_loadu_ps(reverb.comb_state + 4 * side);
    sides[side].lp = reverb.lowcut_state[side];
  }
  int32_t* pos = reverb.positions;
  for (int i = 0; i < n;) {
    int m = n - i;
    for (int r = 0; r < 12; ++r) {
      const int left_in_ring = kRingLength[r] - pos[r];
      if (left_in_ring < m) m = left_in_ring;
    }
    for (int side = 0; side < 2; ++side) {
      const int first = side * kRightRings;
      for (int k = 0; k < 4; ++k) sides[side].comb[k] = reverb.rings + ring_offset(first + k) + pos[first + k];
      for (int k = 0; k < 2; ++k) {
        sides[side].allpass[k] = reverb.rings + ring_offset(first + 4 + k) + pos[first + 4 + k];
      }
    }
    float* out = &mix[i].left;
    int j = 0;
    for (; j + 4 <= m; j += 4) {
      const __m128 x = _mm_mul_ps(_mm_loadu_ps(bus + i + j), _mm_set1_ps(c.input_gain));
      const __m128 l = side_block(c, sides[0], x, j);
      const __m128 r = side_block(c, sides[1], x, j);
      _mm_storeu_ps(out + 2 * j, _mm_add_ps(_mm_loadu_ps(out + 2 * j), _mm_unpacklo_ps(l, r)));
      _mm_storeu_ps(out + 2 * j + 4, _mm_add_ps(_mm_loadu_ps(out + 2 * j + 4), _mm_unpackhi_ps(l, r)));
    }
    for (; j < m; ++j) {
      const float x = bus[i + j] * c.input_gain;
      mix[i + j].left += side_sample(c, sides[0], x, j);
      mix[i + j].right += side_sample(c, sides[1], x, j);
    }
    for (int r = 0; r < 12; ++r) {
      pos[r] += m;
      if (pos[r] == kRingLength[r]) pos[r] = 0;
    }
    i += m;
  }
  for (int side = 0; side < 2; ++side) {
    _mm_storeu_ps(reverb.comb_state + 4 * side, sides[side].state);
    reverb.lowcut_state[side] = sides[side].lp;
  }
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
  process_sides(reverb, c, bus, mix, n);
  if (std::fetestexcept(FE_UNDERFLOW)) reverb_clear(reverb);
}

}  // namespace pel
