// The one float to 16-bit conversion, shared by the audio output, the WAV writer,
// the offline renderer and the library's 16-bit renders.
#pragma once

#include <cstdint>

namespace pel {

// x * volume_scale rounded to nearest (halves to even), clamped to -32600..32600.
// Beyond 32 bits the sign is kept (infinities too); NaN becomes 0.
int16_t audio_convert(float x, float volume_scale);
// audio_convert of values floats in order, eight at a time where it can.
void audio_convert_block(const float* in, int16_t* out, uint32_t values, float volume_scale);

}  // namespace pel
