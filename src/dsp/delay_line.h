// Stereo LFO-modulated fractional delay line with feedback: the channel
// chorus/flanger and the global stereo delay.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

// Ring lengths per side, in samples; both are powers of two so indices wrap by mask.
inline constexpr int kChorusRing = 2048, kDelayRing = 32768;

struct DelayLine {
  float* buffer_left;   // mask + 1 samples, owned by the engine
  float* buffer_right;  // mask + 1 samples, owned by the engine
  int32_t mask;         // ring length - 1
  int32_t write_pos;    // slot written by the next sample
  int32_t base_left;    // base delays in whole samples
  int32_t base_right;
  uint32_t lfo_phase;   // one LFO cycle is 2^32
  uint32_t lfo_step;
  uint32_t right_phase;  // added to lfo_phase for the right side
  int32_t mod_depth;     // samples, 0..1023
  float feedback;
  float dry;
  float wet;  // +0.0 exactly means the line is off and frozen
  float rate_scale;  // from the engine's rate, for dl_set
};
static_assert(std::is_trivially_copyable_v<DelayLine>);

// Zeroes both rings (mask + 1 floats each), write_pos and lfo_phase, and keeps
// the rate's scale for dl_set; the caller has stored buffer_left, buffer_right
// and mask.
void dl_init(DelayLine& line, const RateConstants& rate);

// Seven parameter values, nominally 0..128: mix, feedback, delay left, delay right,
// rate, depth, phase. Touches neither the rings, write_pos nor lfo_phase.
void dl_set(DelayLine& line, const float* p);

// In place: each of the n samples is replaced by the line's output for it.
void chorus_process(DelayLine& line, StereoSample* buffer, int n);

// The mono bus feeds both sides; the wet output alone (no dry) is added into mix.
void delay_process(DelayLine& line, const float* bus, StereoSample* mix, int n);

}  // namespace pel
