// The warning for parameter bytes above 128: the image format allows them, but
// the engine's formulas are made for 0..128, and some of them (pan, resonance,
// reverb damping and low cut, the master filters) then give NaN.
#pragma once

#include <cstdint>
#include <string>

namespace pel {

// The largest value a parameter byte may hold without a warning: the top of
// the range parameters are clamped to after modulation.
inline constexpr uint8_t kMaxPlainParamValue = 128;

// One line naming the first parameter byte above 128 that the song can use (of
// the programs its channels can select, in program order, then of the global
// block), its program, name and value, and how many more there are; empty when
// there is none. The image must have passed song_check.
std::string song_param_warning(const uint8_t* image);

}  // namespace pel
