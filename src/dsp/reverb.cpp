#include "dsp/reverb.h"

#include <array>
#include <cstring>
#include <initializer_list>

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
inline constexpr int kLongestAllpass = 220;
static_assert(kRingLength[4] == kLongestAllpass && kRingLength[5] < kLongestAllpass &&
              kRingLength[10] < kLongestAllpass && kRingLength[11] < kLongestAllpass);

// Gain bases: each is exp(-2.61e-5 * L) for the left ring length L of its line,
// so every line loses the same level per sample: the combs' 0.966384590,
// 0.958186388, 0.953783929 and 0.950933158, the all-passes' 0.994260073 and
// 0.998044729. A gain is base^exponent, formed as exp2(exponent * log2(base))
// with these base-2 logarithms, each rounded as the gains were tuned with.
inline constexpr float kLog2CombBase[4] = {-0x1.941ddcp-5f, -0x1.f8ce3cp-5f, -0x1.179dbp-4f, -0x1.294e02p-4f};
inline constexpr float kLog2AllpassBase[2] = {-0x1.1021e6p-7f, -0x1.7218fep-9f};

// The coefficients as locals for a block; ring stores could otherwise alias them.
struct Coefficients {
  float comb_gain[4];
  float allpass_gain[2];
  float input_gain;
  float damp;
  float lowcut;

  static Coefficients of(const Reverb& r) {
    return {{r.comb_gain[0], r.comb_gain[1], r.comb_gain[2], r.comb_gain[3]},
            {r.allpass_gain[0], r.allpass_gain[1]},
            r.input_gain,
            r.damp,
            r.lowcut};
  }
  // Every coefficient, for the tests that look at all of them.
  std::array<float, 9> all() const {
    return {comb_gain[0], comb_gain[1], comb_gain[2], comb_gain[3], allpass_gain[0], allpass_gain[1],
            input_gain, damp, lowcut};
  }
};

// A block that underflows ends by cutting the tail (reverb_process). Only
// products can underflow here: a sum or difference of floats that is below the
// smallest normal is a multiple of the smallest subnormal and so exact, and
// underflow is raised only for a tiny result that is also inexact (IEEE 754,
// with tininess detected after rounding as x86 does and the flag's default
// masked response). Every product is a coefficient times a signal value, so
// each block keeps the least nonzero magnitude of the signal operands it
// multiplies, and only when that is small enough that a product with the
// least coefficient could be tiny are the block's products examined exactly.
//
// An all-pass reads back, one ring length later, exactly the values it wrote,
// and multiplies them by the same gain it multiplied them by on writing: a
// read's product repeats a write's, already watched. Only while the rings
// still hold values written under other gains (after reverb_set changed them)
// are the reads watched as well.
struct Watch {
  float limit;  // an operand below this times the least coefficient may be tiny
  bool reads;   // the all-passes' reads are watched too
  bool underflow;
};

// The least nonzero coefficient's bound: 2^-126 / c, rounded up, so that a
// tiny product c' * y (c' >= c) has |y| below it. No nonzero coefficient, no
// bound: every product is then zero or NaN, exact.
float watch_limit(const Coefficients& c) {
  double least = 0.0;
  for (const float k : c.all()) {
    const double m = __builtin_fabs(static_cast<double>(k));
    if (m > 0.0 && (least == 0.0 || m < least)) least = m;  // NaN is skipped
  }
  if (least == 0.0) return 0.0f;
  // The margin covers the rounding to float; a bound below the smallest normal
  // (a coefficient above 1) is raised to it, as a subnormal one could round down.
  const double limit = 0x1p-126 / least * (1.0 + 0x1p-20);
  return static_cast<float>(limit > 0x1p-126 ? limit : 0x1p-126);
}

// The magnitude of each lane of y less one unit in the last place, as a
// float: below the limit where 0 < |y| <= limit. A zero becomes a NaN, which
// a compare with the limit passes over: the sends are often silent while the
// tail rings.
inline VF watched(VF y) { return asf(subi(asi(andnotf(set1(-0.0f), y)), set1i(1))); }
// The ring and state operands are zero only in the samples after a clear (the
// rings fill in a few thousand samples) or in silence, which reverb_process
// takes apart: for them the plain magnitude, zeros counted as small, is a
// cheaper watch.
inline VF magnitude(VF y) { return andnotf(set1(-0.0f), y); }
inline VF watch_min(VF low, VF y) { return minf(magnitude(y), low); }
inline bool watch_fired(const Watch& w, VF low) { return movemask(ltf(low, set1(w.limit))) != 0; }

// The exact test of the products c * y[k], for a block the watch flagged.
[[gnu::noinline]] bool values_underflow(float c, const float* y, int count) {
  bool any = false;
  for (int k = 0; k < count; ++k) any |= product_underflows(c, y[k]);
  return any;
}
inline bool lanes_underflow(float c, VF y) {
  alignas(16) float lanes[kLanes];
  storeu(lanes, y);
  return values_underflow(c, lanes, kLanes);
}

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

// The operands of one side's all-pass products for four samples, for the watch.
struct AllpassOperands {
  VF b[2], v[2];
};

// All-passes for four samples: b = oldest, v = a + g * b, the ring takes v, a = b - g * v.
inline VF allpass_block(const Coefficients& c, const Allpasses& ap, int side, VF a, AllpassOperands& seen) {
  for (int k = 0; k < 2; ++k) {
    const VF g = set1(c.allpass_gain[k]);
    const VF b = ap.load(side, k);
    const VF v = addf(a, mulf(g, b));
    ap.store(side, k, v);
    a = subf(b, mulf(g, v));
    seen.b[k] = b;
    seen.v[k] = v;
  }
  return a;
}

// Combs of one side for samples j to j + 3: returns their sums.
inline VF comb_block(const Coefficients& c, Side& side, VF in, int j, Watch& w) {
  const VF damp = set1(c.damp);
  // u = gain * oldest + x; combs 2 and 4 take -x, so the undelayed parts cancel in the sum.
  const VF o0 = loadu(side.comb[0] + j), o1 = loadu(side.comb[1] + j);
  const VF o2 = loadu(side.comb[2] + j), o3 = loadu(side.comb[3] + j);
  VF u0 = addf(mulf(set1(c.comb_gain[0]), o0), in);
  VF u1 = subf(mulf(set1(c.comb_gain[1]), o1), in);
  VF u2 = addf(mulf(set1(c.comb_gain[2]), o2), in);
  VF u3 = subf(mulf(set1(c.comb_gain[3]), o3), in);
  // One register per sample, one lane per comb: s = s + damp * (u - s).
  transpose(u0, u1, u2, u3);
  const VF s = side.state;
  const VF d0 = subf(u0, s);
  VF s0 = addf(s, mulf(damp, d0));
  const VF d1 = subf(u1, s0);
  VF s1 = addf(s0, mulf(damp, d1));
  const VF d2 = subf(u2, s1);
  VF s2 = addf(s1, mulf(damp, d2));
  const VF d3 = subf(u3, s2);
  VF s3 = addf(s2, mulf(damp, d3));
  side.state = s3;
  VF low = watch_min(watch_min(watch_min(magnitude(o0), o1), o2), o3);
  low = watch_min(watch_min(watch_min(watch_min(low, d0), d1), d2), d3);
  if (watch_fired(w, low)) [[unlikely]] {
    for (const VF d : {d0, d1, d2, d3}) w.underflow |= lanes_underflow(c.damp, d);
    const VF o[4] = {o0, o1, o2, o3};
    for (int k = 0; k < 4; ++k) w.underflow |= lanes_underflow(c.comb_gain[k], o[k]);
  }
  transpose(s0, s1, s2, s3);
  storeu(side.comb[0] + j, s0);
  storeu(side.comb[1] + j, s1);
  storeu(side.comb[2] + j, s2);
  storeu(side.comb[3] + j, s3);
  return addf(addf(addf(s0, s1), s2), s3);
}

// One step of the low cut, lp = lp + lowcut * (a - lp), for both sides at once;
// d takes a - lp.
inline VF lowcut_step(VF cut, VF lp, VF a, VF& d) {
  d = subf(a, lp);
  return addf(lp, mulf(cut, d));
}

// Low cut of both sides for four samples, added into out (four stereo samples).
// lp holds the states as left, right, left, right, and each step takes one
// sample's pair, doubled the same way, so the chain needs no shuffle; the
// output a - lp then pairs lanes 0 and 1 of one step with lanes 2 and 3 of the
// next, which is already the interleaved order of the mix.
// The operands of the low cut's products, d, come doubled as the states do:
// seen takes each distinct pair once, samples 0 and 1, then 2 and 3.
inline void lowcut_block(const Coefficients& c, VF& lp, VF left, VF right, float* out, VF* seen) {
  const VF cut = set1(c.lowcut);
  const VF a01 = pairs_lo(left, right);
  const VF a23 = pairs_hi(left, right);
  VF d0, d1, d2, d3;
  const VF lp0 = lowcut_step(cut, lp, low_pair_twice(a01), d0);
  const VF lp1 = lowcut_step(cut, lp0, high_pair_twice(a01), d1);
  const VF lp2 = lowcut_step(cut, lp1, low_pair_twice(a23), d2);
  const VF lp3 = lowcut_step(cut, lp2, high_pair_twice(a23), d3);
  lp = lp3;
  seen[0] = low_high(d0, d1);
  seen[1] = low_high(d2, d3);
  const VF y01 = subf(a01, low_high(lp0, lp1));
  const VF y23 = subf(a23, low_high(lp2, lp3));
  storeu(out, addf(loadu(out), y01));
  storeu(out + 4, addf(loadu(out + 4), y23));
}

// The input times its gain, for four samples (inputs_underflow watches these).
inline VF input_block(const Coefficients& c, const float* bus) {
  return mulf(loadu(bus), set1(c.input_gain));
}

// The sends are only read: their products with the input gain are watched in
// one pass before the call's blocks.
bool inputs_underflow(const float* bus, float gain, float limit, int n) {
  VF low = set1(__builtin_inff());
  int i = 0;
  for (; i + 4 <= n; i += 4) low = minf(watched(loadu(bus + i)), low);
  bool fired = movemask(ltf(low, set1(limit))) != 0;
  for (; i < n; ++i) fired |= bus[i] != 0.0f && __builtin_fabsf(bus[i]) <= limit;
  return fired && values_underflow(gain, bus, n);
}

// The exact test of the all-pass and low-cut products of a block the watch flagged.
inline bool outputs_underflow(const Coefficients& c, const AllpassOperands* sides, const VF* cut) {
  bool any = lanes_underflow(c.lowcut, cut[0]) || lanes_underflow(c.lowcut, cut[1]);
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < 2; ++k) {
      const float g = c.allpass_gain[k];
      any |= lanes_underflow(g, sides[side].b[k]) || lanes_underflow(g, sides[side].v[k]);
    }
  }
  return any;
}

inline void stereo_block(const Coefficients& c, Side* sides, Allpasses& ap, VF& lp, const float* bus,
                         float* out, int j, Watch& w) {
  const VF x = input_block(c, bus + j);
  AllpassOperands seen[2];
  VF cut[2];
  const VF l = allpass_block(c, ap, 0, comb_block(c, sides[0], x, j, w), seen[0]);
  const VF r = allpass_block(c, ap, 1, comb_block(c, sides[1], x, j, w), seen[1]);
  lowcut_block(c, lp, l, r, out + 2 * j, cut);
  ap.advance(4);
  VF low = watch_min(magnitude(cut[0]), cut[1]);
  for (const AllpassOperands& side : seen) {
    low = watch_min(watch_min(low, side.v[0]), side.v[1]);
    if (w.reads) low = watch_min(watch_min(low, side.b[0]), side.b[1]);
  }
  if (watch_fired(w, low)) [[unlikely]] {
    w.underflow |= outputs_underflow(c, seen, cut);
  }
}

// A run of m samples, m a multiple of four, in which no comb ring wraps. The
// state is copied to locals so that it stays in registers, not in the caller's
// memory, across the ring stores.
void run(const Coefficients& c, Side* sides, Allpasses& ap, VF& lp, const float* bus, float* out, int m,
         Watch& w) {
  Side local[2] = {sides[0], sides[1]};
  Allpasses rings = ap;
  VF low = lp;
  Watch watch = w;
  for (int j = 0; j < m; j += 4) stereo_block(c, local, rings, low, bus, out, j, watch);
  w = watch;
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

inline VF magnitude(VF y) { return lanes8::andnotf(set1(-0.0f), y); }
inline VF watch_min(VF low, VF y) { return lanes8::minf(magnitude(y), low); }
inline bool lanes_underflow(float c, VF y) {
  alignas(32) float lanes[lanes8::kLanes];
  lanes8::storeu(lanes, y);
  return values_underflow(c, lanes, lanes8::kLanes);
}
inline bool watch_fired(const Watch& w, VF low) { return lanes8::movemask(lanes8::ltf(low, set1(w.limit))) != 0; }

// The operands of the combs' products, gain * oldest and damp * d, for four
// samples of both sides.
struct CombOperands {
  VF o[4], d[4];
};

// The combs of both sides for samples j to j + 3: returns their sums.
inline VF combs(const Coefficients& c, const Side* sides, VF& state, const float* bus, int j, CombOperands& seen) {
  const Side& l = sides[0];
  const Side& r = sides[1];
  const lanes4::VF x4 = input_block(c, bus + j);
  const VF x = join(x4, x4);
  const VF damp = set1(c.damp);
  const VF o0 = load_halves(l.comb[0] + j, r.comb[0] + j), o1 = load_halves(l.comb[1] + j, r.comb[1] + j);
  const VF o2 = load_halves(l.comb[2] + j, r.comb[2] + j), o3 = load_halves(l.comb[3] + j, r.comb[3] + j);
  VF u0 = addf(mulf(set1(c.comb_gain[0]), o0), x);
  VF u1 = subf(mulf(set1(c.comb_gain[1]), o1), x);
  VF u2 = addf(mulf(set1(c.comb_gain[2]), o2), x);
  VF u3 = subf(mulf(set1(c.comb_gain[3]), o3), x);
  transpose_halves(u0, u1, u2, u3);
  const VF s = state;
  const VF d0 = subf(u0, s);
  VF s0 = addf(s, mulf(damp, d0));
  const VF d1 = subf(u1, s0);
  VF s1 = addf(s0, mulf(damp, d1));
  const VF d2 = subf(u2, s1);
  VF s2 = addf(s1, mulf(damp, d2));
  const VF d3 = subf(u3, s2);
  VF s3 = addf(s2, mulf(damp, d3));
  state = s3;
  seen = {{o0, o1, o2, o3}, {d0, d1, d2, d3}};
  transpose_halves(s0, s1, s2, s3);
  store_halves(l.comb[0] + j, r.comb[0] + j, s0);
  store_halves(l.comb[1] + j, r.comb[1] + j, s1);
  store_halves(l.comb[2] + j, r.comb[2] + j, s2);
  store_halves(l.comb[3] + j, r.comb[3] + j, s3);
  return addf(addf(addf(s0, s1), s2), s3);
}

inline VF comb_low(const CombOperands& s) {
  const VF low = watch_min(watch_min(watch_min(magnitude(s.o[0]), s.o[1]), s.o[2]), s.o[3]);
  return watch_min(watch_min(watch_min(watch_min(low, s.d[0]), s.d[1]), s.d[2]), s.d[3]);
}

bool combs_underflow(const Coefficients& c, const CombOperands& s) {
  bool any = false;
  for (int k = 0; k < 4; ++k) any |= lanes_underflow(c.comb_gain[k], s.o[k]) || lanes_underflow(c.damp, s.d[k]);
  return any;
}

// The operands of the all-passes' and the low cut's products for four samples of both sides.
struct OutputOperands {
  AllpassOperands sides[2];
  lanes4::VF cut[2];
};

// The all-passes and the low cut of both sides for four samples, from the combs' sums.
inline void outputs(const Coefficients& c, Allpasses& ap, VF sums, lanes4::VF& lp, float* out, OutputOperands& seen) {
  const lanes4::VF l = allpass_block(c, ap, 0, low_half(sums), seen.sides[0]);
  const lanes4::VF r = allpass_block(c, ap, 1, high_half(sums), seen.sides[1]);
  lowcut_block(c, lp, l, r, out, seen.cut);
  ap.advance(4);
}

// The watch takes the left and right operands of each product side by side.
inline VF output_low(const OutputOperands& s, bool reads) {
  const AllpassOperands* sides = s.sides;
  VF low = watch_min(watch_min(magnitude(join(s.cut[0], s.cut[1])), join(sides[0].v[0], sides[1].v[0])),
                     join(sides[0].v[1], sides[1].v[1]));
  if (reads) low = watch_min(watch_min(low, join(sides[0].b[0], sides[1].b[0])), join(sides[0].b[1], sides[1].b[1]));
  return low;
}

// The outputs of each block are formed while the next block's combs run, so
// that the comb chain and the low-cut chain sit close together in program order
// and overlap in the processor.
void run(const Coefficients& c, Side* sides, Allpasses& ap, lanes4::VF& lp, const float* bus, float* out, int m,
         Watch& w) {
  const Side local[2] = {sides[0], sides[1]};
  Allpasses rings = ap;
  VF state = join(sides[0].state, sides[1].state);
  lanes4::VF low = lp;
  Watch watch = w;
  CombOperands comb_seen;
  OutputOperands output_seen;
  VF sums = combs(c, local, state, bus, 0, comb_seen);
  // One test a block for the combs of this block and the outputs of the last.
  if (watch_fired(watch, comb_low(comb_seen))) [[unlikely]] {
    watch.underflow |= combs_underflow(c, comb_seen);
  }
  for (int j = 4; j < m; j += 4) {
    const VF next = combs(c, local, state, bus, j, comb_seen);
    outputs(c, rings, sums, low, out + 2 * (j - 4), output_seen);
    sums = next;
    if (watch_fired(watch, lanes8::minf(comb_low(comb_seen), output_low(output_seen, watch.reads)))) [[unlikely]] {
      watch.underflow |= combs_underflow(c, comb_seen) || outputs_underflow(c, output_seen.sides, output_seen.cut);
    }
  }
  outputs(c, rings, sums, low, out + 2 * (m - 4), output_seen);
  if (watch_fired(watch, output_low(output_seen, watch.reads))) [[unlikely]] {
    watch.underflow |= outputs_underflow(c, output_seen.sides, output_seen.cut);
  }
  w = watch;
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
                    const float* bus, float* out, Watch& w) {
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
  stereo_block(c, sides, ap, lp, bus, out, 0, w);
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
// Every product is tested exactly: these are at most three samples a call.
inline float side_sample(const Coefficients& c, Side& side, Allpasses& ap, int s, float x, Watch& w) {
  alignas(16) float st[4];
  storeu(st, side.state);
  for (int k = 0; k < 4; ++k) {
    // Combs 2 and 4 take -x.
    const float old = *side.comb[k];
    const float u = (k % 2 == 0) ? c.comb_gain[k] * old + x : c.comb_gain[k] * old - x;
    const float d = u - st[k];
    w.underflow |= product_underflows(c.comb_gain[k], old) || product_underflows(c.damp, d);
    st[k] = st[k] + c.damp * d;
    *side.comb[k] = st[k];
  }
  side.state = loadu(st);
  float a = st[0] + st[1] + st[2] + st[3];
  for (int k = 0; k < 2; ++k) {
    const float g = c.allpass_gain[k];
    float& slot = ap.ring[s][k][ap.pos[s][k]];
    const float b = slot;
    const float v = a + g * b;
    slot = v;
    a = b - g * v;
    w.underflow |= product_underflows(g, b) || product_underflows(g, v);
  }
  return a;
}

void process_sides(Reverb& reverb, const Coefficients& c, const float* bus, StereoSample* mix, int n, Watch& w) {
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
      wrapping_block(reverb.rings, pos, c, sides, ap, lp, bus + i, &mix[i].left, w);
      i += 4;
      continue;
    }
    point_at(reverb.rings, pos, sides);
    if (wide_lanes()) {
      wide::run(c, sides, ap, lp, bus + i, &mix[i].left, m, w);
    } else {
      run(c, sides, ap, lp, bus + i, &mix[i].left, m, w);
    }
    advance_combs(pos, m);
    i += m;
  }
  alignas(16) float lp_pair[4];
  storeu(lp_pair, lp);
  for (; i < n; ++i) {
    point_at(reverb.rings, pos, sides);
    const float x = bus[i] * c.input_gain;
    const float a[2] = {side_sample(c, sides[0], ap, 0, x, w), side_sample(c, sides[1], ap, 1, x, w)};
    for (int side = 0; side < 2; ++side) {
      const float d = a[side] - lp_pair[side];
      w.underflow |= product_underflows(c.lowcut, d);
      lp_pair[side] = lp_pair[side] + c.lowcut * d;
    }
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
  reverb.quiet = 1;
}

void reverb_clear(Reverb& reverb) {
  reverb.quiet = 1;
  reverb.unwatched_reads = 0;  // zeros multiply exactly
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
  for (int k = 0; k < 4; ++k) reverb.comb_gain[k] = exp2(exponent * kLog2CombBase[k]);
  float allpass_gain[2];
  for (int k = 0; k < 2; ++k) allpass_gain[k] = exp2(exponent * kLog2AllpassBase[k]);
  if (std::memcmp(allpass_gain, reverb.allpass_gain, sizeof allpass_gain) != 0) {
    reverb.unwatched_reads = kLongestAllpass;
  }
  std::memcpy(reverb.allpass_gain, allpass_gain, sizeof allpass_gain);
  reverb.damp = rate_scaled(p[1] / 128.0f, r);
  const float cut = p[2] / 128.0f;
  const float cut2 = cut * cut;
  reverb.lowcut = rate_scaled(cut2 * cut2, r);
  reverb.input_gain = p[3] / 128.0f;
  reverb.watch_limit = watch_limit(Coefficients::of(reverb));
}

void reverb_process(Reverb& reverb, const float* bus, StereoSample* mix, int n) {
  const Coefficients c = Coefficients::of(reverb);
  // Subnormals in the feedback loops would slow the arithmetic down; instead of
  // testing values per sample, a block in which any product underflowed ends by
  // cutting the tail. Where products can underflow, and how a block finds out
  // without the processor's flag (which wasm lacks and ARM keeps otherwise),
  // is said at Watch.
  // After a clear every ring and state is zero, and stays so while the sends
  // are silent and the coefficients finite: each product is then a coefficient
  // times zero, exact, and nothing needs watching.
  bool quiet = reverb.quiet != 0;
  if (quiet) {
    uint32_t sent = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &bus[i], sizeof bits);
      sent |= bits & 0x7fffffffu;
    }
    bool finite = true;
    for (const float k : c.all()) finite &= k - k == 0.0f;
    quiet = sent == 0 && finite;
  }
  reverb.quiet = quiet ? 1 : 0;
  Watch w = {quiet ? 0.0f : reverb.watch_limit, reverb.unwatched_reads > 0, false};
  // A quiet call has just found every send zero: nothing for the inputs' watch.
  w.underflow = !quiet && inputs_underflow(bus, c.input_gain, w.limit, n);
  process_sides(reverb, c, bus, mix, n, w);
  reverb.unwatched_reads = n < reverb.unwatched_reads ? reverb.unwatched_reads - n : 0;
  if (w.underflow) reverb_clear(reverb);
}

}  // namespace pel
