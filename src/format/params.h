// The sound parameters: every byte of a Program and of the global block, with
// its name, range, default, unit and meaning. The engine's indices, the patch
// text reader and printer, the library's parameter queries, the plugin's
// controls and the patch reference all read this one table, so that a
// parameter is numbered, named and documented in one place.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/format.h"

namespace pel {

// When a parameter is read, and so which route sources can reach it.
enum class ParamGroup : uint8_t {
  // The program table keeps these at bytes 0 to 58. Sources that exist per note, such as velocity,
  // the envelopes, the LFOs and the key, have meaning only here, because only here is there one
  // note to take them from.
  kVoice,    // evaluated per sounding note, once per frame: every source
  // One value serves all the notes of a channel at once, so no single note's velocity or envelope
  // can decide it. These are bytes 59 to 83 of the Program.
  kChannel,  // evaluated per channel for its effect strip: only controllers
  // Held by the last Program byte alone, `polyphony`; groups_are_runs() rejects a second one.
  kNoteOn,   // read when a note starts: no route
  kGlobal,   // the global block: no route
};

// A symbolic value a parameter accepts in place of its number.
struct ValueName {
  // Null only in the closing entry. Test the name before using the value: the closing entry's
  // value is 0, which is also the value of the first real name.
  const char* name;
  // Equal to the entry's position in its list, so a list can be searched by name or indexed by
  // value: kOscWaves[3] is sine. The compile-time checks below do not look into these lists, so
  // the numbering is kept by hand.
  uint8_t value;
};

// Rows are filled by position, so the order of the fields matters. The three fields with defaults
// come last, which lets a row stop after value_names. A row that sets a later field must spell out
// those before it: `polyphony` gives its unit "voices" in order to reach its minimum of 1.
struct ParamEntry {
  // Also the key for index_in(), which compares whole names, case included, and takes the first
  // match. A second row with the same name in one table could never be found by name, so names
  // must stay unique within their table.
  const char* name;       // as patch texts write it
  // Repeats the row's position, and covers_every_byte() holds the two together. Inserting a row in
  // the middle means renumbering all the rows after it, and bytes stored under the old numbering
  // would then be read as other parameters. The number identifies a parameter only together with
  // its table: 0 is `pan` in the Program and `reverb_time` in the global block.
  uint8_t index;          // byte offset in the Program or the global block
  // Has to lie within minimum..maximum, which is checked at compile time. Neutral is not the same
  // number everywhere: a drive of 32 gives 2^((32 - 32)/16) = 1, an output gain is 1 at 64, and a
  // send is off at 0.
  uint8_t default_value;  // what an unset parameter becomes
  ParamGroup group;
  const char* meaning;           // scale and effect, one Markdown sentence or two
  // Null means a plain number, so check the pointer before walking the list. The rows with names
  // leave maximum at 127; it is the list that tells which values have a name, 0 to 5 for
  // `osc1_wave`.
  const ValueName* value_names;  // null, or a list ended by a null name, counting up from 0
  // Unlike value_names this is not null when left out, so it can be printed without a check.
  const char* unit = "";         // what one step is when the scale is linear, else ""
  // Only `polyphony` raises it, to 1, since a channel that may hold no voice could not play a
  // note.
  uint8_t minimum = 0;
  // No row overrides this. A parameter's own value/128 therefore ends at 127/128, about 0.992, and
  // just misses 1, while a centred one reaches from -64 to +63: `chorus_mix` gives -1 at 0 but
  // 63/64 at 127.
  uint8_t maximum = 127;
};

// The value names of the enumerated parameters.
namespace param_values {
// In this and the lists below the number is what a Program byte holds and the name is only its
// spelling in text. Reordering a list changes what stored bytes mean; a new name belongs at the
// end, before the null entry.
inline constexpr ValueName kOnOff[] = {{"off", 0}, {"on", 1}, {nullptr, 0}};
// Oscillator 1 defaults to 1 and the other two to 0, which is how an empty program comes to sound
// a single triangle.
inline constexpr ValueName kOscWaves[] = {{"off", 0},   {"triangle", 1}, {"pulse", 2}, {"sine", 3},
                                          {"noise", 4}, {"fm", 5},       {nullptr, 0}};
// Taken by the `osc1_ring`, `osc2_ring` and `osc3_ring` parameters, so the byte reads as a switch:
// 0 adds, 1 multiplies.
inline constexpr ValueName kOscCombine[] = {{"add", 0}, {"ring", 1}, {nullptr, 0}};
inline constexpr ValueName kFilterTypes[] = {{"off", 0},   {"lowpass", 1}, {"bandpass", 2}, {"highpass", 3},
                                             {"notch", 4}, {"peak", 5},    {nullptr, 0}};
inline constexpr ValueName kRoutings[] = {{"single", 0}, {"serial", 1}, {"parallel", 2}, {nullptr, 0}};
// Values 5 to 9 are the five responses of kFilterTypes in the same order, shifted up by 4: notch
// is 4 there and 8 here. Keep the two lists in step if a response is added, since the shift holds
// only while the order matches.
inline constexpr ValueName kDistModes[] = {{"off", 0},        {"overdrive", 1}, {"clip", 2},     {"crush", 3},
                                           {"downsample", 4}, {"lowpass", 5},   {"bandpass", 6}, {"highpass", 7},
                                           {"notch", 8},      {"peak", 9},      {nullptr, 0}};
// Not interchangeable with kOscWaves, although triangle is 1 and sine is 3 in both: 0 is a saw
// here and off there. An LFO has no off value among its waves; an amount of 0 is what flattens its
// output.
inline constexpr ValueName kLfoWaves[] = {{"saw", 0},  {"triangle", 1}, {"square", 2},
                                          {"sine", 3}, {"hold", 4},     {nullptr, 0}};
// Bipolar spreads the amount over both sides instead of doubling the span. At the default amount
// of 127 the output runs from -63.5 to +63.5, against 0 to 127 for positive, so changing polarity
// moves the centre and keeps the width.
inline constexpr ValueName kPolarities[] = {{"positive", 0}, {"negative", 1}, {"bipolar", 2}, {nullptr, 0}};
inline constexpr ValueName kFxOrders[] = {{"distortion_first", 0}, {"chorus_first", 1}, {nullptr, 0}};
// A name has meaning only within its own list: peak is detector 1 here, filter response 5 in
// kFilterTypes and distortion mode 9 in kDistModes. Look a name up through the value_names of the
// parameter being set.
inline constexpr ValueName kCompModes[] = {{"off", 0}, {"peak", 1}, {"rms", 2}, {nullptr, 0}};
inline constexpr ValueName kCompStereo[] = {{"linked", 0}, {"split", 1}, {nullptr, 0}};
}  // namespace param_values

// Defaults: a program with no lines plays a plain triangle at concert pitch at
// full envelope level, with every effect off; every centred parameter sits at 64.
inline constexpr ParamEntry kProgramParamEntries[kProgramParams] = {
    {"pan", 0, 64, ParamGroup::kVoice, "Stereo position: 0 left, 64 centre, 127 right (equal-power).", nullptr},
    {"transpose", 1, 76, ParamGroup::kVoice,
     "Semitones added to every note, centre 64. The engine plays note 60 at 130.81 Hz, an octave "
     "below middle C, so 76 (+12) sounds MIDI notes at concert pitch.",
     nullptr, "semitone"},
    {"osc1_wave", 2, 1, ParamGroup::kVoice,
     "Oscillator 1 waveform: triangle (shape moves its peak, from falling saw through triangle to "
     "rising saw), pulse (shape is the width), sine, noise (shape is the resonance of its filter, "
     "transposition its centre), fm (a sine phase-modulated by the oscillators before it, which "
     "it replaces).",
     param_values::kOscWaves},
    {"osc1_ring", 3, 0, ParamGroup::kVoice,
     "add: oscillator 1 is added to the oscillators before it; ring: it multiplies them (ring "
     "modulation; on oscillator 1 this gives silence).",
     param_values::kOscCombine},
    {"osc1_transpose", 4, 64, ParamGroup::kVoice, "Oscillator 1 transposition in semitones, centre 64.", nullptr,
     "semitone"},
    {"osc1_detune", 5, 64, ParamGroup::kVoice, "Oscillator 1 fine tuning in 1/128 semitone, centre 64.", nullptr,
     "1/128 semitone"},
    {"osc1_shape", 6, 64, ParamGroup::kVoice, "Oscillator 1 shape, value / 128 (see `osc1_wave`).", nullptr},
    {"osc1_volume", 7, 64, ParamGroup::kVoice, "Oscillator 1 level, value / 128.", nullptr},
    {"osc2_wave", 8, 0, ParamGroup::kVoice, "Oscillator 2 waveform, as `osc1_wave`.", param_values::kOscWaves},
    {"osc2_ring", 9, 0, ParamGroup::kVoice, "Oscillator 2 combination, as `osc1_ring`.", param_values::kOscCombine},
    {"osc2_transpose", 10, 64, ParamGroup::kVoice, "Oscillator 2 transposition in semitones, centre 64.", nullptr,
     "semitone"},
    {"osc2_detune", 11, 64, ParamGroup::kVoice, "Oscillator 2 fine tuning in 1/128 semitone, centre 64.", nullptr,
     "1/128 semitone"},
    {"osc2_shape", 12, 64, ParamGroup::kVoice, "Oscillator 2 shape, as `osc1_shape`.", nullptr},
    {"osc2_volume", 13, 64, ParamGroup::kVoice, "Oscillator 2 level, value / 128.", nullptr},
    {"osc3_wave", 14, 0, ParamGroup::kVoice, "Oscillator 3 waveform, as `osc1_wave`.", param_values::kOscWaves},
    {"osc3_ring", 15, 0, ParamGroup::kVoice, "Oscillator 3 combination, as `osc1_ring`.", param_values::kOscCombine},
    {"osc3_transpose", 16, 64, ParamGroup::kVoice, "Oscillator 3 transposition in semitones, centre 64.", nullptr,
     "semitone"},
    {"osc3_detune", 17, 64, ParamGroup::kVoice, "Oscillator 3 fine tuning in 1/128 semitone, centre 64.", nullptr,
     "1/128 semitone"},
    {"osc3_shape", 18, 64, ParamGroup::kVoice, "Oscillator 3 shape, as `osc1_shape`.", nullptr},
    {"osc3_volume", 19, 64, ParamGroup::kVoice, "Oscillator 3 level, value / 128.", nullptr},
    {"filter1_type", 20, 0, ParamGroup::kVoice, "Filter 1 response (a two-times oversampled state-variable filter).",
     param_values::kFilterTypes},
    {"filter1_cutoff", 21, 127, ParamGroup::kVoice,
     "Filter 1 cutoff over ten octaves: coefficient 2^(10 x (value/128 - 1)); 64 is about 440 Hz, 127 about 14 kHz.",
     nullptr},
    {"filter1_resonance", 22, 0, ParamGroup::kVoice, "Filter 1 resonance: damping 1 - value/128.", nullptr},
    {"filter2_type", 23, 0, ParamGroup::kVoice, "Filter 2 response, as `filter1_type`.", param_values::kFilterTypes},
    {"filter2_cutoff", 24, 127, ParamGroup::kVoice, "Filter 2 cutoff, as `filter1_cutoff`.", nullptr},
    {"filter2_resonance", 25, 0, ParamGroup::kVoice, "Filter 2 resonance, as `filter1_resonance`.", nullptr},
    {"filter_routing", 26, 0, ParamGroup::kVoice,
     "single: filter 1 only; serial: filter 1 then filter 2; parallel: both, mixed by "
     "`filter_balance` (with both filters off, parallel doubles the level).",
     param_values::kRoutings},
    {"filter_balance", 27, 64, ParamGroup::kVoice,
     "Parallel mix, centre 64: above 64 fades filter 1 out, below 64 fades filter 2 out.", nullptr},
    {"dist_mode", 28, 0, ParamGroup::kVoice,
     "Voice distortion: overdrive (arctangent), clip (hard limit), crush (bit crusher with bit "
     "flipping), downsample (sample and hold), or a filter in its place.",
     param_values::kDistModes},
    {"dist_drive", 29, 32, ParamGroup::kVoice, "Distortion input gain 2^((value - 32)/16): 32 is unity, 96 is x16.",
     nullptr},
    {"dist_a", 30, 64, ParamGroup::kVoice,
     "overdrive and clip: output level value/128; crush: step size (0 is 16-bit); downsample: "
     "rate, 2^(10 x (value/128 - 1)) of the sample rate; filter modes: cutoff.",
     nullptr},
    {"dist_b", 31, 64, ParamGroup::kVoice,
     "overdrive and clip: bias, centre 64; crush: bits flipped (value shifted left by 9); "
     "filter modes: resonance.",
     nullptr},
    {"env1_attack", 32, 0, ParamGroup::kVoice,
     "Amplitude envelope attack: a linear rise of 2^(7 - 0.09375 x value) per frame of 128 samples "
     "on a 0..128 scale; 0 is instant, 64 takes 0.19 s.",
     nullptr},
    {"env1_decay", 33, 0, ParamGroup::kVoice,
     "Decay to the sustain level, factor 1 - 2^(-11 x value/128) per frame; 0 jumps at once.", nullptr},
    {"env1_sustain", 34, 127, ParamGroup::kVoice, "Sustain level, 0..127 of the 128 full level.", nullptr},
    {"env1_sustain_slope", 35, 64, ParamGroup::kVoice,
     "While held, the level is multiplied by 2^((value - 64) x 0.0019375) per frame: below 64 it "
     "fades (and ends the note when it dies out), above 64 it swells.",
     nullptr},
    {"env1_release", 36, 40, ParamGroup::kVoice,
     "Release after the note ends, factor 1 - 2^(-11 x value/128) per frame.", nullptr},
    {"env1_gain", 37, 127, ParamGroup::kVoice,
     "Envelope 1 output gain value/128: the voice's amplitude. Usually 0 with a route from "
     "`velocity`.",
     nullptr},
    {"env2_attack", 38, 0, ParamGroup::kVoice,
     "Envelope 2 attack, as `env1_attack`. Envelope 2 is only a route source.", nullptr},
    {"env2_decay", 39, 0, ParamGroup::kVoice, "Envelope 2 decay, as `env1_decay`.", nullptr},
    {"env2_sustain", 40, 127, ParamGroup::kVoice, "Envelope 2 sustain level.", nullptr},
    {"env2_sustain_slope", 41, 64, ParamGroup::kVoice, "Envelope 2 sustain slope, as `env1_sustain_slope`.", nullptr},
    {"env2_release", 42, 40, ParamGroup::kVoice, "Envelope 2 release, as `env1_release`.", nullptr},
    {"env2_gain", 43, 127, ParamGroup::kVoice, "Envelope 2 output gain value/128: its output spans 0..128 x gain.",
     nullptr},
    {"lfo1_wave", 44, 3, ParamGroup::kVoice, "LFO 1 waveform; hold is sample and hold, a new random value each cycle.",
     param_values::kLfoWaves},
    {"lfo1_key_sync", 45, 0, ParamGroup::kVoice, "on: LFO 1 restarts at `lfo1_phase` with every note.",
     param_values::kOnOff},
    {"lfo1_one_shot", 46, 0, ParamGroup::kVoice, "on: LFO 1 stops at the end of its first cycle (a ramp or hold).",
     param_values::kOnOff},
    {"lfo1_rate", 47, 64, ParamGroup::kVoice,
     "LFO 1 rate: a cycle lasts 4 x 2^(10 x (1 - value/128)) frames; 0 is 11.9 s, 64 is 2.69 Hz, "
     "127 is about 82 Hz.",
     nullptr},
    {"lfo1_phase", 48, 0, ParamGroup::kVoice, "LFO 1 start phase for key sync, value/128 of a cycle.", nullptr},
    {"lfo1_polarity", 49, 2, ParamGroup::kVoice,
     "LFO 1 output range: positive 0..amount, negative -amount..0, bipolar -amount/2..+amount/2.",
     param_values::kPolarities},
    {"lfo1_amount", 50, 127, ParamGroup::kVoice, "LFO 1 output scale, in parameter units.", nullptr},
    {"lfo2_wave", 51, 3, ParamGroup::kVoice, "LFO 2 waveform, as `lfo1_wave`.", param_values::kLfoWaves},
    {"lfo2_key_sync", 52, 0, ParamGroup::kVoice, "LFO 2 key sync, as `lfo1_key_sync`.", param_values::kOnOff},
    {"lfo2_one_shot", 53, 0, ParamGroup::kVoice, "LFO 2 one-shot, as `lfo1_one_shot`.", param_values::kOnOff},
    {"lfo2_rate", 54, 64, ParamGroup::kVoice, "LFO 2 rate, as `lfo1_rate`.", nullptr},
    {"lfo2_phase", 55, 0, ParamGroup::kVoice, "LFO 2 start phase, as `lfo1_phase`.", nullptr},
    {"lfo2_polarity", 56, 2, ParamGroup::kVoice, "LFO 2 output range, as `lfo1_polarity`.", param_values::kPolarities},
    {"lfo2_amount", 57, 127, ParamGroup::kVoice, "LFO 2 output scale.", nullptr},
    {"osc_key_sync", 58, 0, ParamGroup::kVoice, "on: all three oscillators restart at phase 0 with every note.",
     param_values::kOnOff},
    {"volume", 59, 100, ParamGroup::kChannel,
     "Channel volume: gain value/128 x 0.6. Usually 0 with a route from `controller7`.", nullptr},
    {"reverb_send", 60, 0, ParamGroup::kChannel, "Send to the global reverb: value/128 x 0.6 x the volume gain.",
     nullptr},
    {"delay_send", 61, 0, ParamGroup::kChannel, "Send to the global stereo delay: value/128 x 0.6 x the volume gain.",
     nullptr},
    {"fx_order", 62, 0, ParamGroup::kChannel, "Order of the channel's distortion and chorus.", param_values::kFxOrders},
    {"boost", 63, 0, ParamGroup::kChannel,
     "Bass boost below 150 Hz: a low shelf of gain 2^(2 x value/128), up to +12 dB; 0 is off.", nullptr},
    {"ch_dist_mode", 64, 0, ParamGroup::kChannel, "Channel distortion (stereo), modes as `dist_mode`.",
     param_values::kDistModes},
    {"ch_dist_drive", 65, 32, ParamGroup::kChannel, "Channel distortion drive, as `dist_drive`.", nullptr},
    {"ch_dist_a", 66, 64, ParamGroup::kChannel, "Channel distortion first setting, as `dist_a`.", nullptr},
    {"ch_dist_b", 67, 64, ParamGroup::kChannel, "Channel distortion second setting, as `dist_b`.", nullptr},
    {"chorus_mix", 68, 64, ParamGroup::kChannel,
     "Chorus/flanger wet level, centre 64 (off): wet (value - 64)/64, dry 1 - abs(wet); below 64 the "
     "wet signal is inverted.",
     nullptr},
    {"chorus_feedback", 69, 64, ParamGroup::kChannel, "Chorus feedback (value - 64)/64: flanger resonance.", nullptr},
    {"chorus_delay_left", 70, 16, ParamGroup::kChannel, "Left base delay, 8 x value samples (0.18 ms per step).",
     nullptr},
    {"chorus_delay_right", 71, 16, ParamGroup::kChannel, "Right base delay, 8 x value samples.", nullptr},
    {"chorus_rate", 72, 64, ParamGroup::kChannel,
     "Chorus modulation rate 20.268 Hz x 2^(10 x (value/128 - 1)); 64 is 0.63 Hz.", nullptr},
    {"chorus_depth", 73, 0, ParamGroup::kChannel, "Chorus modulation depth, value/128 x 1023 samples.", nullptr},
    {"chorus_phase", 74, 64, ParamGroup::kChannel,
     "Phase of the right modulation against the left, (value - 64)/128 of a cycle.", nullptr},
    {"comp_mode", 75, 0, ParamGroup::kChannel, "Channel compressor detector: peak follower or RMS over 8192 samples.",
     param_values::kCompModes},
    {"comp_stereo", 76, 0, ParamGroup::kChannel, "linked: one detector on the mid signal; split: one per side.",
     param_values::kCompStereo},
    {"comp_auto_gain", 77, 0, ParamGroup::kChannel,
     "on: make-up gain, so that a signal at the threshold leaves at full scale.", param_values::kOnOff},
    {"comp_lookahead", 78, 0, ParamGroup::kChannel, "Look-ahead in milliseconds (the output is delayed by it).",
     nullptr, "ms"},
    {"comp_threshold", 79, 127, ParamGroup::kChannel,
     "Threshold 8 x 2^(10 x (value/128 - 1)) of full scale: 90 is about 1.0, 127 about 7.6.", nullptr},
    {"comp_ratio", 80, 0, ParamGroup::kChannel, "Ratio factor value/128: 0 no compression, 128 limiting.", nullptr},
    {"comp_attack", 81, 0, ParamGroup::kChannel, "Attack smoothing 2^(-12 x value/128) per sample; 0 is instant.",
     nullptr},
    {"comp_release", 82, 64, ParamGroup::kChannel, "Release smoothing 2^(-16 x value/128) per sample.", nullptr},
    {"comp_gain", 83, 64, ParamGroup::kChannel, "Output gain 2^((value - 64)/16): 64 is unity.", nullptr},
    {"polyphony", 84, 32, ParamGroup::kNoteOn,
     "The most voices the channel holds at once, 1..127; 32 and above mean no limit. With 1 each "
     "note continues the previous one's voice (legato).",
     nullptr, "voices", 1},
};

// Numbering starts again at 0, apart from the Program's. The delay is set up by default, with a
// wet level of (96 - 64)/64 = 0.5, feedback of (88 - 64)/64 = 0.375 and 248 x 64 = 15872 samples
// on each side. It still stays unheard, like the reverb, until a program raises its send, because
// `delay_send` and `reverb_send` default to 0.
inline constexpr ParamEntry kGlobalParamEntries[kGlobalParams] = {
    {"reverb_time", 0, 51, ParamGroup::kGlobal, "Reverb decay: about 6 s x ((value + 1)/64)^2; 51 is about 4 s.",
     nullptr},
    {"reverb_damping", 1, 97, ParamGroup::kGlobal,
     "Brightness of the reverb tail: low-pass coefficient value/128 in its loops (0 silences it).", nullptr},
    {"reverb_low_cut", 2, 0, ParamGroup::kGlobal, "Reverb output low cut, coefficient (value/128)^4; 0 is off.",
     nullptr},
    {"reverb_gain", 3, 64, ParamGroup::kGlobal, "Reverb input gain, value/128.", nullptr},
    {"delay_mix", 4, 96, ParamGroup::kGlobal,
     "Stereo delay wet level (value - 64)/64, centre 64 (off); the delay returns only wet signal.", nullptr},
    {"delay_feedback", 5, 88, ParamGroup::kGlobal, "Delay feedback (value - 64)/64, centre 64.", nullptr},
    {"delay_left", 6, 64, ParamGroup::kGlobal, "Left delay time, 248 x value samples (5.62 ms per step).", nullptr},
    {"delay_right", 7, 64, ParamGroup::kGlobal, "Right delay time, 248 x value samples.", nullptr},
    {"delay_rate", 8, 0, ParamGroup::kGlobal, "Delay modulation rate, as `chorus_rate`.", nullptr},
    {"delay_depth", 9, 0, ParamGroup::kGlobal, "Delay modulation depth, value/128 x 1023 samples.", nullptr},
    {"delay_phase", 10, 64, ParamGroup::kGlobal, "Phase of the right modulation against the left, centre 64.", nullptr},
    {"master_low_cut", 11, 0, ParamGroup::kGlobal,
     "Master low cut, coefficient ((value + 1)/128)^2; 0 removes only DC.", nullptr},
    {"master_high_cut", 12, 127, ParamGroup::kGlobal,
     "Master high cut, coefficient ((value + 1)/128)^2; 127 switches it off.", nullptr},
    {"master_comp_mode", 13, 0, ParamGroup::kGlobal, "Master compressor detector, as `comp_mode`.",
     param_values::kCompModes},
    {"master_comp_stereo", 14, 0, ParamGroup::kGlobal, "Master compressor detectors, as `comp_stereo`.",
     param_values::kCompStereo},
    {"master_comp_auto_gain", 15, 0, ParamGroup::kGlobal, "Master make-up gain, as `comp_auto_gain`.",
     param_values::kOnOff},
    {"master_comp_lookahead", 16, 0, ParamGroup::kGlobal, "Master look-ahead in milliseconds, 0..127.", nullptr, "ms"},
    {"master_comp_threshold", 17, 127, ParamGroup::kGlobal, "Master threshold, as `comp_threshold`.", nullptr},
    {"master_comp_ratio", 18, 0, ParamGroup::kGlobal, "Master ratio, as `comp_ratio`.", nullptr},
    {"master_comp_attack", 19, 0, ParamGroup::kGlobal, "Master attack, as `comp_attack`.", nullptr},
    {"master_comp_release", 20, 64, ParamGroup::kGlobal, "Master release, as `comp_release`.", nullptr},
    {"master_comp_gain", 21, 64, ParamGroup::kGlobal, "Master output gain, as `comp_gain`.", nullptr},
};

namespace params_detail {

// Every byte of the record has its named entry at its own position: a missing
// entry would be zero-filled (no name) and a surplus one does not compile, so
// the tables follow the format's sizes.
constexpr bool covers_every_byte(const ParamEntry* table, int entries) {
  // The count passed in is the array's declared size, not the number of rows written, so rows left
  // off the end are visited too.
  for (int i = 0; i < entries; ++i) {
    // Both tests are needed. A row dropped from the middle moves the later ones up, so that index
    // 21 stands at position 20 and fails the second test. An empty row at position 0 would pass
    // that test, its index being 0, and is caught by its null name.
    if (table[i].name == nullptr || table[i].index != i) return false;
    // Also rejects a minimum above the maximum, since no default could then satisfy both
    // comparisons. For `polyphony` this reads 1 <= 32 <= 127; a default of 0 there would stop the
    // build.
    if (table[i].minimum > table[i].default_value || table[i].default_value > table[i].maximum) return false;
  }
  return true;
}
// Comes before the lookups below, which build on it: index_in() compares against each name without
// a null check, and returns a position that can stand for the byte offset only because the two are
// equal.
static_assert(covers_every_byte(kProgramParamEntries, kProgramParams),
              "the program parameter table must name each of the Program's parameter bytes");
static_assert(covers_every_byte(kGlobalParamEntries, kGlobalParams),
              "the global parameter table must name each byte of the global block");

// Not constexpr: a name that is in no table stops the compilation where it is used.
int no_parameter_has_this_name();

// Being consteval, it runs wholly in the compiler, so a linear search costs nothing when the
// program runs. The name must be a constant; text read at run time cannot be looked up through it.
consteval int index_in(const ParamEntry* table, int entries, std::string_view name) {
  for (int i = 0; i < entries; ++i) {
    // A comparison of contents, not of pointers, and of the full length: "osc1" does not match
    // `osc1_wave`.
    if (name == table[i].name) return i;
  }
  // Reaching this call makes the expression no longer constant, which a consteval function may not
  // do, so a misspelt name is a compile error at the place that wrote it. Returning -1 instead
  // would compile and let the caller index in front of the record.
  return no_parameter_has_this_name();
}

}  // namespace params_detail

// The byte of the named parameter, found at compile time.
consteval int program_param(std::string_view name) {
  // Searches the Program's table alone: "filter1_cutoff" gives 21, while "reverb_time" does not
  // compile here.
  return params_detail::index_in(kProgramParamEntries, kProgramParams, name);
}
// "delay_mix" gives 4, an offset into the global block. Both lookups return a plain int, so the
// type does not tell the records apart: byte 4 of a Program is `osc1_transpose`. Use each result
// only with its own record.
consteval int global_param(std::string_view name) {
  return params_detail::index_in(kGlobalParamEntries, kGlobalParams, name);
}

// The groups are runs of bytes: voice parameters, then channel parameters, then
// the one read at note-on.
inline constexpr int kFirstChannelParam = program_param("volume");
// Together with kFirstChannelParam this gives half-open ranges: voice from 0 up to but not
// including 59, channel from 59 up to but not including 84, and 84 itself. Both bounds are found
// by name, so they move by themselves when rows are added. A new channel parameter has to go after
// `volume` and before `polyphony`.
inline constexpr int kNoteOnParam = program_param("polyphony");
namespace params_detail {
// Placed after the two bounds because it tests the table against them, in a second opening of the
// namespace.
constexpr bool groups_are_runs() {
  for (int i = 0; i < kProgramParams; ++i) {
    // The bounds are tried in rising order, so each byte falls into the first run that ends above
    // it: 58 is voice, 59 and 83 are channel, 84 is note-on.
    const ParamGroup want = i < kFirstChannelParam ? ParamGroup::kVoice
                            : i < kNoteOnParam     ? ParamGroup::kChannel
                                                   : ParamGroup::kNoteOn;
    // Catches a row put on the wrong side of a bound. A channel parameter inserted just before
    // `volume` would sit below kFirstChannelParam, where a voice parameter is wanted, and stop the
    // build.
    if (kProgramParamEntries[i].group != want) return false;
  }
  for (const ParamEntry& p : kGlobalParamEntries) {
    if (p.group != ParamGroup::kGlobal) return false;
  }
  // The loop alone would accept further note-on rows after `polyphony`. Requiring it to be the
  // last byte keeps that run to exactly one.
  return kNoteOnParam == kProgramParams - 1;
}
// Code may therefore walk one group as a range between the bounds, without looking at the group of
// each entry.
static_assert(groups_are_runs(), "program parameters run voice, channel, then note-on");
}  // namespace params_detail

// The route sources, in the order of their source bytes; every byte from the
// last up reads the key.
inline constexpr int kRouteSourceCount = 13;
// Holds no number of its own, unlike ParamEntry: the position in the table is the source byte.
struct RouteSourceEntry {
  const char* name;
  const char* meaning;
};
// Controllers 1 to 7 stand at the positions of their own numbers, with velocity at 0, the
// envelopes at 8 and 9, the LFOs at 10 and 11, and the key at 12. A source byte may be as high as
// 255, so limit it to 12 before indexing here. The key must stay last for that to name the right
// source, and kRouteSourceCount has to change along with the rows. Its scale is signed: note 36
// gives (36 - 48) x 2 = -24.
inline constexpr RouteSourceEntry kRouteSourceEntries[kRouteSourceCount] = {
    {"velocity", "the note's velocity, 0..127 (voice parameters only)"},
    {"controller1", "controller 1 (modulation wheel) of the channel, 0..127"},
    {"controller2", "controller 2 of the channel"},
    {"controller3", "controller 3 of the channel"},
    {"controller4", "controller 4 of the channel (on channel 16 it also selects the speech text)"},
    {"controller5", "controller 5 of the channel (on channel 16 it also shifts the formants)"},
    {"controller6", "controller 6 of the channel"},
    {"controller7", "controller 7 (volume) of the channel; 127 until the song sets it"},
    {"env1", "envelope 1's output, 0..128 x `env1_gain` (voice parameters only)"},
    {"env2", "envelope 2's output, 0..128 x `env2_gain` (voice parameters only)"},
    {"lfo1", "LFO 1's output, in the range `lfo1_polarity` gives (voice parameters only)"},
    {"lfo2", "LFO 2's output (voice parameters only)"},
    {"key", "(note - 48) x 2: 0 at note 48, +24 at note 60 (voice parameters only)"},
};

}  // namespace pel
