// Control-rate envelope: linear attack, exponential decay, sloped sustain and release.
#pragma once

#include <cstdint>
#include <type_traits>

namespace pel {

inline constexpr int32_t kEnvOff = 0;
inline constexpr int32_t kEnvAttack = 1;
inline constexpr int32_t kEnvDecay = 2;
inline constexpr int32_t kEnvSustain = 3;
inline constexpr int32_t kEnvRelease = 4;

// Levels run on the parameter scale, so out can be added to a parameter directly.
inline constexpr float kEnvFullLevel = 128.0f;
// 2^-13: sustain and release end the envelope at or below this level.
inline constexpr float kEnvEndLevel = 0.0001220703125f;

struct Envelope {
  float out;             // level * gain
  int32_t state;         // kEnvOff .. kEnvRelease
  float level;           // 0..128
  float attack_step;     // added per tick during attack
  float decay_factor;    // per tick during decay
  float sustain_level;   // decay ends here, 0..128
  float sustain_factor;  // per tick during sustain: below 1 fades, above 1 swells
  float release_factor;  // per tick during release
  float gain;            // gain value / 128
};
static_assert(std::is_trivially_copyable_v<Envelope>);

// Sets the state to off; level and out keep the caller's zero.
void env_init(Envelope& env);

// values: attack, decay, sustain, sustain slope, release, gain, each 0..128.
void env_set(Envelope& env, const float* values);

// Note-on: attack from the current level.
void env_start(Envelope& env);

// One frame; gate is non-zero while the key is held.
void env_tick(Envelope& env, int gate);

}  // namespace pel
