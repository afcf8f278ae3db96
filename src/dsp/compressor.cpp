#include "dsp/compressor.h"

#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

// Stereo pairs in the two low lanes of four, the mid signal in lane 0.
using namespace lanes4;

// Per-sample decay of the peak follower: 60 dB in about 0.78 s at 44.1 kHz.
constexpr float kPeakDecay = 0.9998000264167786f;
// 1 / sqrt(kRmsWindow): turns the root of the window's sum into its RMS.
constexpr float kRmsScale = 0.011048543f;
// Milliseconds to samples at 44.1 kHz, whatever the sample rate.
constexpr float kSamplesPerMs = 44.099998474121094f;

// Both lanes of a stereo pair hold a set comparison bit.
inline bool both(VF mask) { return (movemask(mask) & 3) == 3; }

// A running sum that rounding has left just below zero counts as silence.
inline VF rms_level(VF sum, VF in_gain) {
  const VF negative = ltf(sum, zero());
  const VF clamped = andnotf(negative, sum);
  return mulf(mulf(rootf(clamped), set1(kRmsScale)), in_gain);
}

// The peak follower's step: decay, then take the new magnitude if it is greater
// (maxps(a, b) is a > b ? a : b, the comparison of the scalar rule).
inline VF follow_peak(VF peak, VF magnitude) {
  return maxf(magnitude, mulf(peak, set1(kPeakDecay)));
}

// The mid signal (L + R) x 0.5 of a pair, in lane 0.
inline VF mid_of(VF x) {
  return mul_lane0(add_lane0(x, splat1(x)), set_lane0(0.5f));
}
inline VF magnitude(VF v) { return andnotf(set1(-0.0f), v); }

// The detectors, one sample at a time: each takes the input pair and gives the
// level of each side, relative to the threshold.
struct MidPeak {
  VF in_gain, peak;
  explicit MidPeak(const Compressor& c)
      : in_gain(set1(c.in_gain)), peak(set_lane0(c.peak_left)) {}
  VF operator()(VF x) {
    peak = follow_peak(peak, magnitude(mid_of(x)));
    return mulf(splat0(peak), in_gain);
  }
  void store(Compressor& c) const { c.peak_left = lane0(peak); }
};

// The mid window is the first kRmsWindow floats of the ring, both halves of
// the first kRmsWindow / 2 entries.
struct MidRms {
  VF in_gain, sum;
  float* ring;
  int32_t pos;
  explicit MidRms(Compressor& c)
      : in_gain(set1(c.in_gain)), sum(set_lane0(c.sum_left)),
        ring(&c.rms_ring[0].left), pos(c.rms_pos) {}
  VF operator()(VF x) {
    sum = sub_lane0(sum, load_lane0(&ring[pos]));
    const VF m = mid_of(x);
    const VF q = mul_lane0(m, m);
    sum = add_lane0(sum, q);
    store_lane0(&ring[pos], q);
    pos = (pos + 1) & (kRmsWindow - 1);
    return rms_level(splat0(sum), in_gain);
  }
  void store(Compressor& c) const {
    c.sum_left = lane0(sum);
    c.rms_pos = pos;
  }
};

struct SidePeak {
  VF in_gain, peak;
  explicit SidePeak(const Compressor& c)
      : in_gain(set1(c.in_gain)), peak(setr(c.peak_left, c.peak_right, 0, 0)) {}
  VF operator()(VF x) {
    peak = follow_peak(peak, magnitude(x));
    return mulf(peak, in_gain);
  }
  void store(Compressor& c) const {
    c.peak_left = lane0(peak);
    c.peak_right = lane1(peak);
  }
};

// One shared window position for both sides.
struct SideRms {
  VF in_gain, sum;
  StereoSample* ring;
  int32_t pos;
  explicit SideRms(Compressor& c)
      : in_gain(set1(c.in_gain)), sum(setr(c.sum_left, c.sum_right, 0, 0)),
        ring(c.rms_ring), pos(c.rms_pos) {}
  VF operator()(VF x) {
    const VF q = mulf(x, x);
    sum = subf(sum, load_pair(ring[pos]));
    sum = addf(sum, q);
    store_pair(ring[pos], q);
    pos = (pos + 1) & (kRmsWindow - 1);
    return rms_level(sum, in_gain);
  }
  void store(Compressor& c) const {
    c.sum_left = lane0(sum);
    c.sum_right = lane1(sum);
    c.rms_pos = pos;
  }
};

// The gain computer and smoothing for both sides of a pair.
struct GainStep {
  VF one, ratio, attack, release;
  // 1 below the threshold, 1 / (1 + (level - 1) x ratio) from it on. The division
  // is skipped while both levels lie below: the detectors move smoothly, so the
  // branch is well predicted, and the divider would otherwise bound the loop.
  VF target(VF level) const {
    const VF below = ltf(level, one);
    if (both(below)) return one;
    const VF t = divf(one, addf(one, mulf(subf(level, one), ratio)));
    return orf(andf(below, one), andnotf(below, t));
  }
  // g + (t - g) x k, with the attack while the target lies below the gain.
  VF operator()(VF t, VF g) const {
    const VF falling = ltf(t, g);
    const VF k = orf(andf(falling, attack), andnotf(falling, release));
    return addf(g, mulf(subf(t, g), k));
  }
  // Whether a target of 1 leaves both gains bit for bit as they are. Once it does,
  // the gains stand still for as long as the target stays 1 (the step is a pure
  // function of target and gain), which is where a compressor spends most of its
  // time: below the threshold, or with a ratio of 0, with its gain at 1 or stuck
  // just under it where (1 - g) x release no longer moves it.
  bool holds(VF g) const {
    const VI next = asi((*this)(one, g));
    return both(asf(eqi(next, asi(g))));
  }
};

// Detector, then both sides' gain steps, sample by sample. The left and the right
// gain runs touch different halves of the look-ahead ring and start at the same
// position, so running them side by side gives what one run after the other
// gives; the sides' smoothing chains then overlap in time. The output is the
// input delayed by lookahead + 1 samples. While the gains hold (see GainStep) the
// smoothing is skipped: it would give the same gains again.
template <typename Detector>
void compress(Compressor& comp, StereoSample* buffer, int n) {
  Detector detect(comp);
  const GainStep step{set1(1.0f), set1(comp.ratio), set1(comp.attack_coef), set1(comp.release_coef)};
  StereoSample* ring = comp.la_ring;
  const int32_t lookahead = comp.lookahead;
  const VF in_gain = set1(comp.in_gain), out_gain = set1(comp.out_gain);
  int32_t pos = comp.la_pos;
  VF g = setr(comp.gain_left, comp.gain_right, 0, 0);
  bool holding = step.holds(g);
  for (int i = 0; i < n; ++i) {
    const VF x = load_pair(buffer[i]);
    const VF level = detect(x);
    const VF d = load_pair(ring[pos]);
    store_pair(ring[pos], mulf(x, in_gain));
    ++pos;
    if (pos > lookahead) pos = 0;
    const VF t = step.target(level);
    const bool unit = both(eqf(t, step.one));
    if (!(holding && unit)) {
      const VF next = step(t, g);
      holding = unit && both(asf(eqi(asi(next), asi(g))));
      g = next;
    }
    store_pair(buffer[i], mulf(mulf(d, out_gain), g));
  }
  detect.store(comp);
  comp.gain_left = lane0(g);
  comp.gain_right = lane1(g);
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
