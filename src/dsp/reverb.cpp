#include "dsp/reverb.h"

#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

// One side's four combs, or four samples of it, in the lanes of one register.
using namespace lanes4;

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

// The rings are plain arrays within a run of samples in which no comb ring
// wraps, and every value a block of four samples reads was written one ring
// length ago, before the block. So the reads, the comb inputs, the sums and the
// all-passes go four samples at a time; only the comb and low-cut recurrences
// are chains from sample to sample. The four combs of a side run their chains
// side by side in the lanes of one register, and the low cut runs both sides'
// chains in one register beside them. Every value is formed by the same float
// operations as one sample at a time.
struct Side {
  float* comb[4];  // at their positions for the run
  VF state;  // the four comb states
};

// The all-pass rings wrap several times a frame, so rather than ending runs they
// keep their own positions, which step block by block, and only a block that
// straddles a ring's end takes its four slots one by one.
struct Allpasses {
  float* ring[2][2];  // [side][all-pass]
  int32_t pos[2][2];

  static constexpr int32_t length(int side, int k) { return kRingLength[side * kRightRings + 4 + k]; }

  static int32_t wrap(int32_t at, int32_t length) { return at < length ? at : at - length; }

  VF load(int side, int k) const {
    const float* r = ring[side][k];
    const int32_t at = pos[side][k], n = length(side, k);
    if (at + 4 <= n) return loadu(r + at);
    return setr(r[at], r[wrap(at + 1, n)], r[wrap(at + 2, n)], r[wrap(at + 3, n)]);
  }

  void store(int side, int k, VF v) const {
    float* r = ring[side][k];
    const int32_t at = pos[side][k], n = length(side, k);
    if (at + 4 <= n) {
      storeu(r + at, v);
      return;
    }
    alignas(16) float lanes[4];
    storeu(lanes, v);
    for (int i = 0; i < 4; ++i) r[wrap(at + i, n)] = lanes[i];
  }

  void advance(int m) {
    for (int side = 0; side < 2; ++side) {
      for (int k = 0; k < 2; ++k) pos[side][k] = wrap(pos[side][k] + m, length(side, k));
    }
  }
};

// All-passes for four samples: b = oldest, v = a + g * b, the ring takes v, a = b - g * v.
inline VF allpass_block(const Coefficients& c, const Allpasses& ap, int side, VF a) {
  for (int k = 0; k < 2; ++k) {
    const VF g = set1(c.allpass_gain[k]);
    const VF b = ap.load(side, k);
    const VF v = addf(a, mulf(g, b));
    ap.store(side, k, v);
    a = subf(b, mulf(g, v));
  }
  return a;
}

// Combs of one side for samples j to j + 3: returns their sums.
inline VF comb_block(const Coefficients& c, Side& side, VF in, int j) {
  const VF damp = set1(c.damp);
  // u = gain * oldest + x; combs 2 and 4 take -x, so the undelayed parts cancel in the sum.
  VF u0 = addf(mulf(set1(c.comb_gain[0]), loadu(side.comb[0] + j)), in);
  VF u1 = subf(mulf(set1(c.comb_gain[1]), loadu(side.comb[1] + j)), in);
  VF u2 = addf(mulf(set1(c.comb_gain[2]), loadu(side.comb[2] + j)), in);
  VF u3 = subf(mulf(set1(c.comb_gain[3]), loadu(side.comb[3] + j)), in);
  // One register per sample, one lane per comb: s = s + damp * (u - s).
  transpose(u0, u1, u2, u3);
  const VF s = side.state;
  VF s0 = addf(s, mulf(damp, subf(u0, s)));
  VF s1 = addf(s0, mulf(damp, subf(u1, s0)));
  VF s2 = addf(s1, mulf(damp, subf(u2, s1)));
  VF s3 = addf(s2, mulf(damp, subf(u3, s2)));
  side.state = s3;
  transpose(s0, s1, s2, s3);
  storeu(side.comb[0] + j, s0);
  storeu(side.comb[1] + j, s1);
  storeu(side.comb[2] + j, s2);
  storeu(side.comb[3] + j, s3);
  return addf(addf(addf(s0, s1), s2), s3);
}

// One step of the low cut, lp = lp + lowcut * (a - lp), for both sides at once.
inline VF lowcut_step(VF cut, VF lp, VF a) {
  return addf(lp, mulf(cut, subf(a, lp)));
}

// Low cut of both sides for four samples, added into out (four stereo samples).
// lp holds the states as left, right, left, right, and each step takes one
// sample's pair, doubled the same way, so the chain needs no shuffle; the
// output a - lp then pairs lanes 0 and 1 of one step with lanes 2 and 3 of the
// next, which is already the interleaved order of the mix.
inline void lowcut_block(const Coefficients& c, VF& lp, VF left, VF right, float* out) {
  const VF cut = set1(c.lowcut);
  const VF a01 = pairs_lo(left, right);
  const VF a23 = pairs_hi(left, right);
  const VF lp0 = lowcut_step(cut, lp, low_pair_twice(a01));
  const VF lp1 = lowcut_step(cut, lp0, high_pair_twice(a01));
  const VF lp2 = lowcut_step(cut, lp1, low_pair_twice(a23));
  const VF lp3 = lowcut_step(cut, lp2, high_pair_twice(a23));
  lp = lp3;
  const VF y01 = subf(a01, low_high(lp0, lp1));
  const VF y23 = subf(a23, low_high(lp2, lp3));
  storeu(out, addf(loadu(out), y01));
  storeu(out + 4, addf(loadu(out + 4), y23));
}

inline void stereo_block(const Coefficients& c, Side* sides, Allpasses& ap, VF& lp, const float* bus,
                         float* out, int j) {
  const VF x = mulf(loadu(bus + j), set1(c.input_gain));
  const VF l = allpass_block(c, ap, 0, comb_block(c, sides[0], x, j));
  const VF r = allpass_block(c, ap, 1, comb_block(c, sides[1], x, j));
  lowcut_block(c, lp, l, r, out + 2 * j);
  ap.advance(4);
}

// A run of m samples, m a multiple of four, in which no comb ring wraps. The
// state is copied to locals so that it stays in registers, not in the caller's
// memory, across the ring stores.
void run(const Coefficients& c, Side* sides, Allpasses& ap, VF& lp, const float* bus, float* out, int m) {
  Side local[2] = {sides[0], sides[1]};
  Allpasses rings = ap;
  VF low = lp;
  for (int j = 0; j < m; j += 4) stereo_block(c, local, rings, low, bus, out, j);
  sides[0].state = local[0].state;
  sides[1].state = local[1].state;
  ap = rings;
  lp = low;
}

}  // namespace

// The same run with both sides in one 256-bit register: the left side in the
// low half, the right in the high half, so the 4 x 4 transposes and the chains
// serve the eight combs at once. Each lane sees the operations of comb_block.
PEL_BEGIN_WIDE
namespace wide {
namespace {
// Named one by one, so that they hide the file's lanes4 names.
using lanes8::VF;
using lanes8::addf;
using lanes8::join;
using lanes8::load_halves;
using lanes8::low_half;
using lanes8::high_half;
using lanes8::mulf;
using lanes8::set1;
using lanes8::store_halves;
using lanes8::subf;
using lanes8::transpose_halves;

// The combs of both sides for samples j to j + 3: returns their sums.
inline VF combs(const Coefficients& c, const Side* sides, VF& state, const float* bus, int j) {
  const Side& l = sides[0];
  const Side& r = sides[1];
  const lanes4::VF x4 = lanes4::mulf(lanes4::loadu(bus + j), lanes4::set1(c.input_gain));
  const VF x = join(x4, x4);
  const VF damp = set1(c.damp);
  VF u0 = addf(mulf(set1(c.comb_gain[0]), load_halves(l.comb[0] + j, r.comb[0] + j)), x);
  VF u1 = subf(mulf(set1(c.comb_gain[1]), load_halves(l.comb[1] + j, r.comb[1] + j)), x);
  VF u2 = addf(mulf(set1(c.comb_gain[2]), load_halves(l.comb[2] + j, r.comb[2] + j)), x);
  VF u3 = subf(mulf(set1(c.comb_gain[3]), load_halves(l.comb[3] + j, r.comb[3] + j)), x);
  transpose_halves(u0, u1, u2, u3);
  const VF s = state;
  VF s0 = addf(s, mulf(damp, subf(u0, s)));
  VF s1 = addf(s0, mulf(damp, subf(u1, s0)));
  VF s2 = addf(s1, mulf(damp, subf(u2, s1)));
  VF s3 = addf(s2, mulf(damp, subf(u3, s2)));
  state = s3;
  transpose_halves(s0, s1, s2, s3);
  store_halves(l.comb[0] + j, r.comb[0] + j, s0);
  store_halves(l.comb[1] + j, r.comb[1] + j, s1);
  store_halves(l.comb[2] + j, r.comb[2] + j, s2);
  store_halves(l.comb[3] + j, r.comb[3] + j, s3);
  return addf(addf(addf(s0, s1), s2), s3);
}

// The all-passes and the low cut of both sides for four samples, from the combs' sums.
inline void outputs(const Coefficients& c, Allpasses& ap, VF sums, lanes4::VF& lp, float* out) {
  const lanes4::VF l = allpass_block(c, ap, 0, low_half(sums));
  const lanes4::VF r = allpass_block(c, ap, 1, high_half(sums));
  lowcut_block(c, lp, l, r, out);
  ap.advance(4);
}

// The outputs of each block are formed while the next block's combs run, so
// that the comb chain and the low-cut chain sit close together in program order
// and overlap in the processor.
void run(const Coefficients& c, Side* sides, Allpasses& ap, lanes4::VF& lp, const float* bus, float* out, int m) {
  const Side local[2] = {sides[0], sides[1]};
  Allpasses rings = ap;
  VF state = join(sides[0].state, sides[1].state);
  lanes4::VF low = lp;
  VF sums = combs(c, local, state, bus, 0);
  for (int j = 4; j < m; j += 4) {
    const VF next = combs(c, local, state, bus, j);
    outputs(c, rings, sums, low, out + 2 * (j - 4));
    sums = next;
  }
  outputs(c, rings, sums, low, out + 2 * (m - 4));
  sides[0].state = low_half(state);
  sides[1].state = high_half(state);
  ap = rings;
  lp = low;
}

}  // namespace
}  // namespace wide
PEL_END_WIDE

namespace {

inline constexpr int32_t kRingOffset[12] = {
    ring_offset(0), ring_offset(1), ring_offset(2), ring_offset(3), ring_offset(4),  ring_offset(5),
    ring_offset(6), ring_offset(7), ring_offset(8), ring_offset(9), ring_offset(10), ring_offset(11)};

// The comb ring of comb k of a side, in ring order.
constexpr int comb_ring(int side, int k) { return side * kRightRings + k; }

// Points the combs of both sides at their current positions.
void point_at(float* rings, const int32_t* pos, Side* sides) {
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < 4; ++k) {
      const int r = comb_ring(side, k);
      sides[side].comb[k] = rings + kRingOffset[r] + pos[r];
    }
  }
}

void advance_combs(int32_t* pos, int m) {
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < 4; ++k) {
      const int r = comb_ring(side, k);
      pos[r] += m;
      if (pos[r] >= kRingLength[r]) pos[r] -= kRingLength[r];
    }
  }
}

// Four samples across the end of at least one comb ring: the four slots of such
// a ring, wrapped, are copied to a window that stands in for the ring. Every ring
// is longer than four samples, so no slot is read after the block has written it.
void wrapping_block(float* rings, int32_t* pos, const Coefficients& c, Side* sides, Allpasses& ap, VF& lp,
                    const float* bus, float* out) {
  point_at(rings, pos, sides);
  float window[2][4][4];
  const auto wrapped = [&](int r, int i) {
    const int at = pos[r] + i;
    return rings + kRingOffset[r] + (at < kRingLength[r] ? at : at - kRingLength[r]);
  };
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < 4; ++k) {
      const int r = comb_ring(side, k);
      if (pos[r] + 4 <= kRingLength[r]) continue;
      for (int i = 0; i < 4; ++i) window[side][k][i] = *wrapped(r, i);
      sides[side].comb[k] = window[side][k];
    }
  }
  stereo_block(c, sides, ap, lp, bus, out, 0);
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < 4; ++k) {
      if (sides[side].comb[k] != window[side][k]) continue;
      for (int i = 0; i < 4; ++i) *wrapped(comb_ring(side, k), i) = window[side][k][i];
    }
  }
  advance_combs(pos, 4);
}

// One sample of one side, for frames whose length is not a multiple of four:
// returns the all-pass output.
inline float side_sample(const Coefficients& c, Side& side, Allpasses& ap, int s, float x) {
  alignas(16) float st[4];
  storeu(st, side.state);
  st[0] = st[0] + c.damp * (c.comb_gain[0] * *side.comb[0] + x - st[0]);
  *side.comb[0] = st[0];
  st[1] = st[1] + c.damp * (c.comb_gain[1] * *side.comb[1] - x - st[1]);
  *side.comb[1] = st[1];
  st[2] = st[2] + c.damp * (c.comb_gain[2] * *side.comb[2] + x - st[2]);
  *side.comb[2] = st[2];
  st[3] = st[3] + c.damp * (c.comb_gain[3] * *side.comb[3] - x - st[3]);
  *side.comb[3] = st[3];
  side.state = loadu(st);
  float a = st[0] + st[1] + st[2] + st[3];
  for (int k = 0; k < 2; ++k) {
    const float g = c.allpass_gain[k];
    float& slot = ap.ring[s][k][ap.pos[s][k]];
    const float b = slot;
    const float v = a + g * b;
    slot = v;
    a = b - g * v;
  }
  return a;
}

void process_sides(Reverb& reverb, const Coefficients& c, const float* bus, StereoSample* mix, int n) {
  Side sides[2];
  Allpasses ap;
  for (int side = 0; side < 2; ++side) {
    sides[side].state = loadu(reverb.comb_state + 4 * side);
    for (int k = 0; k < 2; ++k) {
      const int r = side * kRightRings + 4 + k;
      ap.ring[side][k] = reverb.rings + kRingOffset[r];
      ap.pos[side][k] = reverb.positions[r];
    }
  }
  VF lp = setr(reverb.lowcut_state[0], reverb.lowcut_state[1], reverb.lowcut_state[0],
                          reverb.lowcut_state[1]);
  int32_t* pos = reverb.positions;
  int i = 0;
  while (n - i >= 4) {
    int m = n - i;
    for (int side = 0; side < 2; ++side) {
      for (int k = 0; k < 4; ++k) {
        const int r = comb_ring(side, k);
        const int left_in_ring = kRingLength[r] - pos[r];
        if (left_in_ring < m) m = left_in_ring;
      }
    }
    m &= ~3;
    if (m == 0) {
      wrapping_block(reverb.rings, pos, c, sides, ap, lp, bus + i, &mix[i].left);
      i += 4;
      continue;
    }
    point_at(reverb.rings, pos, sides);
    if (wide_lanes()) {
      wide::run(c, sides, ap, lp, bus + i, &mix[i].left, m);
    } else {
      run(c, sides, ap, lp, bus + i, &mix[i].left, m);
    }
    advance_combs(pos, m);
    i += m;
  }
  alignas(16) float lp_pair[4];
  storeu(lp_pair, lp);
  for (; i < n; ++i) {
    point_at(reverb.rings, pos, sides);
    const float x = bus[i] * c.input_gain;
    const float a[2] = {side_sample(c, sides[0], ap, 0, x), side_sample(c, sides[1], ap, 1, x)};
    for (int side = 0; side < 2; ++side) lp_pair[side] = lp_pair[side] + c.lowcut * (a[side] - lp_pair[side]);
    mix[i].left += a[0] - lp_pair[0];
    mix[i].right += a[1] - lp_pair[1];
    advance_combs(pos, 1);
    ap.advance(1);
  }
  for (int side = 0; side < 2; ++side) {
    storeu(reverb.comb_state + 4 * side, sides[side].state);
    reverb.lowcut_state[side] = lp_pair[side];
    for (int k = 0; k < 2; ++k) reverb.positions[side * kRightRings + 4 + k] = ap.pos[side][k];
  }
}

}  // namespace

void reverb_init(Reverb& reverb, const RateConstants& rate) {
  std::memset(&reverb, 0, sizeof reverb);
  reverb.rate_scale = rate.rate_scale;
}

void reverb_clear(Reverb& reverb) {
  std::memset(reverb.positions, 0, sizeof reverb.positions);
  std::memset(reverb.comb_state, 0, sizeof reverb.comb_state);
  std::memset(reverb.lowcut_state, 0, sizeof reverb.lowcut_state);
  std::memset(reverb.rings, 0, sizeof reverb.rings);
}

void reverb_set(Reverb& reverb, const float* p) {
  const float r = reverb.rate_scale;
  // Decay time grows with ((p0 + 1) / 64)^2: 6.0 s at p0 = 63 and 44.1 kHz.
  const float q = 64.0f / (p[0] + 1.0f);
  const float exponent = q * q * r;
  for (int k = 0; k < 4; ++k) reverb.comb_gain[k] = power(kCombBase[k], exponent);
  for (int k = 0; k < 2; ++k) reverb.allpass_gain[k] = power(kAllpassBase[k], exponent);
  reverb.damp = rate_scaled(p[1] / 128.0f, r);
  const float cut = p[2] / 128.0f;
  const float cut2 = cut * cut;
  reverb.lowcut = rate_scaled(cut2 * cut2, r);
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
  // Only the SSE unit's flag is cleared and read: all of the block's arithmetic
  // runs there, and the whole floating-point environment (x87 included) takes
  // far longer to save and restore than the flag alone.
  fp_underflow_clear();
  process_sides(reverb, c, bus, mix, n);
  if (fp_underflow_raised()) reverb_clear(reverb);
}

}  // namespace pel
