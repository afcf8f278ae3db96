#include "dsp/delay_line.h"

#include <cstring>

#include "dsp/fastmath.h"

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

void dl_init(DelayLine& line) {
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
  line.lfo_step = static_cast<uint32_t>(round_i32(1973915.5f * octaves10(p[4] / 128.0f) * rate_scale));
  line.mod_depth = round_i32(p[5] * 1023.0f / 128.0f);
  line.right_phase = unit_to_phase((p[6] - 64.0f) / 128.0f);
}

void chorus_process(DelayLine& line, StereoSample* buffer, int n) {
  if (is_off(line)) return;
  const Settings s = settings_of(line);
  const float dry = line.dry;
  uint32_t w = static_cast<uint32_t>(line.write_pos);
  uint32_t phase = line.lfo_phase;
  for (int i = 0; i < n; ++i) {
    buffer[i] = tick(s, dry, w, phase, buffer[i].left, buffer[i].right);
    phase += s.step;
    w = (w + 1u) & s.mask;
  }
  line.write_pos = static_cast<int32_t>(w);
  line.lfo_phase = phase;
}

void delay_process(DelayLine& line, const float* bus, StereoSample* mix, int n) {
  if (is_off(line)) return;
  const Settings s = settings_of(line);
  uint32_t w = static_cast<uint32_t>(line.write_pos);
  uint32_t phase = line.lfo_phase;
  for (int i = 0; i < n; ++i) {
    const float x = bus[i];
    // A dry gain of 0 rather than no dry term: an infinite send still gives NaN.
    const StereoSample out = tick(s, 0.0f, w, phase, x, x);
    mix[i].left += out.left;
    mix[i].right += out.right;
    phase += s.step;
    w = (w + 1u) & s.mask;
  }
  line.write_pos = static_cast<int32_t>(w);
  line.lfo_phase = phase;
}

}  // namespace pel
