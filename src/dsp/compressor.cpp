#include "dsp/compressor.h"

#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

// Per-sample decay of the peak follower: 60 dB in about 0.78 s at 44.1 kHz.
constexpr float kPeakDecay = 0.9998000264167786f;
// 1 / sqrt(kRmsWindow): turns the root of the window's sum into its RMS.
constexpr float kRmsScale = 0.011048543f;
// Milliseconds to samples at 44.1 kHz, whatever the sample rate.
constexpr float kSamplesPerMs = 44.099998474121094f;

// Both lanes of a stereo pair hold a set comparison bit.
inline bool both(__m128 mask) { return (_mm_movemask_ps(mask) & 3) == 3; }

// A running sum that rounding has left just below zero counts as silence.
inline __m128 rms_level(__m128 sum, __m128 in_gain) {
  const __m128 negative = _mm_cmplt_ps(sum, _mm_setzero_ps());
  const __m128 clamped = _mm_andnot_ps(negative, sum);
  return _mm_mul_ps(_mm_mul_ps(_mm_sqrt_ps(clamped), _mm_set1_ps(kRmsScale)), in_gain);
}

// The peak follower's step: decay, then take the new magnitude if it is greater
// (maxps(a, b) is a > b ? a : b, the comparison of the scalar rule).
inline __m128 follow_peak(__m128 peak, __m128 magnitude) {
  return _mm_max_ps(magnitude, _mm_mul_ps(peak, _mm_set1_ps(kPeakDecay)));
}

// The mid signal (L + R) x 0.5 of a pair, in lane 0.
inline __m128 mid_of(__m128 x) {
  return _mm_mul_ss(_mm_add_ss(x, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1))),
                    _mm_set_ss(0.5f));
}
inline __m128 magnitude(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
inline __m128 broadcast0(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0)); }

// The detectors, one sample at a time: each takes the input pair and gives the
// level of each side, relative to the threshold.
struct MidPeak {
  __m128 in_gain, peak;
  explicit MidPeak(const Compressor& c)
      : in_gain(_mm_set1_ps(c.in_gain)), peak(_mm_set_ss(c.peak_left)) {}
  __m128 operator()(__m128 x) {
    peak = follow_peak(peak, magnitude(mid_of(x)));
    return _mm_mul_ps(broadcast0(peak), in_gain);
  }
  void store(Compressor& c) const { c.peak_left = _mm_cvtss_f32(peak); }
};

// The mid window is the first kRmsWindow floats of the ring, both halves of
// the first kRmsWindow / 2 entries.
struct MidRms {
  __m128 in_gain, sum;
  float* ring;
  int32_t pos;
  explicit MidRms(Compressor& c)
      : in_gain(_mm_set1_ps(c.in_gain)), sum(_mm_set_ss(c.sum_left)),
        ring(&c.rms_ring[0].left), pos(c.rms_pos) {}
  __m128 operator()(__m128 x) {
    sum = _mm_sub_ss(sum, _mm_load_ss(&ring[pos]));
    const __m128 m = mid_of(x);
    const __m128 q = _mm_mul_ss(m, m);
    sum = _mm_add_ss(sum, q);
    _mm_store_ss(&ring[pos], q);
    pos = (pos + 1) & (kRmsWindow - 1);
    return rms_level(broadcast0(sum), in_gain);
  }
  void store(Compressor& c) const {
    c.sum_left = _mm_cvtss_f32(sum);
    c.rms_pos = pos;
  }
};

struct SidePeak {
  __m128 in_gain, peak;
  explicit SidePeak(const Compressor& c)
      : in_gain(_mm_set1_ps(c.in_gain)), peak(_mm_setr_ps(c.peak_left, c.peak_right, 0, 0)) {}
  __m128 operator()(__m128 x) {
    peak = follow_peak(peak, magnitude(x));
    return _mm_mul_ps(peak, in_gain);
  }
  void store(Compressor& c) const {
    c.peak_left = _mm_cvtss_f32(peak);
    c.peak_right = _mm_cvtss_f32(_mm_shuffle_ps(peak, peak, _MM_SHUFFLE(1, 1, 1, 1)));
  }
};

// One shared window position for both sides.
struct SideRms {
  __m128 in_gain, sum;
  StereoSample* ring;
  int32_t pos;
  explicit SideRms(Compressor& c)
      : in_gain(_mm_set1_ps(c.in_gain)), sum(_mm_setr_ps(c.sum_left, c.sum_right, 0, 0)),
        ring(c.rms_ring), pos(c.rms_pos) {}
  __m128 operator()(__m128 x) {
    const __m128 q = _mm_mul_ps(x, x);
    sum = _mm_sub_ps(sum, load_pair(ring[pos]));
    sum = _mm_add_ps(sum, q);
    store_pair(ring[pos], q);
    pos = (pos + 1) & (kRmsWindow - 1);
    return rms_level(sum, in_gain);
  }
  void store(Compressor& c) const {
    c.sum_left = _mm_cvtss_f32(sum);
    c.sum_right = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(1, 1, 1, 1)));
    c.rms_pos = pos;
  }
};

// The gain computer and smoothing for both sides of a pair.
struct GainStep {
  __m128 one, ratio, attack, release;
  // 1 below the threshold, 1 / (1 + (level - 1) x ratio) from it on. The division
  // is skipped while both levels lie below: the detectors move smoothly, so the
  // branch is well predicted, and the divider would otherwise bound the loop.
  __m128 target(__m128 level) const {
    const __m128 below = _mm_cmplt_ps(level, one);
    if (both(below)) return one;
    const __m128 t =
        _mm_div_ps(one, _mm_add_ps(one, _mm_mul_ps(_mm_sub_ps(level, one), ratio)));
    return _mm_or_ps(_mm_and_ps(below, one), _mm_andnot_ps(below, t));
  }
  // g + (t - g) x k, with the attack while the target lies below the gain.
  __m128 operator()(__m128 t, __m128 g) const {
    const __m128 falling = _mm_cmplt_ps(t, g);
    const __m128 k = _mm_or_ps(_mm_and_ps(falling, attack), _mm_andnot_ps(falling, release));
    return _mm_add_ps(g, _mm_mul_ps(_mm_sub_ps(t, g), k));
  }
  // Whether a target of 1 leaves both gains bit for bit as they are. Once it does,
  // the gains stand still for as long as the target stays 1 (the step is a pure
  // function of target and gain), which is where a compressor spends most of its
  // time: below the threshold, or with a ratio of 0, with its gain at 1 or stuck
  // just under it where (1 - g) x release no longer moves it.
  bool holds(__m128 g) const {
    const __m128i next = _mm_castps_si128((*this)(one, g));
    return both(_mm_castsi128_ps(_mm_cmpeq_epi32(next, _mm_castps_si128(g))));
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
  const GainStep step{_mm_set1_ps(1.0f), _mm_set1_ps(comp.ratio), _mm_set1_ps(comp.attack_coef),
                      _mm_set1_ps(comp.release_coef)};
  StereoSample* ring = comp.la_ring;
  const int32_t lookahead = comp.lookahead;
  const __m128 in_gain = _mm_set1_ps(comp.in_gain), out_gain = _mm_set1_ps(comp.out_gain);
  int32_t pos = comp.la_pos;
  __m128 g = _mm_setr_ps(comp.gain_left, comp.gain_right, 0, 0);
  bool holding = step.holds(g);
  for (int i = 0; i < n; ++i) {
    const __m128 x = load_pair(buffer[i]);
    const __m128 level = detect(x);
    const __m128 d = load_pair(ring[pos]);
    store_pair(ring[pos], _mm_mul_ps(x, in_gain));
    ++pos;
    if (pos > lookahead) pos = 0;
    const __m128 t = step.target(level);
    const bool unit = both(_mm_cmpeq_ps(t, step.one));
    if (!(holding && unit)) {
      const __m128 next = step(t, g);
      holding = unit && both(_mm_castsi128_ps(
                            _mm_cmpeq_epi32(_mm_castps_si128(next), _mm_castps_si128(g))));
      g = next;
    }
    store_pair(buffer[i], _mm_mul_ps(_mm_mul_ps(d, out_gain), g));
  }
  detect.store(comp);
  comp.gain_left = _mm_cvtss_f32(g);
  comp.gain_right = _mm_cvtss_f32(_mm_shuffle_ps(g, g, _MM_SHUFFLE(1, 1, 1, 1)));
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
