#include "dsp/filter.h"

#include <cstring>

#include "dsp/fastmath.h"

namespace pel {

namespace {

using ProcessFn = void (*)(Filter&, const float*, float*, int);

// The state stands still. A mono run is one block copy; a strided run copies only its
// own samples, so the other channel of an interleaved buffer is left alone.
void pass_through(Filter& flt, const float* input, float* output, int count) {
  if (input == output || count <= 0) return;
  const int stride = flt.stride;
  if (stride == 1) {
    std::memmove(output, input, static_cast<size_t>(count) * sizeof(float));
    return;
  }
  for (int i = 0; i < count; ++i) {
    *output = *input;
    input += stride;
    output += stride;
  }
}

// Two passes of the recurrence per sample with the input held; the output comes from
// the second pass.
template <int32_t kResponse>
void filter_run(Filter& flt, const float* input, float* output, int count) {
  const float f = flt.cutoff, q = flt.damping;
  const int stride = flt.stride;
  float low = flt.low, band = flt.band;
  for (int i = 0; i < count; ++i) {
    const float x = *input;
    low = low + f * band;
    float high = x - q * band - low;
    band = band + f * high;
    low = low + f * band;
    high = x - q * band - low;
    band = band + f * high;
    float y;
    if constexpr (kResponse == kFilterLowPass) {
      y = low;
    } else if constexpr (kResponse == kFilterBandPass) {
      y = band;
    } else if constexpr (kResponse == kFilterHighPass) {
      y = high;
    } else if constexpr (kResponse == kFilterNotch) {
      y = high + low;
    } else {
      y = high + band + low;
    }
    *output = y;
    input += stride;
    output += stride;
  }
  flt.low = low;
  flt.band = band;
}

constexpr ProcessFn kProcess[kFilterResponseMask + 1] = {
    pass_through,
    filter_run<kFilterLowPass>,
    filter_run<kFilterBandPass>,
    filter_run<kFilterHighPass>,
    filter_run<kFilterNotch>,
    filter_run<kFilterPeak>,
    pass_through,
    pass_through,
};

}  // namespace

void flt_init(Filter& flt) {
  flt.low = 0.0f;
  flt.band = 0.0f;
  flt.stride = 1;
}

void flt_set(Filter& flt, const float* values) {
  flt.mode = round_i32(values[0]);
  // Ten octaves of coefficient over the parameter range, 2^-10 at 0 up to 1 at 128.
  flt.cutoff = octaves10(values[1] / 128.0f) * rate_scale;
  flt.damping = 1.0f - values[2] / 128.0f;
}

void flt_process(Filter& flt, const float* input, float* output, int count) {
  kProcess[flt.mode & kFilterResponseMask](flt, input, output, count);
}

}  // namespace pel
