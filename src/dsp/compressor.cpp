#include "dsp/compressor.h"

#include <cmath>
#include <cstring>

#include "dsp/fastmath.h"

namespace pel {

namespace {

// Per-sample decay of the peak follower: 60 dB in about 0.78 s at 44.1 kHz.
constexpr float kPeakDecay = 0.9998000264167786f;
// 1 / sqrt(kRmsWindow): turns the root of the window's sum into its RMS.
constexpr float kRmsScale = 0.011048543f;
// Milliseconds to samples at 44.1 kHz, whatever the sample rate.
constexpr float kSamplesPerMs = 44.099998474121094f;

// Levels of the current block, relative to the threshold. The engine runs on one
// thread, so one buffer serves every compressor; longer blocks go in chunks.
StereoSample g_levels[kMaxFrame];

template <int kDetector>
void detect(Compressor& comp, const StereoSample* in, StereoSample* levels, int n);

// Peak of the mid signal.
template <>
void detect<0>(Compressor& comp, const StereoSample* in, StereoSample* levels, int n) {
  const float in_gain = comp.in_gain;
  float peak = comp.peak_left;
  for (int i = 0; i < n; ++i) {
    const float m = std::fabs((in[i].left + in[i].right) * 0.5f);
    peak = peak * kPeakDecay;
    if (m > peak) peak = m;
    const float level = peak * in_gain;
    levels[i].left = level;
    levels[i].right = level;
  }
  comp.peak_left = peak;
}

// A running sum that rounding has left just below zero counts as silence.
inline float rms_level(float sum, float in_gain) {
  return std::sqrt(sum < 0.0f ? 0.0f : sum) * kRmsScale * in_gain;
}

// RMS of the mid signal; its window is the first kRmsWindow floats of the ring,
// both halves of the first kRmsWindow / 2 entries.
template <>
void detect<1>(Compressor& comp, const StereoSample* in, StereoSample* levels, int n) {
  const float in_gain = comp.in_gain;
  StereoSample* ring = comp.rms_ring;
  float sum = comp.sum_left;
  int32_t pos = comp.rms_pos;
  for (int i = 0; i < n; ++i) {
    StereoSample& entry = ring[pos >> 1];
    float& slot = (pos & 1) ? entry.right : entry.left;
    sum -= slot;
    const float m = (in[i].left + in[i].right) * 0.5f;
    const float q = m * m;
    sum += q;
    slot = q;
    const float level = rms_level(sum, in_gain);
    levels[i].left = level;
    levels[i].right = level;
    pos = (pos + 1) & (kRmsWindow - 1);
  }
  comp.sum_left = sum;
  comp.rms_pos = pos;
}

// Peak of each side.
template <>
void detect<2>(Compressor& comp, const StereoSample* in, StereoSample* levels, int n) {
  const float in_gain = comp.in_gain;
  float peak_left = comp.peak_left, peak_right = comp.peak_right;
  for (int i = 0; i < n; ++i) {
    const float l = std::fabs(in[i].left);
    const float r = std::fabs(in[i].right);
    peak_left = peak_left * kPeakDecay;
    if (l > peak_left) peak_left = l;
    peak_right = peak_right * kPeakDecay;
    if (r > peak_right) peak_right = r;
    levels[i].left = peak_left * in_gain;
    levels[i].right = peak_right * in_gain;
  }
  comp.peak_left = peak_left;
  comp.peak_right = peak_right;
}

// RMS of each side, one shared window position.
template <>
void detect<3>(Compressor& comp, const StereoSample* in, StereoSample* levels, int n) {
  const float in_gain = comp.in_gain;
  StereoSample* ring = comp.rms_ring;
  float sum_left = comp.sum_left, sum_right = comp.sum_right;
  int32_t pos = comp.rms_pos;
  for (int i = 0; i < n; ++i) {
    const float l = in[i].left;
    const float r = in[i].right;
    const float ql = l * l;
    const float qr = r * r;
    sum_left -= ring[pos].left;
    sum_left += ql;
    sum_right -= ring[pos].right;
    sum_right += qr;
    ring[pos].left = ql;
    ring[pos].right = qr;
    levels[i].left = rms_level(sum_left, in_gain);
    levels[i].right = rms_level(sum_right, in_gain);
    pos = (pos + 1) & (kRmsWindow - 1);
  }
  comp.sum_left = sum_left;
  comp.sum_right = sum_right;
  comp.rms_pos = pos;
}

using DetectFn = void (*)(Compressor&, const StereoSample*, StereoSample*, int);
constexpr DetectFn kDetect[4] = {detect<0>, detect<1>, detect<2>, detect<3>};

// One side's gain run over the block, starting at la_pos; returns the position
// where it ends. The output is the input delayed by lookahead + 1 samples.
template <float StereoSample::*kSide>
int32_t gain_run(Compressor& comp, StereoSample* buffer, const StereoSample* levels, int n,
                 float& gain) {
  StereoSample* ring = comp.la_ring;
  const int32_t lookahead = comp.lookahead;
  const float in_gain = comp.in_gain, out_gain = comp.out_gain, ratio = comp.ratio;
  const float attack = comp.attack_coef, release = comp.release_coef;
  int32_t pos = comp.la_pos;
  float g = gain;
  for (int i = 0; i < n; ++i) {
    const float x = buffer[i].*kSide;
    const float d = ring[pos].*kSide;
    ring[pos].*kSide = x * in_gain;
    ++pos;
    if (pos > lookahead) pos = 0;
    const float lev = levels[i].*kSide;
    const float target = lev < 1.0f ? 1.0f : 1.0f / (1.0f + (lev - 1.0f) * ratio);
    const float k = target < g ? attack : release;
    g = g + (target - g) * k;
    buffer[i].*kSide = d * out_gain * g;
  }
  gain = g;
  return pos;
}

}  // namespace

void comp_init(Compressor& comp) { comp.mode = 2; }

void comp_set_params(Compressor& comp, const float* p) {
  // Unsigned so that the -2^31 of an unrepresentable value wraps instead of overflowing.
  const uint32_t detector = static_cast<uint32_t>(round_i32(p[0])) - 1u;
  const uint32_t stereo = static_cast<uint32_t>(round_i32(p[1]));
  const int32_t mode = static_cast<int32_t>((detector & 5u) + 2u * stereo);
  comp.mode = mode;
  if (mode != comp.last_mode) {
    comp.last_mode = mode;
    comp.peak_left = 0.0f;
    comp.peak_right = 0.0f;
    comp.sum_left = 0.0f;
    comp.sum_right = 0.0f;
    std::memset(comp.rms_ring, 0, sizeof comp.rms_ring);
    comp.gain_left = 1.0f;
    comp.gain_right = 1.0f;
  }

  // The master's byte reaches 255 (11246 samples); the ring holds lookahead + 1 entries.
  int32_t lookahead = round_i32(p[3] * kSamplesPerMs);
  if (lookahead < 0) lookahead = 0;
  if (lookahead > kLookaheadRing - 1) lookahead = kLookaheadRing - 1;
  comp.lookahead = lookahead;

  const float threshold = octaves10(p[4] / 128.0f) * 8.0f;
  comp.in_gain = 1.0f / threshold;
  // Without auto gain the threshold scaling of the stored signal is undone on output.
  const float makeup = round_i32(p[2]) != 0 ? 1.0f : threshold;
  comp.out_gain = makeup * exp2((p[8] - 64.0f) / 16.0f);
  comp.ratio = p[5] / 128.0f;
  comp.attack_coef = exp2(-12.0f * p[6] / 128.0f);
  comp.release_coef = exp2(-16.0f * p[7] / 128.0f);
}

void comp_process(Compressor& comp, StereoSample* buffer, int n) {
  if (comp.mode & 4) return;
  const DetectFn detect_block = kDetect[comp.mode & 3];
  // Left and right gain runs are independent, so chunking gives the same samples.
  for (int start = 0; start < n; start += kMaxFrame) {
    const int count = n - start < kMaxFrame ? n - start : kMaxFrame;
    StereoSample* block = buffer + start;
    detect_block(comp, block, g_levels, count);
    // Both runs start at la_pos; the right run leaves it where they end.
    gain_run<&StereoSample::left>(comp, block, g_levels, count, comp.gain_left);
    comp.la_pos = gain_run<&StereoSample::right>(comp, block, g_levels, count, comp.gain_right);
  }
}

}  // namespace pel
