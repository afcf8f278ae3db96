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

// A running sum that rounding has left just below zero counts as silence.
inline float rms_level(float sum, float in_gain) {
  return std::sqrt(sum < 0.0f ? 0.0f : sum) * kRmsScale * in_gain;
}

// The detectors, one sample at a time: each takes the input pair and gives the
// level of each side, relative to the threshold.
struct MidPeak {
  float in_gain, peak;
  explicit MidPeak(const Compressor& c) : in_gain(c.in_gain), peak(c.peak_left) {}
  StereoSample operator()(float l, float r) {
    const float m = std::fabs((l + r) * 0.5f);
    peak = peak * kPeakDecay;
    if (m > peak) peak = m;
    const float level = peak * in_gain;
    return {level, level};
  }
  void store(Compressor& c) const { c.peak_left = peak; }
};

// The mid window is the first kRmsWindow floats of the ring, both halves of
// the first kRmsWindow / 2 entries.
struct MidRms {
  float in_gain, sum;
  float* ring;
  int32_t pos;
  explicit MidRms(Compressor& c)
      : in_gain(c.in_gain), sum(c.sum_left), ring(&c.rms_ring[0].left), pos(c.rms_pos) {}
  StereoSample operator()(float l, float r) {
    sum -= ring[pos];
    const float m = (l + r) * 0.5f;
    const float q = m * m;
    sum += q;
    ring[pos] = q;
    pos = (pos + 1) & (kRmsWindow - 1);
    const float level = rms_level(sum, in_gain);
    return {level, level};
  }
  void store(Compressor& c) const {
    c.sum_left = sum;
    c.rms_pos = pos;
  }
};

struct SidePeak {
  float in_gain, peak_left, peak_right;
  explicit SidePeak(const Compressor& c)
      : in_gain(c.in_gain), peak_left(c.peak_left), peak_right(c.peak_right) {}
  StereoSample operator()(float l, float r) {
    const float al = std::fabs(l);
    const float ar = std::fabs(r);
    peak_left = peak_left * kPeakDecay;
    if (al > peak_left) peak_left = al;
    peak_right = peak_right * kPeakDecay;
    if (ar > peak_right) peak_right = ar;
    return {peak_left * in_gain, peak_right * in_gain};
  }
  void store(Compressor& c) const {
    c.peak_left = peak_left;
    c.peak_right = peak_right;
  }
};

// One shared window position for both sides.
struct SideRms {
  float in_gain, sum_left, sum_right;
  StereoSample* ring;
  int32_t pos;
  explicit SideRms(Compressor& c)
      : in_gain(c.in_gain), sum_left(c.sum_left), sum_right(c.sum_right), ring(c.rms_ring),
        pos(c.rms_pos) {}
  StereoSample operator()(float l, float r) {
    const float ql = l * l;
    const float qr = r * r;
    sum_left -= ring[pos].left;
    sum_left += ql;
    sum_right -= ring[pos].right;
    sum_right += qr;
    ring[pos].left = ql;
    ring[pos].right = qr;
    pos = (pos + 1) & (kRmsWindow - 1);
    return {rms_level(sum_left, in_gain), rms_level(sum_right, in_gain)};
  }
  void store(Compressor& c) const {
    c.sum_left = sum_left;
    c.sum_right = sum_right;
    c.rms_pos = pos;
  }
};

// Detector, then both sides' gain steps, sample by sample. The left and the right
// gain runs touch different halves of the look-ahead ring and start at the same
// position, so running them side by side gives what one run after the other
// gives; the sides' smoothing chains then overlap in time. The output is the
// input delayed by lookahead + 1 samples.
template <typename Detector>
void compress(Compressor& comp, StereoSample* buffer, int n) {
  Detector detect(comp);
  StereoSample* ring = comp.la_ring;
  const int32_t lookahead = comp.lookahead;
  const float in_gain = comp.in_gain, out_gain = comp.out_gain, ratio = comp.ratio;
  const float attack = comp.attack_coef, release = comp.release_coef;
  int32_t pos = comp.la_pos;
  float gl = comp.gain_left, gr = comp.gain_right;
  for (int i = 0; i < n; ++i) {
    const float xl = buffer[i].left, xr = buffer[i].right;
    const StereoSample lev = detect(xl, xr);
    const StereoSample d = ring[pos];
    ring[pos] = {xl * in_gain, xr * in_gain};
    ++pos;
    if (pos > lookahead) pos = 0;
    const float tl = lev.left < 1.0f ? 1.0f : 1.0f / (1.0f + (lev.left - 1.0f) * ratio);
    const float tr = lev.right < 1.0f ? 1.0f : 1.0f / (1.0f + (lev.right - 1.0f) * ratio);
    gl = gl + (tl - gl) * (tl < gl ? attack : release);
    gr = gr + (tr - gr) * (tr < gr ? attack : release);
    buffer[i].left = d.left * out_gain * gl;
    buffer[i].right = d.right * out_gain * gr;
  }
  detect.store(comp);
  comp.gain_left = gl;
  comp.gain_right = gr;
  comp.la_pos = pos;
}

using CompressFn = void (*)(Compressor&, StereoSample*, int);
constexpr CompressFn kCompress[4] = {compress<MidPeak>, compress<MidRms>, compress<SidePeak>,
                                     compress<SideRms>};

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
  kCompress[comp.mode & 3](comp, buffer, n);
}

}  // namespace pel
