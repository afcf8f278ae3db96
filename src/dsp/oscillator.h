// Voice oscillator: anti-aliased triangle/saw and pulse, sine, filtered noise and FM sine.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

// Waveforms, chosen by the low three bits of mode; 0, 6 and 7 are off.
inline constexpr int32_t kOscOff = 0;
inline constexpr int32_t kOscTriangle = 1;
inline constexpr int32_t kOscPulse = 2;
inline constexpr int32_t kOscSine = 3;
inline constexpr int32_t kOscNoise = 4;
inline constexpr int32_t kOscFm = 5;
inline constexpr int32_t kOscWaveMask = 7;
// Bit of flags that multiplies the buffer by the signal instead of adding to it.
inline constexpr int32_t kOscRing = 1;

struct Oscillator {
  int32_t mode;       // waveform in the low three bits
  int32_t flags;      // bit 0: ring modulation
  uint32_t phase;     // one cycle = 2^32
  uint32_t step;      // phase increment per sample
  uint32_t width;     // shape as a phase: triangle peak, or end of the pulse's high part
  float noise_freq;   // frequency coefficient of the noise filter
  float noise_damp;   // damping of the noise filter
  uint32_t seed;      // noise generator state
  float gain;         // volume / 128
  float noise_low;    // noise filter state: low-pass output
  float noise_band;   // noise filter state: band-pass output
  float note;         // semitones: MIDI note plus the voice's transposition, written by the voice
  float semitones;    // the oscillator's own transposition, coarse plus fine
  float step_scale;   // the rate's osc_step_scale
  float rate_scale;   // the rate's rate_scale, for the noise filter
};
static_assert(std::is_trivially_copyable_v<Oscillator>);

// Clears phase and noise state, seeds the noise generator and keeps the rate's
// constants for the pitch.
void osc_init(Oscillator& osc, const RateConstants& rate, uint32_t seed);

// values: wave, ring, transpose, detune, shape, volume, each 0..128. Calls osc_set_pitch.
void osc_set(Oscillator& osc, const float* values);

// Recomputes step and noise_freq from note and semitones.
void osc_set_pitch(Oscillator& osc);

// Adds to, multiplies or (FM) replaces count samples of buffer, in place, and
// advances the phase. Off and noise leave the phase where it is.
void osc_render(Oscillator& osc, float* buffer, int count);
// Whether the waveform is one that renders nothing and leaves the phase alone
// (off, and the unused numbers 6 and 7).
inline bool osc_is_silent(const Oscillator& osc) {
  const int32_t wave = osc.mode & kOscWaveMask;
  return wave == kOscOff || wave > kOscFm;
}

// The noise waveform alone, for several noise oscillators side by side: each
// lane steps its oscillator's generator and filter exactly as osc_render does
// (whose one chain of dependent multiply-adds per sample would leave the
// arithmetic units idle) and writes the waveform values to out[k], count of them.
void osc_noise_lanes(Oscillator* const* oscs, float* const* out, int lanes, int count);

// What osc_render does to the buffer with waveform values given: multiplies
// (ring modulation) or adds.
void osc_add_signal(const Oscillator& osc, float* buffer, const float* signal, int count);

}  // namespace pel
