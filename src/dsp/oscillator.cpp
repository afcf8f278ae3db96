#include "dsp/oscillator.h"

#include <cmath>
#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

// The sine polynomial's coefficients, shared with fast_sin.
inline constexpr float kSinC3 = -0.16666f;
inline constexpr float kSinC5 = 0.0083143f;
inline constexpr float kSinC7 = -0.00018542f;

inline constexpr uint32_t kQuarterCycle = 0x40000000u;
inline constexpr uint32_t kHalfCycle = 0x80000000u;
// (t >> 8) * 2^-23 maps a half cycle of phase onto 0..1.
inline constexpr float kHalfCycleUnit = 1.0f / 8388608.0f;

// Triangle and pulse pick their closed form from three integer tests, packed as
// bit 2: the previous phase was below width; bit 1: the step wrapped past the
// cycle end; bit 0: the current phase is below width.
enum Interval : int {
  kStayHigh = 0b000,      // falling part (triangle), low part (pulse)
  kImpossibleLow = 0b001,
  kWrapThenEdge = 0b010,  // crosses the cycle start, then width
  kWrap = 0b011,          // crosses the cycle start
  kEdge = 0b100,          // crosses width
  kStayLow = 0b101,       // rising part (triangle), high part (pulse)
  kImpossibleHigh = 0b110,
  kEdgeThenWrap = 0b111,  // crosses width, then the cycle start
};

inline int interval(uint32_t phase, uint32_t step, uint32_t width) {
  const uint32_t previous = phase - step;
  // A wrap leaves the new phase below the step; this equals the carry of the
  // addition, and also holds for the first sample of a frame.
  return static_cast<int>(previous < width) << 2 | static_cast<int>(phase < step) << 1 |
         static_cast<int>(phase < width);
}

template <bool kRing>
inline float combine(float b, float y) {
  return kRing ? b * y : b + y;
}

void render_off(Oscillator&, float*, int) {}

// The triangle's closed forms. A step below 2^9 has D == 0 and the crossing forms
// would divide by zero; those samples take the value of the part being entered.
template <bool kTinyStep>
struct TriangleForms {
  static constexpr bool kTiny = kTinyStep;
  float g, d, w, a, b;

  explicit TriangleForms(const Oscillator& osc)
      : g(osc.gain), d(phase_to_unit(osc.step)), w(phase_to_unit(osc.width)), a(-g / (1.0f - w)),
        // A width below 2^9 reads as W == 0 but still passes the integer tests now
        // and then; its rising part is too narrow to matter, and g / 0 would poison
        // the voice.
        b(w > 0.0f ? g / w : 0.0f) {}

  float operator()(uint32_t phase, uint32_t step, uint32_t width) const {
    const float x = phase_to_unit(phase) - w;
    switch (interval(phase, step, width)) {
      case kStayHigh:
      case kImpossibleHigh:
        return g + a * (2.0f * x - d);
      case kStayLow:
      case kImpossibleLow:
        return g + b * (2.0f * x - d);
      case kEdge:
        if (kTinyStep) return g;
        {
          const float e = x - d;
          return g + (a * (x * x) - b * (e * e)) / d;
        }
      case kWrap:
        if (kTinyStep) return -g;
        {
          const float e = 1.0f + x - d;
          return g - (a * (e * e) - b * (x * x) + g) / d;
        }
      case kEdgeThenWrap:
        return kTinyStep ? -g : g - (b * (2.0f * x + 1.0f - d) * (1.0f - d) + g) / d;
      default:  // kWrapThenEdge
        return kTinyStep ? g : g - (a * (2.0f * x + 1.0f - d) * (1.0f - d) + g) / d;
    }
  }

};

// The pulse's closed forms: +g below width, -g above, and the exact average
// across an edge.
template <bool kTinyStep>
struct PulseForms {
  static constexpr bool kTiny = kTinyStep;
  float g, g2, d, w;

  explicit PulseForms(const Oscillator& osc)
      : g(osc.gain), g2(2.0f * g), d(phase_to_unit(osc.step)), w(phase_to_unit(osc.width)) {}

  float operator()(uint32_t phase, uint32_t step, uint32_t width) const {
    switch (interval(phase, step, width)) {
      case kStayHigh:
      case kImpossibleHigh:
        return -g;
      case kStayLow:
      case kImpossibleLow:
        return g;
      case kEdge:
        return kTinyStep ? -g : g + g2 * (w - phase_to_unit(phase)) / d;
      case kWrap:
        return kTinyStep ? g : g2 * phase_to_unit(phase) / d - g;
      case kEdgeThenWrap:
        return kTinyStep ? g : g + g2 * (w - 1.0f) / d;
      default:  // kWrapThenEdge
        return kTinyStep ? -g : g2 * w / d - g;
    }
  }

};

}  // namespace

// The block loops, once for the SSE2 baseline (four lanes) and once for AVX2
// (eight lanes), from one source; the lanes compute the same float operations.
namespace baseline {
namespace {
using namespace lanes4;
#include "dsp/oscillator_blocks.inc"
}  // namespace
}  // namespace baseline

PEL_BEGIN_WIDE
namespace wide {
namespace {
using namespace lanes8;
#include "dsp/oscillator_blocks.inc"
}  // namespace
}  // namespace wide
PEL_END_WIDE

namespace {

// Each sample is the exact average of the ideal waveform over the phase interval
// just swept.
template <bool kRing, typename Forms>
void averaged(Oscillator& osc, float* buffer, int count) {
  const Forms forms(osc);
  if (wide_lanes()) {
    wide::averaged_loop<kRing>(osc, forms, buffer, count);
  } else {
    baseline::averaged_loop<kRing>(osc, forms, buffer, count);
  }
}

template <bool kRing>
void render_triangle(Oscillator& osc, float* buffer, int count) {
  if (phase_to_unit(osc.step) == 0.0f) {
    averaged<kRing, TriangleForms<true>>(osc, buffer, count);
  } else {
    averaged<kRing, TriangleForms<false>>(osc, buffer, count);
  }
}

template <bool kRing>
void render_pulse(Oscillator& osc, float* buffer, int count) {
  if (phase_to_unit(osc.step) == 0.0f) {
    averaged<kRing, PulseForms<true>>(osc, buffer, count);
  } else {
    averaged<kRing, PulseForms<false>>(osc, buffer, count);
  }
}

// The sine folded from the integer phase, so no remainder is needed: t runs a
// quarter cycle ahead and is mirrored into one half cycle, which maps to -pi/2..pi/2.
template <bool kRing>
void render_sine(Oscillator& osc, float* buffer, int count) {
  if (wide_lanes()) {
    wide::sine_loop<kRing>(osc, buffer, count);
  } else {
    baseline::sine_loop<kRing>(osc, buffer, count);
  }
}

// White noise through one state-variable filter step per sample; the phase stands still.
template <bool kRing>
void render_noise(Oscillator& osc, float* buffer, int count) {
  const float f = osc.noise_freq, q = osc.noise_damp, g = osc.gain;
  uint32_t seed = osc.seed;
  float low = osc.noise_low, band = osc.noise_band;
  for (int i = 0; i < count; ++i) {
    seed = lcg_next(seed);
    const float n = random_bipolar(seed);
    low = low + f * band;
    const float high = n - q * band - low;
    band = band + f * high;
    const float y = g * (q * (high + low) + band);
    buffer[i] = combine<kRing>(buffer[i], y);
  }
  osc.seed = seed;
  osc.noise_low = low;
  osc.noise_band = band;
}

// The buffer is consumed as the modulator: a buffer value b moves the phase by 2b
// cycles. An empty buffer leaves a plain sine.
template <bool kRing>
void render_fm(Oscillator& osc, float* buffer, int count) {
  if (wide_lanes()) {
    wide::fm_loop<kRing>(osc, buffer, count);
  } else {
    baseline::fm_loop<kRing>(osc, buffer, count);
  }
}

using RenderFn = void (*)(Oscillator&, float*, int);

template <bool kRing>
inline constexpr RenderFn kRender[8] = {
    render_off,         render_triangle<kRing>, render_pulse<kRing>, render_sine<kRing>,
    render_noise<kRing>, render_fm<kRing>,      render_off,          render_off,
};

}  // namespace

void osc_init(Oscillator& osc, const RateConstants& rate, uint32_t seed) {
  osc.phase = 0;
  osc.noise_low = 0.0f;
  osc.noise_band = 0.0f;
  osc.seed = seed;
  osc.step_scale = rate.osc_step_scale;
  osc.rate_scale = rate.rate_scale;
}

void osc_set(Oscillator& osc, const float* values) {
  const float transpose = values[2], detune = values[3], shape = values[4], volume = values[5];
  osc.mode = round_i32(values[0]);
  osc.flags = round_i32(values[1]);
  // Detune spans about half a semitone either way.
  osc.semitones = (transpose - 64.0f) + (detune - 64.0f) / 128.0f;
  osc_set_pitch(osc);
  osc.gain = volume / 128.0f;
  // Shape 128 gives width 0, the same as shape 0.
  osc.width = unit_to_phase(shape / 128.0f);
  osc.noise_damp = 1.0f - std::sqrt(shape / 128.0f);
}

void osc_set_pitch(Oscillator& osc) {
  // The noise filter follows the oscillator's own transposition only: 2^-5 at none.
  osc.noise_freq = rate_scaled(octaves10((osc.semitones + 64.0f) / 128.0f), osc.rate_scale);
  // Too large for int32 rounds to -2^31, which read unsigned is 2^31: half a cycle per sample.
  osc.step = static_cast<uint32_t>(
      round_i32(exp2((osc.note + osc.semitones - 60.0f) / 12.0f) * osc.step_scale));
}

void osc_noise_lanes(Oscillator* const* oscs, float* const* out, int lanes, int count) {
  using F4 = float __attribute__((vector_size(16)));
  for (int first = 0; first < lanes; first += 4) {
    const int in_group = lanes - first < 4 ? lanes - first : 4;
    // Lanes past the last oscillator run on zeros and are not written back.
    F4 f{}, q{}, g{}, low{}, band{};
    uint32_t seed[4] = {};
    for (int k = 0; k < in_group; ++k) {
      const Oscillator& osc = *oscs[first + k];
      f[k] = osc.noise_freq;
      q[k] = osc.noise_damp;
      g[k] = osc.gain;
      low[k] = osc.noise_low;
      band[k] = osc.noise_band;
      seed[k] = osc.seed;
    }
    for (int i = 0; i < count; ++i) {
      F4 n;
      for (int k = 0; k < 4; ++k) {
        seed[k] = lcg_next(seed[k]);
        n[k] = random_bipolar(seed[k]);
      }
      low = low + f * band;
      const F4 high = n - q * band - low;
      band = band + f * high;
      const F4 y = g * (q * (high + low) + band);
      for (int k = 0; k < in_group; ++k) out[first + k][i] = y[k];
    }
    for (int k = 0; k < in_group; ++k) {
      Oscillator& osc = *oscs[first + k];
      osc.seed = seed[k];
      osc.noise_low = low[k];
      osc.noise_band = band[k];
    }
  }
}

void osc_add_signal(const Oscillator& osc, float* buffer, const float* signal, int count) {
  if ((osc.flags & kOscRing) != 0) {
    for (int i = 0; i < count; ++i) buffer[i] = buffer[i] * signal[i];
  } else {
    for (int i = 0; i < count; ++i) buffer[i] = buffer[i] + signal[i];
  }
}

void osc_render(Oscillator& osc, float* buffer, int count) {
  const int wave = osc.mode & kOscWaveMask;
  if ((osc.flags & kOscRing) != 0) {
    kRender<true>[wave](osc, buffer, count);
  } else {
    kRender<false>[wave](osc, buffer, count);
  }
}

}  // namespace pel
