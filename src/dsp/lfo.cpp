#include "dsp/lfo.h"

#include "dsp/fastmath.h"

namespace pel {

namespace {

inline constexpr uint32_t kHalfCycle = 0x80000000u;
inline constexpr uint32_t kCycleEnd = 0xffffffffu;
// The square's top, 1 - 2^-23, the largest value phase_to_unit can give.
inline constexpr float kSquareHigh = 0.99999988079071044921875f;

}  // namespace

void lfo_init(Lfo& lfo, uint32_t seed) {
  lfo.phase = 0;
  lfo.last_phase = 0;
  lfo.seed = seed;
}

void lfo_set(Lfo& lfo, const float* values) {
  const float rate = values[3], start = values[4], amount = values[6];
  lfo.mode = round_i32(values[0]);
  lfo.key_sync = round_i32(values[1]);
  lfo.one_shot = round_i32(values[2]);
  // 2^30 at rate 128: four ticks per cycle; ten octaves slower at rate 0.
  lfo.step = static_cast<uint32_t>(round_i32(octaves10(rate / 128.0f) * 1073741824.0f));
  lfo.start_phase = unit_to_phase(start / 128.0f);
  const int32_t polarity = round_i32(values[5]) & 0xff;
  lfo.scale = amount;
  lfo.bias = 0.0f;
  if (polarity == 1) {
    lfo.scale = -amount;
  } else if (polarity == 2) {
    lfo.bias = -amount / 2.0f;
  }
}

void lfo_note_on(Lfo& lfo) {
  if (lfo.key_sync != 0) {
    lfo.phase = lfo.start_phase;
    // Above any phase, so the next sample-and-hold tick sees a new cycle.
    lfo.last_phase = kCycleEnd;
  }
}

void lfo_tick(Lfo& lfo) {
  const uint32_t phase = lfo.phase;
  float w = 0.0f;
  switch (lfo.mode & kLfoWaveMask) {
    case kLfoSaw:
      w = phase_to_unit(phase);
      break;
    case kLfoTriangle: {
      uint32_t d = phase * 2u;
      if (phase >= kHalfCycle) d = ~d;
      w = phase_to_unit(d);
      break;
    }
    case kLfoSquare:
      w = phase < kHalfCycle ? 0.0f : kSquareHigh;
      break;
    case kLfoSine:
      w = 0.5f + 0.5f * fast_sin(kTwoPi * phase_to_unit(phase));
      break;
    case kLfoSampleHold:
      if (phase < lfo.last_phase) lfo.seed = lcg_next(lfo.seed);
      lfo.last_phase = phase;
      w = phase_to_unit(lfo.seed);
      break;
    default:
      break;
  }
  lfo.out = w * lfo.scale + lfo.bias;
  uint32_t next = phase + lfo.step;
  // One-shot parks the phase at the very end of the cycle; every later step carries again.
  if (next < phase && lfo.one_shot != 0) next = kCycleEnd;
  lfo.phase = next;
}

}  // namespace pel
