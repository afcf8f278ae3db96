#include "dsp/delay_line.h"

#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

// The line's settings copied into locals for one block, so the ring stores
// (floats, which may alias the record's float fields) do not force reloads.
struct Settings {
  float* left;
  float* right;
  uint32_t mask;
  uint32_t base_left;
  uint32_t base_right;
  uint32_t step;
  uint32_t right_phase;
  uint32_t depth;
  float feedback;
  float wet;
};

Settings settings_of(const DelayLine& line) {
  return {line.buffer_left,
          line.buffer_right,
          static_cast<uint32_t>(line.mask),
          static_cast<uint32_t>(line.base_left),
          static_cast<uint32_t>(line.base_right),
          line.lfo_step,
          line.right_phase,
          static_cast<uint32_t>(line.mod_depth),
          line.feedback,
          line.wet};
}

bool is_off(const DelayLine& line) {
  uint32_t bits;
  std::memcpy(&bits, &line.wet, sizeof bits);
  return bits == 0u;
}

// The modulated part of a tap: whole samples and the interpolation weight of
// the newer sample. The triangle t (0 .. 2^32 - 1) times the depth is a 32.32
// fixed-point delay; the weight 1 - fraction comes out exactly as 2.0 minus the
// float 1.fraction built from the top 23 fraction bits.
struct Modulation {
  uint32_t whole;
  float weight;
};

inline Modulation modulation(uint32_t phase, uint32_t depth) {
  const uint32_t triangle = (phase << 1) ^ (0u - (phase >> 31));
  const uint64_t product = static_cast<uint64_t>(triangle) * depth;
  const uint32_t bits = (static_cast<uint32_t>(product) >> 9) | 0x3f800000u;
  float one_plus_fraction;
  std::memcpy(&one_plus_fraction, &bits, sizeof one_plus_fraction);
  return {static_cast<uint32_t>(product >> 32), 2.0f - one_plus_fraction};
}

// One stereo sample through the line at write slot w with LFO phase `phase`.
// Index arithmetic is unsigned so that any base delay wraps instead of overflowing.
// The right tap is d + f samples old; the left one is one sample younger.
inline StereoSample tick(const Settings& s, float dry, uint32_t w, uint32_t phase,
                         float in_left, float in_right) {
  StereoSample out;

  const Modulation mod_right = modulation(phase + s.right_phase, s.depth);
  const uint32_t d_right = s.base_right + mod_right.whole;
  const float older_right = s.right[(w - d_right - 1u) & s.mask];
  const float newer_right = s.right[(w - d_right) & s.mask];
  const float y_right = older_right + mod_right.weight * (newer_right - older_right);
  out.right = dry * in_right + s.wet * y_right;
  s.right[w] = in_right + s.feedback * y_right;

  const Modulation mod_left = modulation(phase, s.depth);
  const uint32_t d_left = s.base_left + mod_left.whole;
  const float older_left = s.left[(w - d_left) & s.mask];
  const float newer_left = s.left[(w - d_left + 1u) & s.mask];
  const float y_left = older_left + mod_left.weight * (newer_left - older_left);
  out.left = dry * in_left + s.wet * y_left;
  s.left[w] = in_left + s.feedback * y_left;

  return out;
}

}  // namespace

void dl_init(DelayLine& line, const RateConstants& rate) {
  line.rate_scale = rate.rate_scale;
  line.write_pos = 0;
  line.lfo_phase = 0;
  const size_t length = static_cast<size_t>(line.mask) + 1u;
  std::memset(line.buffer_left, 0, length * sizeof(float));
  std::memset(line.buffer_right, 0, length * sizeof(float));
}

void dl_set(DelayLine& line, const float* p) {
  const float wet = (p[0] - 64.0f) / 64.0f;
  line.wet = wet;
  line.dry = 1.0f - (wet < 0.0f ? -wet : wet);
  line.feedback = (p[1] - 64.0f) / 64.0f;
  // Units of (mask - 1023) / 128 samples keep base delay plus the deepest
  // modulation (1023) inside the ring: 8 for the chorus, 248 for the delay.
  const float k = static_cast<float>(line.mask - 1023) / 128.0f;
  line.base_left = round_i32(p[2] * k);
  line.base_right = round_i32(p[3] * k);
  // 1973915.5 = 20.268 Hz in phase units per sample at 44.1 kHz.
  line.lfo_step = static_cast<uint32_t>(round_i32(1973915.5f * octaves10(p[4] / 128.0f) * line.rate_scale));
  line.mod_depth = round_i32(p[5] * 1023.0f / 128.0f);
  line.right_phase = unit_to_phase((p[6] - 64.0f) / 128.0f);
}

namespace {

// Four samples at once, one lane each: valid when no sample of the four reads a
// slot that an earlier one writes, which holds while both base delays are at
// least 5 samples (a tap is never younger than its base delay, and the left
// newer tap is one sample younger still) and no tap is older than the ring
// (blocks_allowed), and when the four write slots do not wrap. Every lane does the float operations of tick in the same order; the
// 32 x 32 -> 64-bit products of the modulation come from two SSE2 multiplies.
inline lanes4::VF tap4(const float* ring, uint32_t mask, lanes4::VI phases, uint32_t depth, uint32_t base,
                       uint32_t w, int older_offset) {
  using namespace lanes4;
  const VI t = xori(shift_left1(phases), sign_fill(phases));
  VI low, whole;
  mul_wide(t, depth, low, whole);
  const VF weight = subf(set1(2.0f), asf(ori(shift9(low), set1i(0x3f800000u))));
  const VI delay = addi(set1i(base), whole);
  // The LFO moves the tap by a whole sample only now and then, so mostly the four
  // lanes share one delay and their taps are two runs of adjacent slots. Otherwise
  // the taps are gathered into registers one by one: a vector load of four scalar
  // stores would have to wait for them to leave the store buffer.
  const uint32_t first = w - lane0i(delay) + static_cast<uint32_t>(older_offset);
  VF older, newer;
  if (lanes_equal(delay) && (first & mask) + 4u <= mask) {
    older = loadu(ring + (first & mask));
    newer = loadu(ring + (first & mask) + 1);
  } else {
    alignas(16) uint32_t d[4];
    storei(d, delay);
    float o[4], n[4];
    for (int k = 0; k < 4; ++k) {
      const uint32_t at = w + static_cast<uint32_t>(k) - d[k] + static_cast<uint32_t>(older_offset);
      o[k] = ring[at & mask];
      n[k] = ring[(at + 1u) & mask];
    }
    older = setr(o[0], o[1], o[2], o[3]);
    newer = setr(n[0], n[1], n[2], n[3]);
  }
  return addf(older, mulf(weight, subf(newer, older)));
}

// Samples i .. i + 3 of a block, inputs and outputs as four lanes per side.
inline void block4(const Settings& s, float dry, uint32_t w, uint32_t phase, lanes4::VF in_left,
                   lanes4::VF in_right, lanes4::VF& out_left, lanes4::VF& out_right) {
  using namespace lanes4;
  const VI phases = addi(set1i(phase), lane_steps(s.step));
  const VF vdry = set1(dry), wet = set1(s.wet), feedback = set1(s.feedback);
  // The right tap is d + f samples old, the left one one sample younger.
  const VF y_right = tap4(s.right, s.mask, addi(phases, set1i(s.right_phase)), s.depth, s.base_right, w, -1);
  out_right = addf(mulf(vdry, in_right), mulf(wet, y_right));
  storeu(s.right + w, addf(in_right, mulf(feedback, y_right)));
  const VF y_left = tap4(s.left, s.mask, phases, s.depth, s.base_left, w, 0);
  out_left = addf(mulf(vdry, in_left), mulf(wet, y_left));
  storeu(s.left + w, addf(in_left, mulf(feedback, y_left)));
}

// The oldest tap of the right side is base + whole + 1 <= base + depth + 1
// samples old. Up to the ring's length that age is a slot the block has not
// written yet (at exactly the length, the slot being written, read before the
// store as tick does); beyond it the age wraps onto the slots the block has just
// written, which tick would read new. Base delay bytes above 128 with a deep
// modulation get there, so such lines run sample by sample.
inline bool blocks_allowed(const Settings& s) {
  return s.base_left >= 5 && s.base_right >= 5 && s.mask >= 7 && s.base_left + s.depth <= s.mask &&
         s.base_right + s.depth <= s.mask;
}

}  // namespace

void chorus_process(DelayLine& line, StereoSample* buffer, int n) {
  if (is_off(line)) return;
  const Settings s = settings_of(line);
  const float dry = line.dry;
  const bool blocks = blocks_allowed(s);
  uint32_t w = static_cast<uint32_t>(line.write_pos);
  uint32_t phase = line.lfo_phase;
  int i = 0;
  while (i < n) {
    if (blocks && i + 4 <= n && w + 3u <= s.mask) {
      float* io = &buffer[i].left;
      using namespace lanes4;
      const VF a = loadu(io), b = loadu(io + 4);
      VF left, right;
      block4(s, dry, w, phase, lefts(a, b), rights(a, b), left, right);
      store_pairs(io, left, right);
      phase += 4u * s.step;
      w = (w + 4u) & s.mask;
      i += 4;
      continue;
    }
    buffer[i] = tick(s, dry, w, phase, buffer[i].left, buffer[i].right);
    phase += s.step;
    w = (w + 1u) & s.mask;
    ++i;
  }
  line.write_pos = static_cast<int32_t>(w);
  line.lfo_phase = phase;
}

void delay_process(DelayLine& line, const float* bus, StereoSample* mix, int n) {
  if (is_off(line)) return;
  const Settings s = settings_of(line);
  const bool blocks = blocks_allowed(s);
  uint32_t w = static_cast<uint32_t>(line.write_pos);
  uint32_t phase = line.lfo_phase;
  int i = 0;
  while (i < n) {
    // A dry gain of 0 rather than no dry term: an infinite send still gives NaN.
    if (blocks && i + 4 <= n && w + 3u <= s.mask) {
      using namespace lanes4;
      const VF x = loadu(bus + i);
      VF left, right;
      block4(s, 0.0f, w, phase, x, x, left, right);
      float* o = &mix[i].left;
      storeu(o, addf(loadu(o), pairs_lo(left, right)));
      storeu(o + 4, addf(loadu(o + 4), pairs_hi(left, right)));
      phase += 4u * s.step;
      w = (w + 4u) & s.mask;
      i += 4;
      continue;
    }
    const float x = bus[i];
    const StereoSample out = tick(s, 0.0f, w, phase, x, x);
    mix[i].left += out.left;
    mix[i].right += out.right;
    phase += s.step;
    w = (w + 1u) & s.mask;
    ++i;
  }
  line.write_pos = static_cast<int32_t>(w);
  line.lfo_phase = phase;
}

}  // namespace pel
