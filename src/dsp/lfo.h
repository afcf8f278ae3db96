// Control-rate LFO: saw, triangle, square, sine and sample-and-hold, with key sync and one-shot.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

// Waveforms, chosen by the low three bits of mode; 5..7 give a constant 0.
inline constexpr int32_t kLfoSaw = 0;
inline constexpr int32_t kLfoTriangle = 1;
inline constexpr int32_t kLfoSquare = 2;
inline constexpr int32_t kLfoSine = 3;
inline constexpr int32_t kLfoSampleHold = 4;
inline constexpr int32_t kLfoWaveMask = 7;

struct Lfo {
  float out;             // w * scale + bias, in parameter units
  int32_t mode;          // waveform in the low three bits
  int32_t key_sync;      // non-zero: restart at start_phase on note-on
  int32_t one_shot;      // non-zero: stop at the end of the cycle
  uint32_t step;         // phase increment per tick
  uint32_t phase;        // one cycle = 2^32
  uint32_t start_phase;  // phase taken on a key-synced note-on
  float scale;
  float bias;
  uint32_t seed;         // sample-and-hold generator state
  uint32_t last_phase;   // phase at the previous tick; a smaller phase marks a new cycle
};
static_assert(std::is_trivially_copyable_v<Lfo>);

// Clears the phases and seeds the sample-and-hold generator.
void lfo_init(Lfo& lfo, uint32_t seed);

// values: wave, key sync, one-shot, rate, start phase, polarity, amount, each 0..128.
// Leaves the phase alone.
void lfo_set(Lfo& lfo, const float* values);

// Restarts a key-synced LFO at its start phase.
void lfo_note_on(Lfo& lfo);

// Computes out from the current phase, then advances the phase by one frame.
void lfo_tick(Lfo& lfo);

}  // namespace pel
