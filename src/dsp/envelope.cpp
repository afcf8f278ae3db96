#include "dsp/envelope.h"

#include "dsp/fastmath.h"

namespace pel {

// Sustain slope per step of the parameter, in octaves per tick.
inline constexpr float kSlopeOctaves = 0.0019374999683350325f;

void env_init(Envelope& env) { env.state = kEnvOff; }

void env_set(Envelope& env, const float* values) {
  const float attack = values[0], decay = values[1], sustain = values[2];
  const float slope = values[3], release = values[4], gain = values[5];
  // 128 per tick at 0 (full level in one frame), 2 at 64, halving every 10.67 steps.
  env.attack_step = exp2(7.0f - 0.09375f * attack);
  // 1 - 2^(-11 * v / 128): 0 at 0, so the level jumps in one tick.
  env.decay_factor = 1.0f - octaves11(1.0f - decay / 128.0f);
  env.sustain_level = sustain;
  env.sustain_factor = exp2((slope - 64.0f) * kSlopeOctaves);
  env.release_factor = 1.0f - octaves11(1.0f - release / 128.0f);
  env.gain = gain / 128.0f;
}

void env_start(Envelope& env) { env.state = kEnvAttack; }

void env_tick(Envelope& env, int gate) {
  int32_t state = env.state;
  float level = env.level;
  // The handovers that happen within one tick: a held key (re)starts the attack
  // from off or release, a released key sends attack, decay and sustain to release.
  if (gate != 0) {
    if (state == kEnvOff || state == kEnvRelease) state = kEnvAttack;
  } else if (state == kEnvAttack || state == kEnvDecay || state == kEnvSustain) {
    state = kEnvRelease;
  }
  switch (state) {
    case kEnvOff:
      level = 0.0f;
      break;
    case kEnvAttack:
      level += env.attack_step;
      if (level >= kEnvFullLevel) {
        level = kEnvFullLevel;
        state = kEnvDecay;
      }
      break;
    case kEnvDecay:
      // With sustain 0 this ends only once the level has underflowed to exactly 0.
      level *= env.decay_factor;
      if (level <= env.sustain_level) {
        level = env.sustain_level;
        state = kEnvSustain;
      }
      break;
    case kEnvSustain:
      level *= env.sustain_factor;
      if (level <= kEnvEndLevel) {
        level = 0.0f;
        state = kEnvOff;
      } else if (level >= kEnvFullLevel) {
        level = kEnvFullLevel;
      }
      break;
    case kEnvRelease:
      level *= env.release_factor;
      if (level <= kEnvEndLevel) {
        level = 0.0f;
        state = kEnvOff;
      }
      break;
    default:
      break;
  }
  env.state = state;
  env.level = level;
  env.out = level * env.gain;
}

}  // namespace pel
