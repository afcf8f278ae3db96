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

// Two filters down the two sides of an interleaved stereo run, in one loop: the
// sides' recurrences are independent, so each one's chain of dependent
// multiply-adds overlaps the other's.
template <int32_t kResponse>
void pair_run(Filter& left, Filter& right, const float* input, float* output, int count) {
  const float fl = left.cutoff, ql = left.damping, fr = right.cutoff, qr = right.damping;
  float low_l = left.low, band_l = left.band, low_r = right.low, band_r = right.band;
  for (int i = 0; i < count; ++i) {
    const float xl = input[2 * i], xr = input[2 * i + 1];
    low_l = low_l + fl * band_l;
    low_r = low_r + fr * band_r;
    float high_l = xl - ql * band_l - low_l;
    float high_r = xr - qr * band_r - low_r;
    band_l = band_l + fl * high_l;
    band_r = band_r + fr * high_r;
    low_l = low_l + fl * band_l;
    low_r = low_r + fr * band_r;
    high_l = xl - ql * band_l - low_l;
    high_r = xr - qr * band_r - low_r;
    band_l = band_l + fl * high_l;
    band_r = band_r + fr * high_r;
    if constexpr (kResponse == kFilterLowPass) {
      output[2 * i] = low_l;
      output[2 * i + 1] = low_r;
    } else if constexpr (kResponse == kFilterBandPass) {
      output[2 * i] = band_l;
      output[2 * i + 1] = band_r;
    } else if constexpr (kResponse == kFilterHighPass) {
      output[2 * i] = high_l;
      output[2 * i + 1] = high_r;
    } else if constexpr (kResponse == kFilterNotch) {
      output[2 * i] = high_l + low_l;
      output[2 * i + 1] = high_r + low_r;
    } else {
      output[2 * i] = high_l + band_l + low_l;
      output[2 * i + 1] = high_r + band_r + low_r;
    }
  }
  left.low = low_l;
  left.band = band_l;
  right.low = low_r;
  right.band = band_r;
}

using PairFn = void (*)(Filter&, Filter&, const float*, float*, int);
constexpr PairFn kPair[kFilterResponseMask + 1] = {
    nullptr, pair_run<kFilterLowPass>, pair_run<kFilterBandPass>, pair_run<kFilterHighPass>,
    pair_run<kFilterNotch>, pair_run<kFilterPeak>, nullptr, nullptr,
};

}  // namespace

void flt_process_pair(Filter& left, Filter& right, const float* input, float* output, int count) {
  const int32_t response = left.mode & kFilterResponseMask;
  left.stride = 2;
  right.stride = 2;
  if (kPair[response] != nullptr && (right.mode & kFilterResponseMask) == response) {
    kPair[response](left, right, input, output, count);
  } else {
    flt_process(left, input, output, count);
    flt_process(right, input + 1, output + 1, count);
  }
}

void flt_init(Filter& flt, const RateConstants& rate) {
  flt.low = 0.0f;
  flt.band = 0.0f;
  flt.stride = 1;
  flt.rate_scale = rate.rate_scale;
}

void flt_set(Filter& flt, const float* values) {
  flt.mode = round_i32(values[0]);
  // Ten octaves of coefficient over the parameter range, 2^-10 at 0 up to 1 at 128.
  flt.cutoff = rate_scaled(octaves10(values[1] / 128.0f), flt.rate_scale);
  flt.damping = 1.0f - values[2] / 128.0f;
}

void flt_process(Filter& flt, const float* input, float* output, int count) {
  kProcess[flt.mode & kFilterResponseMask](flt, input, output, count);
}

}  // namespace pel
