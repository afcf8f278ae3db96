#include "dsp/distortion.h"

#include <cmath>
#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

using namespace lanes4;

// 2^-15: one step of the crusher's 16-bit scale.
inline constexpr float kCrushUnit = 1.0f / 32768.0f;
inline constexpr int32_t kCrushLimit = 32767;

// Mode numbers the unit does not know are off, in set-up and in processing alike.
int32_t active_mode(int32_t mode) {
  return (mode >= 0 && mode < kDistModes) ? mode : kDistOff;
}

// The three shapers, one sample at a time, with their coefficients in locals.
struct Overdrive {
  float drive, bias, post_gain;
  explicit Overdrive(const Distortion& d) : drive(d.drive), bias(d.bias), post_gain(d.post_gain) {}
  float operator()(float x) const { return fast_atan(x * drive + bias) * post_gain; }
  VF operator()(VF x) const {
    const VF v = addf(mulf(x, set1(drive)), set1(bias));
    return mulf(fast_atan4(v), set1(post_gain));
  }
};

// maxps(a, b) is a > b ? a : b and minps(a, b) is a < b ? a : b, so with the
// limit first they are the scalar comparisons exactly, a NaN passing through.
struct Clipper {
  float drive, bias, post_gain;
  explicit Clipper(const Distortion& d) : drive(d.drive), bias(d.bias), post_gain(d.post_gain) {}
  float operator()(float x) const {
    float v = x * drive + bias;
    v = v < -1.0f ? -1.0f : v;
    v = v > 1.0f ? 1.0f : v;
    return v * post_gain;
  }
  VF operator()(VF x) const {
    VF v = addf(mulf(x, set1(drive)), set1(bias));
    v = maxf(set1(-1.0f), v);
    v = minf(set1(1.0f), v);
    return mulf(v, set1(post_gain));
  }
};

template <typename Shaper>
concept FourWide = requires(const Shaper s, VF x) { s(x); };

struct Crusher {
  float scale;
  int32_t step, pattern;
  explicit Crusher(const Distortion& d)
      : scale(d.crush_scale), step(d.crush_step), pattern(d.crush_xor) {}
  float operator()(float x) const {
    // The product wraps modulo 2^32 (done unsigned, where wrapping is defined).
    int32_t q = static_cast<int32_t>(static_cast<uint32_t>(round_i32(x * scale)) *
                                     static_cast<uint32_t>(step));
    q = q < -kCrushLimit ? -kCrushLimit : q;
    q = q > kCrushLimit ? kCrushLimit : q;
    q ^= pattern;
    return static_cast<float>(q) * kCrushUnit;
  }
};

// The shapers hold no state, so a stereo run is a mono run over both sides'
// interleaved values. A shaper with a four-lane form takes four values per step.
template <typename Shaper>
void shape_mono(const Distortion& dist, const float* input, float* output, int count) {
  const Shaper shaper(dist);
  int i = 0;
  if constexpr (FourWide<Shaper>) {
    for (; i + 4 <= count; i += 4) storeu(output + i, shaper(loadu(input + i)));
  }
  for (; i < count; ++i) output[i] = shaper(input[i]);
}

template <typename Shaper>
void shape_stereo(const Distortion& dist, const StereoSample* input, StereoSample* output,
                  int count) {
  shape_mono<Shaper>(dist, &input[0].left, &output[0].left, 2 * count);
}

void reduce_mono(Distortion& dist, const float* input, float* output, int count) {
  const uint32_t step = dist.hold_step;
  uint32_t phase = dist.hold_phase;
  float held = dist.held_left;
  for (int i = 0; i < count; ++i) {
    const uint32_t next = phase + step;
    if (next < phase) held = input[i];  // the addition carried: a new cycle
    phase = next;
    output[i] = held;
  }
  dist.hold_phase = phase;
  dist.held_left = held;
}

// One phase serves both channels, so they are always sampled together.
void reduce_stereo(Distortion& dist, const StereoSample* input, StereoSample* output,
                   int count) {
  const uint32_t step = dist.hold_step;
  uint32_t phase = dist.hold_phase;
  float held_left = dist.held_left, held_right = dist.held_right;
  for (int i = 0; i < count; ++i) {
    const uint32_t next = phase + step;
    if (next < phase) {
      held_left = input[i].left;
      held_right = input[i].right;
    }
    phase = next;
    output[i].left = held_left;
    output[i].right = held_right;
  }
  dist.hold_phase = phase;
  dist.held_left = held_left;
  dist.held_right = held_right;
}

}  // namespace

void dist_init(Distortion& dist, const RateConstants& rate) {
  dist.hold_phase = 0;
  dist.held_left = 0.0f;
  dist.held_right = 0.0f;
  flt_init(dist.filter_left, rate);
  flt_init(dist.filter_right, rate);
}

void dist_set(Distortion& dist, const float* values) {
  const float amount = values[2], shape = values[3];
  dist.mode = round_i32(values[0]);
  // 1 at 32, doubling every 16 steps: 0.25 at 0, 64 at 128.
  dist.drive = exp2((values[1] - 32.0f) / 16.0f);
  const int32_t mode = active_mode(dist.mode);
  switch (mode) {
    case kDistOff:
      break;
    case kDistOverdrive:
      // An input of 1 without bias comes out at amount / 128.
      dist.post_gain = (amount / 128.0f) /
                       static_cast<float>(atan(static_cast<double>(dist.drive)));
      dist.bias = dist.drive * (shape - 64.0f) / 64.0f;
      break;
    case kDistClipper:
      dist.post_gain = amount / 128.0f;
      dist.bias = dist.drive * (shape - 64.0f) / 64.0f;
      break;
    case kDistCrusher:
      dist.crush_step = round_i32(256.0f * amount + 1.0f);
      // The unrounded divisor keeps the overall gain at drive.
      dist.crush_scale = dist.drive * 32768.0f / (256.0f * amount + 1.0f);
      // Shape 64..127 flips bit 15, 128 flips bit 16 alone.
      dist.crush_xor = static_cast<int32_t>(static_cast<uint32_t>(round_i32(shape)) << 9);
      break;
    case kDistReducer:
      // A new sample every 1024 samples at 0, every 32 at 64; 128 gives step 0 and holds.
      dist.hold_step = unit_to_phase(octaves10(amount / 128.0f));
      break;
    default: {
      const float filter_values[3] = {static_cast<float>(mode - (kDistLowPass - kFilterLowPass)),
                                      amount, shape};
      flt_set(dist.filter_left, filter_values);
      flt_set(dist.filter_right, filter_values);
      break;
    }
  }
}

void dist_process(Distortion& dist, const float* input, float* output, int count) {
  switch (active_mode(dist.mode)) {
    case kDistOff:
      if (input != output && count > 0) {
        std::memmove(output, input, static_cast<size_t>(count) * sizeof(float));
      }
      break;
    case kDistOverdrive:
      shape_mono<Overdrive>(dist, input, output, count);
      break;
    case kDistClipper:
      shape_mono<Clipper>(dist, input, output, count);
      break;
    case kDistCrusher:
      shape_mono<Crusher>(dist, input, output, count);
      break;
    case kDistReducer:
      reduce_mono(dist, input, output, count);
      break;
    default:
      flt_process(dist.filter_left, input, output, count);
      break;
  }
}

void dist_process_stereo(Distortion& dist, const StereoSample* input, StereoSample* output,
                         int count) {
  switch (active_mode(dist.mode)) {
    case kDistOff:
      if (input != output && count > 0) {
        std::memmove(output, input, static_cast<size_t>(count) * sizeof(StereoSample));
      }
      break;
    case kDistOverdrive:
      shape_stereo<Overdrive>(dist, input, output, count);
      break;
    case kDistClipper:
      shape_stereo<Clipper>(dist, input, output, count);
      break;
    case kDistCrusher:
      shape_stereo<Crusher>(dist, input, output, count);
      break;
    case kDistReducer:
      reduce_stereo(dist, input, output, count);
      break;
    default: {
      // Each filter runs down its own side of the interleaved pairs.
      const float* in = reinterpret_cast<const float*>(input);
      float* out = reinterpret_cast<float*>(output);
      flt_process_pair(dist.filter_left, dist.filter_right, in, out, count);
      break;
    }
  }
}

}  // namespace pel
