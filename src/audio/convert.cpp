#include "audio/convert.h"

#include <algorithm>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

// Not the 16-bit limits: the output stays a little inside them.
constexpr int32_t kClamp = 32600;
constexpr float kClampFloat = static_cast<float>(kClamp);

}  // namespace

// Clamping before rounding gives what rounding and then clamping gives for every
// value that fits 32 bits, as the bounds are whole numbers; beyond that it keeps
// the sign, which the conversion instruction's -2^31 would lose. NaN, which has
// no sign to keep, is silence.
int16_t audio_convert(float x, float volume_scale) {
  const float v = x * volume_scale;
  if (v != v) return 0;
  return static_cast<int16_t>(round_i32(std::clamp(v, -kClampFloat, kClampFloat)));
}

// The same eight at a time. The conversion instruction rounds as round_i32 does
// (to nearest, halves to even). maxps and minps return their second operand when
// either is NaN, so a NaN passes both clamps and is then masked to 0.0.
void audio_convert_block(const float* in, int16_t* out, uint32_t values, float volume_scale) {
  using namespace lanes4;
  const VF scale = set1(volume_scale);
  const VF high = set1(kClampFloat);
  const VF low = set1(-kClampFloat);
  const auto convert4 = [&](const float* p) {
    const VF v = mulf(loadu(p), scale);
    const VF clamped = minf(high, maxf(low, v));
    return round_to_int(andf(clamped, orderedf(v, v)));
  };
  uint32_t i = 0;
  for (; i + 8 <= values; i += 8) store_i16(out + i, pack_i16(convert4(in + i), convert4(in + i + 4)));
  for (; i < values; ++i) out[i] = audio_convert(in[i], volume_scale);
}

}  // namespace pel
