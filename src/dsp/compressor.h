// Feed-forward stereo compressor with look-ahead: peak or RMS detection of the
// mid signal or of each side, attack/release gain smoothing, delayed output.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"

namespace pel {

// Stereo samples of look-ahead; a look-ahead of L samples uses L + 1 of them.
inline constexpr int kLookaheadRing = 5700;
// Samples in the RMS window, at every sample rate.
inline constexpr int kRmsWindow = 8192;

struct Compressor {
  int32_t mode;          // bit 2: off; bits 0..1: 0 mid peak, 1 mid RMS, 2 side peak, 3 side RMS
  int32_t last_mode;     // mode for which detector and gains were last reset
  float in_gain;         // 1 / threshold, so levels are relative to the threshold
  float ratio;           // 0..1
  float out_gain;        // output gain including the make-up
  float attack_coef;     // smoothing per sample while the gain falls
  float release_coef;    // smoothing per sample while the gain rises
  int32_t lookahead;     // samples, 0 .. kLookaheadRing - 1
  int32_t la_pos;
  float gain_left;
  float gain_right;
  float peak_left;       // peak of the mid signal, or of the left side
  float peak_right;
  int32_t rms_pos;
  float sum_left;        // running sum of squares of the mid signal, or of the left side
  float sum_right;
  StereoSample la_ring[kLookaheadRing];  // input already scaled by in_gain
  StereoSample rms_ring[kRmsWindow];     // squares; the mid detector uses the first 8192 floats
};
static_assert(std::is_trivially_copyable_v<Compressor>);

// Sets mode 2 and leaves every other field at the caller's zero.
void comp_init(Compressor& comp);

// Nine parameter values, nominally 0..128: mode, stereo, auto gain, look-ahead,
// threshold, ratio, attack, release, gain.
void comp_set_params(Compressor& comp, const float* p);

// In place over n stereo samples; any n >= 0.
void comp_process(Compressor& comp, StereoSample* buffer, int n);

}  // namespace pel
