// Two-times oversampled state-variable filter with five responses.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

// Responses, chosen by the low three bits of mode; 0, 6 and 7 pass the signal through.
inline constexpr int32_t kFilterLowPass = 1;
inline constexpr int32_t kFilterBandPass = 2;
inline constexpr int32_t kFilterHighPass = 3;
inline constexpr int32_t kFilterNotch = 4;
inline constexpr int32_t kFilterPeak = 5;
inline constexpr int32_t kFilterResponseMask = 7;

struct Filter {
  int32_t mode;    // response in the low three bits
  float cutoff;    // frequency coefficient f
  float damping;   // damping coefficient q; resonance rises as it falls
  float low;       // state: low-pass output
  float band;      // state: band-pass output
  int32_t stride;  // samples from one input or output sample to the next: 1 mono, 2 one stereo side
  float rate_scale;  // from the engine's rate, for flt_set
};
static_assert(std::is_trivially_copyable_v<Filter>);

// Clears the state, sets stride 1 and keeps the rate's scale for flt_set.
void flt_init(Filter& flt, const RateConstants& rate);

// values: type, cutoff, resonance, each 0..128. No limits are applied to the coefficients.
void flt_set(Filter& flt, const float* values);

// Filters count samples at positions 0, stride, 2*stride, ...; in place allowed.
// Pass-through copies count consecutive samples, and only when input != output.
void flt_process(Filter& flt, const float* input, float* output, int count);

// The two sides of count interleaved stereo pairs: left filters positions 0, 2,
// 4, ... and right positions 1, 3, 5, ..., exactly as flt_process with stride 2
// on each; sets both strides to 2. In place allowed.
void flt_process_pair(Filter& left, Filter& right, const float* input, float* output, int count);

}  // namespace pel
