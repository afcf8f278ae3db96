#include "dsp/oscillator.h"

#include <cmath>

#include "dsp/fastmath.h"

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

// Each sample is the exact average of the ideal triangle over the phase interval
// just swept. A step below 2^9 has D == 0 and the crossing forms would divide by
// zero; those samples take the value of the part being entered.
template <bool kRing, bool kTinyStep>
void triangle_loop(Oscillator& osc, float* buffer, int count) {
  const uint32_t step = osc.step, width = osc.width;
  const float g = osc.gain;
  const float d = phase_to_unit(step);
  const float w = phase_to_unit(width);
  const float a = -g / (1.0f - w);
  // A width below 2^9 reads as W == 0 but still passes the integer tests now and
  // then; its rising part is too narrow to matter, and g / 0 would poison the voice.
  const float b = w > 0.0f ? g / w : 0.0f;
  uint32_t phase = osc.phase;
  for (int i = 0; i < count; ++i) {
    const float x = phase_to_unit(phase) - w;
    float y;
    switch (interval(phase, step, width)) {
      case kStayHigh:
      case kImpossibleHigh:
        y = g + a * (2.0f * x - d);
        break;
      case kStayLow:
      case kImpossibleLow:
        y = g + b * (2.0f * x - d);
        break;
      case kEdge:
        if (kTinyStep) {
          y = g;
        } else {
          const float e = x - d;
          y = g + (a * (x * x) - b * (e * e)) / d;
        }
        break;
      case kWrap:
        if (kTinyStep) {
          y = -g;
        } else {
          const float e = 1.0f + x - d;
          y = g - (a * (e * e) - b * (x * x) + g) / d;
        }
        break;
      case kEdgeThenWrap:
        y = kTinyStep ? -g : g - (b * (2.0f * x + 1.0f - d) * (1.0f - d) + g) / d;
        break;
      default:  // kWrapThenEdge
        y = kTinyStep ? g : g - (a * (2.0f * x + 1.0f - d) * (1.0f - d) + g) / d;
        break;
    }
    buffer[i] = combine<kRing>(buffer[i], y);
    phase += step;
  }
  osc.phase = phase;
}

template <bool kRing>
void render_triangle(Oscillator& osc, float* buffer, int count) {
  if (phase_to_unit(osc.step) == 0.0f) {
    triangle_loop<kRing, true>(osc, buffer, count);
  } else {
    triangle_loop<kRing, false>(osc, buffer, count);
  }
}

// The exact average of the ideal pulse (+g below width, -g above) over each interval.
template <bool kRing, bool kTinyStep>
void pulse_loop(Oscillator& osc, float* buffer, int count) {
  const uint32_t step = osc.step, width = osc.width;
  const float g = osc.gain;
  const float g2 = 2.0f * g;
  const float d = phase_to_unit(step);
  const float w = phase_to_unit(width);
  uint32_t phase = osc.phase;
  for (int i = 0; i < count; ++i) {
    float y;
    switch (interval(phase, step, width)) {
      case kStayHigh:
      case kImpossibleHigh:
        y = -g;
        break;
      case kStayLow:
      case kImpossibleLow:
        y = g;
        break;
      case kEdge:
        y = kTinyStep ? -g : g + g2 * (w - phase_to_unit(phase)) / d;
        break;
      case kWrap:
        y = kTinyStep ? g : g2 * phase_to_unit(phase) / d - g;
        break;
      case kEdgeThenWrap:
        y = kTinyStep ? g : g + g2 * (w - 1.0f) / d;
        break;
      default:  // kWrapThenEdge
        y = kTinyStep ? -g : g2 * w / d - g;
        break;
    }
    buffer[i] = combine<kRing>(buffer[i], y);
    phase += step;
  }
  osc.phase = phase;
}

template <bool kRing>
void render_pulse(Oscillator& osc, float* buffer, int count) {
  if (phase_to_unit(osc.step) == 0.0f) {
    pulse_loop<kRing, true>(osc, buffer, count);
  } else {
    pulse_loop<kRing, false>(osc, buffer, count);
  }
}

// The sine folded from the integer phase, so no remainder is needed: t runs a
// quarter cycle ahead and is mirrored into one half cycle, which maps to -pi/2..pi/2.
template <bool kRing>
void render_sine(Oscillator& osc, float* buffer, int count) {
  const uint32_t step = osc.step;
  const float g = osc.gain;
  uint32_t phase = osc.phase;
  for (int i = 0; i < count; ++i) {
    uint32_t t = phase + kQuarterCycle;
    if (t >= kHalfCycle) t = ~t;
    const float u = static_cast<float>(t >> 8) * kHalfCycleUnit;
    const float s = kPi * (1.0f + u) - kThreeHalfPi;
    const float s2 = s * s;
    const float y = g * s * (1.0f + s2 * (kSinC3 + s2 * (kSinC5 + s2 * kSinC7)));
    buffer[i] = combine<kRing>(buffer[i], y);
    phase += step;
  }
  osc.phase = phase;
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
  const uint32_t step = osc.step;
  const float g = osc.gain;
  uint32_t phase = osc.phase;
  for (int i = 0; i < count; ++i) {
    const float b = buffer[i];
    const float y = g * fast_sin(kTwoPi * (1.0f + phase_to_unit(phase) + 2.0f * b));
    buffer[i] = kRing ? y * b : y;
    phase += step;
  }
  osc.phase = phase;
}

using RenderFn = void (*)(Oscillator&, float*, int);

template <bool kRing>
inline constexpr RenderFn kRender[8] = {
    render_off,         render_triangle<kRing>, render_pulse<kRing>, render_sine<kRing>,
    render_noise<kRing>, render_fm<kRing>,      render_off,          render_off,
};

}  // namespace

void osc_init(Oscillator& osc) {
  osc.phase = 0;
  osc.noise_low = 0.0f;
  osc.noise_band = 0.0f;
  osc.seed = time_seed();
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
  osc.noise_freq = octaves10((osc.semitones + 64.0f) / 128.0f) * rate_scale;
  // Too large for int32 rounds to -2^31, which read unsigned is 2^31: half a cycle per sample.
  osc.step = static_cast<uint32_t>(
      round_i32(exp2((osc.note + osc.semitones - 60.0f) / 12.0f) * osc_step_scale));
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
