// Program and global parameter formats: program lookup in the bank and the
// evaluation of modulation routes into parameter arrays.
#pragma once

#include <cstdint>

#include "engine/synth.h"
#include "format/format.h"
#include "format/params.h"

namespace pel {

// The parameter runs, as the parameter table lays them out.
inline constexpr int kVoiceParams = kFirstChannelParam;  // evaluated per voice
inline constexpr int kChannelParamBase = kFirstChannelParam;
inline constexpr int kChannelParams = kNoteOnParam - kFirstChannelParam;  // evaluated per channel
inline constexpr int kPolyphonyIndex = program_param("polyphony");  // read directly at note-on
inline constexpr int kRouteSources = kRouteSourceCount;  // velocity, controllers 1..7, env1, env2, lfo1, lfo2, key

// Indexes of the parameters the engine itself reads (modules take their runs by
// offset, from their first parameter on).
enum ProgramParam : int {
  kPan = program_param("pan"),
  kTranspose = program_param("transpose"),
  kOsc1 = program_param("osc1_wave"),
  kOsc2 = program_param("osc2_wave"),
  kOsc3 = program_param("osc3_wave"),
  kFilter1 = program_param("filter1_type"),
  kFilter2 = program_param("filter2_type"),
  kFilterRouting = program_param("filter_routing"),
  kFilterBalance = program_param("filter_balance"),
  kDist = program_param("dist_mode"),
  kEnv1 = program_param("env1_attack"),
  kEnv2 = program_param("env2_attack"),
  kLfo1 = program_param("lfo1_wave"),
  kLfo2 = program_param("lfo2_wave"),
  kOscKeySync = program_param("osc_key_sync"),
};
// Counted from kChannelParamBase.
enum ChannelParam : int {
  kVolume = program_param("volume") - kChannelParamBase,
  kReverbSend = program_param("reverb_send") - kChannelParamBase,
  kDelaySend = program_param("delay_send") - kChannelParamBase,
  kFxOrder = program_param("fx_order") - kChannelParamBase,
  kBoost = program_param("boost") - kChannelParamBase,
  kChDist = program_param("ch_dist_mode") - kChannelParamBase,
  kChorus = program_param("chorus_mix") - kChannelParamBase,
  kComp = program_param("comp_mode") - kChannelParamBase,
};
enum GlobalParam : int {
  kReverbParams = global_param("reverb_time"),
  kDelayParams = global_param("delay_mix"),
  kMasterLowCut = global_param("master_low_cut"),
  kMasterHighCut = global_param("master_high_cut"),
  kMasterComp = global_param("master_comp_mode"),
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
