// Program and global parameter formats: program lookup in the bank and the
// evaluation of modulation routes into parameter arrays.
#pragma once

#include <cstdint>

#include "engine/synth.h"
#include "format/format.h"

namespace pel {

inline constexpr int kVoiceParams = 59;     // 0..58 are evaluated per voice
inline constexpr int kChannelParamBase = 59;
inline constexpr int kChannelParams = 25;   // 59..83 are evaluated per channel
inline constexpr int kPolyphonyIndex = 84;  // read directly at note-on
inline constexpr int kRouteSources = 13;    // velocity, controllers 1..7, env1, env2, lfo1, lfo2, key

// Indexes of the parameters the engine itself reads (modules take their runs by offset).
enum ProgramParam : int {
  kPan = 0, kTranspose = 1, kOsc1 = 2, kOsc2 = 8, kOsc3 = 14, kFilter1 = 20, kFilter2 = 23,
  kFilterRouting = 26, kFilterBalance = 27, kDist = 28, kEnv1 = 32, kEnv2 = 38, kLfo1 = 44,
  kLfo2 = 51, kOscKeySync = 58,
};
enum ChannelParam : int {
  kVolume = 0, kReverbSend = 1, kDelaySend = 2, kFxOrder = 3, kBoost = 4, kChDist = 5,
  kChorus = 9, kComp = 16,
};
enum GlobalParam : int {
  kReverbParams = 0, kDelayParams = 4, kMasterLowCut = 11, kMasterHighCut = 12, kMasterComp = 13,
};

// Fills params from Program bytes first..first+count-1 and adds every route whose
// destination lies in that range, clamping the destination to 0..128 after each
// route. sources holds the 13 source values; with channel_routes set, routes from
// velocity and from the per-voice sources (8 and above) are skipped.
void evaluate_program(const uint8_t* program, int first, int count, const float* sources,
                      bool channel_routes, float* params);

// The same evaluation, in place, for a params array that already holds this
// Program's evaluation from earlier source values: parameters that no route
// reaches keep their bytes, so only the routes' destinations are evaluated
// again. Returns the parameters whose bits changed, bit i for params[i] (count
// at most kMaskedParams).
inline constexpr int kMaskedParams = 64;
static_assert(kVoiceParams <= kMaskedParams && kChannelParams <= kMaskedParams);
uint64_t reevaluate_routes(const uint8_t* program, int first, int count, const float* sources,
                           bool channel_routes, float* params);

}  // namespace pel
