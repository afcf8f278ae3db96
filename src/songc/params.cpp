/*
 * Describes the parameter bytes of a program and of the global block, and the sources a route can
 * use, in constant tables. Lookups translate patch words to entries or codes and back,
 * param_value_parse turns the text of a value into a byte, and patch_reference_markdown prints the
 * same tables as documentation, so one edited entry changes both parsing and reference. Nothing
 * here is modified at run time, so the functions keep no state and need no order of calls.
 * Assertions at build time tie the tables to the sizes of the format.
 */
#include "songc/params.h"

#include <cctype>
#include <cstdlib>
#include <iterator>

#include "engine/program.h"

namespace pel {

namespace {

// Each name list ends with a null name, and the loops over it stop there instead of at a count; a
// list without that last entry would be read past its end. The number beside a name is the byte
// param_value_parse yields for it, so renumbering a name changes what a stored byte means, while a
// new name with a new number can go in before the end mark.
constexpr ValueName kOnOff[] = {{"off", 0}, {"on", 1}, {nullptr, 0}};
// Shared by the three oscillators. Oscillator 1 defaults to 1 (triangle) and the other two to 0
// (off), which is why a program with no lines plays a single triangle.
constexpr ValueName kOscWaves[] = {{"off", 0},   {"triangle", 1}, {"pulse", 2}, {"sine", 3},
                                   {"noise", 4}, {"fm", 5},       {nullptr, 0}};
constexpr ValueName kOscCombine[] = {{"add", 0}, {"ring", 1}, {nullptr, 0}};
constexpr ValueName kFilterTypes[] = {{"off", 0},   {"lowpass", 1}, {"bandpass", 2}, {"highpass", 3},
                                      {"notch", 4}, {"peak", 5},    {nullptr, 0}};
// The default is single, which uses filter 1 only, so choosing a filter2_type changes nothing
// until the routing is serial or parallel.
constexpr ValueName kRoutings[] = {{"single", 0}, {"serial", 1}, {"parallel", 2}, {nullptr, 0}};
// The filter names of kFilterTypes return here with numbers four higher: lowpass is 1 there and 5
// here, peak 5 there and 9 here. The two lists therefore cannot stand in for each other. The voice
// and the channel distortion share this one.
constexpr ValueName kDistModes[] = {{"off", 0},       {"overdrive", 1}, {"clip", 2},  {"crush", 3},
                                    {"downsample", 4}, {"lowpass", 5},  {"bandpass", 6},
                                    {"highpass", 7},  {"notch", 8},     {"peak", 9},  {nullptr, 0}};
// The numbers differ from those of kOscWaves even where the words look alike: 0 is saw here but
// off there, and 4 is hold here but noise there.
constexpr ValueName kLfoWaves[] = {{"saw", 0},  {"triangle", 1}, {"square", 2},
                                   {"sine", 3}, {"hold", 4},     {nullptr, 0}};
// The choice moves the swing without changing its size: with an amount of 100, positive spans
// 0..100, negative -100..0 and bipolar -50..50.
constexpr ValueName kPolarities[] = {{"positive", 0}, {"negative", 1}, {"bipolar", 2}, {nullptr, 0}};
constexpr ValueName kFxOrders[] = {{"distortion_first", 0}, {"chorus_first", 1}, {nullptr, 0}};
// Used by the channel compressor and the master compressor alike, so a name added here is accepted
// for both.
constexpr ValueName kCompModes[] = {{"off", 0}, {"peak", 1}, {"rms", 2}, {nullptr, 0}};
constexpr ValueName kCompStereo[] = {{"linked", 0}, {"split", 1}, {nullptr, 0}};

using G = ParamGroup;

}  // namespace

// Defaults: a program with no lines plays a plain triangle at concert pitch at
// full envelope level, with every effect off; every centred parameter sits at 64.
constexpr ParamInfo kProgramParamInfo[kProgramParams] = {
    {"pan", 0, 64, G::kVoice, "Stereo position: 0 left, 64 centre, 127 right (equal-power).", nullptr},
    {"transpose", 1, 76, G::kVoice,
     "Semitones added to every note, centre 64. The engine plays note 60 at 130.81 Hz, an octave "
     "below middle C, so 76 (+12) sounds MIDI notes at concert pitch.",
     nullptr},
    {"osc1_wave", 2, 1, G::kVoice,
     "Oscillator 1 waveform: triangle (shape moves its peak, from falling saw through triangle to "
     "rising saw), pulse (shape is the width), sine, noise (shape is the resonance of its filter, "
     "transposition its centre), fm (a sine phase-modulated by the oscillators before it, which "
     "it replaces).",
     kOscWaves},
    {"osc1_ring", 3, 0, G::kVoice,
     "add: oscillator 1 is added to the oscillators before it; ring: it multiplies them (ring "
     "modulation; on oscillator 1 this gives silence).",
     kOscCombine},
    {"osc1_transpose", 4, 64, G::kVoice, "Oscillator 1 transposition in semitones, centre 64.", nullptr},
    {"osc1_detune", 5, 64, G::kVoice, "Oscillator 1 fine tuning in 1/128 semitone, centre 64.", nullptr},
    {"osc1_shape", 6, 64, G::kVoice, "Oscillator 1 shape, value / 128 (see `osc1_wave`).", nullptr},
    {"osc1_volume", 7, 64, G::kVoice, "Oscillator 1 level, value / 128.", nullptr},
    {"osc2_wave", 8, 0, G::kVoice, "Oscillator 2 waveform, as `osc1_wave`.", kOscWaves},
    {"osc2_ring", 9, 0, G::kVoice, "Oscillator 2 combination, as `osc1_ring`.", kOscCombine},
    {"osc2_transpose", 10, 64, G::kVoice, "Oscillator 2 transposition in semitones, centre 64.", nullptr},
    {"osc2_detune", 11, 64, G::kVoice, "Oscillator 2 fine tuning in 1/128 semitone, centre 64.", nullptr},
    {"osc2_shape", 12, 64, G::kVoice, "Oscillator 2 shape, as `osc1_shape`.", nullptr},
    {"osc2_volume", 13, 64, G::kVoice, "Oscillator 2 level, value / 128.", nullptr},
    {"osc3_wave", 14, 0, G::kVoice, "Oscillator 3 waveform, as `osc1_wave`.", kOscWaves},
    {"osc3_ring", 15, 0, G::kVoice, "Oscillator 3 combination, as `osc1_ring`.", kOscCombine},
    {"osc3_transpose", 16, 64, G::kVoice, "Oscillator 3 transposition in semitones, centre 64.", nullptr},
    {"osc3_detune", 17, 64, G::kVoice, "Oscillator 3 fine tuning in 1/128 semitone, centre 64.", nullptr},
    {"osc3_shape", 18, 64, G::kVoice, "Oscillator 3 shape, as `osc1_shape`.", nullptr},
    {"osc3_volume", 19, 64, G::kVoice, "Oscillator 3 level, value / 128.", nullptr},
    {"filter1_type", 20, 0, G::kVoice, "Filter 1 response (a two-times oversampled state-variable filter).",
     kFilterTypes},
    {"filter1_cutoff", 21, 127, G::kVoice,
     "Filter 1 cutoff over ten octaves: coefficient 2^(10 x (value/128 - 1)); 64 is about 440 Hz, 127 about 14 kHz.",
     nullptr},
    {"filter1_resonance", 22, 0, G::kVoice, "Filter 1 resonance: damping 1 - value/128.", nullptr},
    {"filter2_type", 23, 0, G::kVoice, "Filter 2 response, as `filter1_type`.", kFilterTypes},
    {"filter2_cutoff", 24, 127, G::kVoice, "Filter 2 cutoff, as `filter1_cutoff`.", nullptr},
    {"filter2_resonance", 25, 0, G::kVoice, "Filter 2 resonance, as `filter1_resonance`.", nullptr},
    {"filter_routing", 26, 0, G::kVoice,
     "single: filter 1 only; serial: filter 1 then filter 2; parallel: both, mixed by "
     "`filter_balance` (with both filters off, parallel doubles the level).",
     kRoutings},
    {"filter_balance", 27, 64, G::kVoice,
     "Parallel mix, centre 64: above 64 fades filter 1 out, below 64 fades filter 2 out.", nullptr},
    {"dist_mode", 28, 0, G::kVoice,
     "Voice distortion: overdrive (arctangent), clip (hard limit), crush (bit crusher with bit "
     "flipping), downsample (sample and hold), or a filter in its place.",
     kDistModes},
    {"dist_drive", 29, 32, G::kVoice, "Distortion input gain 2^((value - 32)/16): 32 is unity, 96 is x16.",
     nullptr},
    {"dist_a", 30, 64, G::kVoice,
     "overdrive and clip: output level value/128; crush: step size (0 is 16-bit); downsample: "
     "rate, 2^(10 x (value/128 - 1)) of the sample rate; filter modes: cutoff.",
     nullptr},
    {"dist_b", 31, 64, G::kVoice,
     "overdrive and clip: bias, centre 64; crush: bits flipped (value shifted left by 9); "
     "filter modes: resonance.",
     nullptr},
    {"env1_attack", 32, 0, G::kVoice,
     "Amplitude envelope attack: a linear rise of 2^(7 - 0.09375 x value) per frame of 128 samples "
     "on a 0..128 scale; 0 is instant, 64 takes 0.19 s.",
     nullptr},
    {"env1_decay", 33, 0, G::kVoice,
     "Decay to the sustain level, factor 1 - 2^(-11 x value/128) per frame; 0 jumps at once.", nullptr},
    {"env1_sustain", 34, 127, G::kVoice, "Sustain level, 0..127 of the 128 full level.", nullptr},
    {"env1_sustain_slope", 35, 64, G::kVoice,
     "While held, the level is multiplied by 2^((value - 64) x 0.0019375) per frame: below 64 it "
     "fades (and ends the note when it dies out), above 64 it swells.",
     nullptr},
    {"env1_release", 36, 40, G::kVoice, "Release after the note ends, factor 1 - 2^(-11 x value/128) per frame.",
     nullptr},
    {"env1_gain", 37, 127, G::kVoice,
     "Envelope 1 output gain value/128: the voice's amplitude. Usually 0 with a route from "
     "`velocity`.",
     nullptr},
    {"env2_attack", 38, 0, G::kVoice, "Envelope 2 attack, as `env1_attack`. Envelope 2 is only a route source.",
     nullptr},
    {"env2_decay", 39, 0, G::kVoice, "Envelope 2 decay, as `env1_decay`.", nullptr},
    {"env2_sustain", 40, 127, G::kVoice, "Envelope 2 sustain level.", nullptr},
    {"env2_sustain_slope", 41, 64, G::kVoice, "Envelope 2 sustain slope, as `env1_sustain_slope`.", nullptr},
    {"env2_release", 42, 40, G::kVoice, "Envelope 2 release, as `env1_release`.", nullptr},
    {"env2_gain", 43, 127, G::kVoice, "Envelope 2 output gain value/128: its output spans 0..128 x gain.",
     nullptr},
    {"lfo1_wave", 44, 3, G::kVoice, "LFO 1 waveform; hold is sample and hold, a new random value each cycle.",
     kLfoWaves},
    {"lfo1_key_sync", 45, 0, G::kVoice, "on: LFO 1 restarts at `lfo1_phase` with every note.", kOnOff},
    {"lfo1_one_shot", 46, 0, G::kVoice, "on: LFO 1 stops at the end of its first cycle (a ramp or hold).", kOnOff},
    {"lfo1_rate", 47, 64, G::kVoice,
     "LFO 1 rate: a cycle lasts 4 x 2^(10 x (1 - value/128)) frames; 0 is 11.9 s, 64 is 2.69 Hz, "
     "127 is about 82 Hz.",
     nullptr},
    {"lfo1_phase", 48, 0, G::kVoice, "LFO 1 start phase for key sync, value/128 of a cycle.", nullptr},
    {"lfo1_polarity", 49, 2, G::kVoice,
     "LFO 1 output range: positive 0..amount, negative -amount..0, bipolar -amount/2..+amount/2.",
     kPolarities},
    {"lfo1_amount", 50, 127, G::kVoice, "LFO 1 output scale, in parameter units.", nullptr},
    {"lfo2_wave", 51, 3, G::kVoice, "LFO 2 waveform, as `lfo1_wave`.", kLfoWaves},
    {"lfo2_key_sync", 52, 0, G::kVoice, "LFO 2 key sync, as `lfo1_key_sync`.", kOnOff},
    {"lfo2_one_shot", 53, 0, G::kVoice, "LFO 2 one-shot, as `lfo1_one_shot`.", kOnOff},
    {"lfo2_rate", 54, 64, G::kVoice, "LFO 2 rate, as `lfo1_rate`.", nullptr},
    {"lfo2_phase", 55, 0, G::kVoice, "LFO 2 start phase, as `lfo1_phase`.", nullptr},
    {"lfo2_polarity", 56, 2, G::kVoice, "LFO 2 output range, as `lfo1_polarity`.", kPolarities},
    {"lfo2_amount", 57, 127, G::kVoice, "LFO 2 output scale.", nullptr},
    {"osc_key_sync", 58, 0, G::kVoice, "on: all three oscillators restart at phase 0 with every note.", kOnOff},
    {"volume", 59, 100, G::kChannel,
     "Channel volume: gain value/128 x 0.6. Usually 0 with a route from `controller7`.", nullptr},
    {"reverb_send", 60, 0, G::kChannel, "Send to the global reverb: value/128 x 0.6 x the volume gain.", nullptr},
    {"delay_send", 61, 0, G::kChannel, "Send to the global stereo delay: value/128 x 0.6 x the volume gain.",
     nullptr},
    {"fx_order", 62, 0, G::kChannel, "Order of the channel's distortion and chorus.", kFxOrders},
    {"boost", 63, 0, G::kChannel,
     "Bass boost below 150 Hz: a low shelf of gain 2^(2 x value/128), up to +12 dB; 0 is off.", nullptr},
    {"ch_dist_mode", 64, 0, G::kChannel, "Channel distortion (stereo), modes as `dist_mode`.", kDistModes},
    {"ch_dist_drive", 65, 32, G::kChannel, "Channel distortion drive, as `dist_drive`.", nullptr},
    {"ch_dist_a", 66, 64, G::kChannel, "Channel distortion first setting, as `dist_a`.", nullptr},
    {"ch_dist_b", 67, 64, G::kChannel, "Channel distortion second setting, as `dist_b`.", nullptr},
    {"chorus_mix", 68, 64, G::kChannel,
     "Chorus/flanger wet level, centre 64 (off): wet (value - 64)/64, dry 1 - abs(wet); below 64 the "
     "wet signal is inverted.",
     nullptr},
    {"chorus_feedback", 69, 64, G::kChannel, "Chorus feedback (value - 64)/64: flanger resonance.", nullptr},
    {"chorus_delay_left", 70, 16, G::kChannel, "Left base delay, 8 x value samples (0.18 ms per step).",
     nullptr},
    {"chorus_delay_right", 71, 16, G::kChannel, "Right base delay, 8 x value samples.", nullptr},
    {"chorus_rate", 72, 64, G::kChannel,
     "Chorus modulation rate 20.268 Hz x 2^(10 x (value/128 - 1)); 64 is 0.63 Hz.", nullptr},
    {"chorus_depth", 73, 0, G::kChannel, "Chorus modulation depth, value/128 x 1023 samples.", nullptr},
    {"chorus_phase", 74, 64, G::kChannel,
     "Phase of the right modulation against the left, (value - 64)/128 of a cycle.", nullptr},
    {"comp_mode", 75, 0, G::kChannel, "Channel compressor detector: peak follower or RMS over 8192 samples.",
     kCompModes},
    {"comp_stereo", 76, 0, G::kChannel, "linked: one detector on the mid signal; split: one per side.",
     kCompStereo},
    {"comp_auto_gain", 77, 0, G::kChannel,
     "on: make-up gain, so that a signal at the threshold leaves at full scale.", kOnOff},
    {"comp_lookahead", 78, 0, G::kChannel, "Look-ahead in milliseconds (the output is delayed by it).", nullptr},
    {"comp_threshold", 79, 127, G::kChannel,
     "Threshold 8 x 2^(10 x (value/128 - 1)) of full scale: 90 is about 1.0, 127 about 7.6.", nullptr},
    {"comp_ratio", 80, 0, G::kChannel, "Ratio factor value/128: 0 no compression, 128 limiting.", nullptr},
    {"comp_attack", 81, 0, G::kChannel, "Attack smoothing 2^(-12 x value/128) per sample; 0 is instant.",
     nullptr},
    {"comp_release", 82, 64, G::kChannel, "Release smoothing 2^(-16 x value/128) per sample.", nullptr},
    {"comp_gain", 83, 64, G::kChannel, "Output gain 2^((value - 64)/16): 64 is unity.", nullptr},
    {"polyphony", 84, 32, G::kNoteOn,
     "The most voices the channel holds at once, 1..127; 32 and above mean no limit. With 1 each "
     "note continues the previous one's voice (legato).",
     nullptr},
};

// The reverb and delay defaults are audible settings, not off: a delay_mix of 96 is a wet level of
// (96 - 64)/64 = 0.5, and a delay_feedback of 88 is 0.375. They stay unheard by default because
// reverb_send and delay_send start at 0 in each program. The master section, by contrast, starts
// neutral, with its compressor off and its high cut at 127.
constexpr ParamInfo kGlobalParamInfo[kGlobalParams] = {
    {"reverb_time", 0, 51, G::kGlobal,
     "Reverb decay: about 6 s x ((value + 1)/64)^2; 51 is about 4 s.", nullptr},
    {"reverb_damping", 1, 97, G::kGlobal,
     "Brightness of the reverb tail: low-pass coefficient value/128 in its loops (0 silences it).",
     nullptr},
    {"reverb_low_cut", 2, 0, G::kGlobal, "Reverb output low cut, coefficient (value/128)^4; 0 is off.", nullptr},
    {"reverb_gain", 3, 64, G::kGlobal, "Reverb input gain, value/128.", nullptr},
    {"delay_mix", 4, 96, G::kGlobal,
     "Stereo delay wet level (value - 64)/64, centre 64 (off); the delay returns only wet signal.",
     nullptr},
    {"delay_feedback", 5, 88, G::kGlobal, "Delay feedback (value - 64)/64, centre 64.", nullptr},
    {"delay_left", 6, 64, G::kGlobal, "Left delay time, 248 x value samples (5.62 ms per step).", nullptr},
    {"delay_right", 7, 64, G::kGlobal, "Right delay time, 248 x value samples.", nullptr},
    {"delay_rate", 8, 0, G::kGlobal, "Delay modulation rate, as `chorus_rate`.", nullptr},
    {"delay_depth", 9, 0, G::kGlobal, "Delay modulation depth, value/128 x 1023 samples.", nullptr},
    {"delay_phase", 10, 64, G::kGlobal, "Phase of the right modulation against the left, centre 64.", nullptr},
    {"master_low_cut", 11, 0, G::kGlobal,
     "Master low cut, coefficient ((value + 1)/128)^2; 0 removes only DC.", nullptr},
    {"master_high_cut", 12, 127, G::kGlobal,
     "Master high cut, coefficient ((value + 1)/128)^2; 127 switches it off.", nullptr},
    {"master_comp_mode", 13, 0, G::kGlobal, "Master compressor detector, as `comp_mode`.", kCompModes},
    {"master_comp_stereo", 14, 0, G::kGlobal, "Master compressor detectors, as `comp_stereo`.", kCompStereo},
    {"master_comp_auto_gain", 15, 0, G::kGlobal, "Master make-up gain, as `comp_auto_gain`.", kOnOff},
    {"master_comp_lookahead", 16, 0, G::kGlobal, "Master look-ahead in milliseconds, 0..127.", nullptr},
    {"master_comp_threshold", 17, 127, G::kGlobal, "Master threshold, as `comp_threshold`.", nullptr},
    {"master_comp_ratio", 18, 0, G::kGlobal, "Master ratio, as `comp_ratio`.", nullptr},
    {"master_comp_attack", 19, 0, G::kGlobal, "Master attack, as `comp_attack`.", nullptr},
    {"master_comp_release", 20, 64, G::kGlobal, "Master release, as `comp_release`.", nullptr},
    {"master_comp_gain", 21, 64, G::kGlobal, "Master output gain, as `comp_gain`.", nullptr},
};

namespace {

// Every byte of the record has its named entry at its own position: a missing
// entry would be zero-filled (no name) and a surplus one does not compile, so
// the tables follow the format's sizes.
constexpr bool covers_every_byte(const ParamInfo* table, int entries) {
  for (int i = 0; i < entries; ++i) {
    // The index test catches what the name test cannot, an entry lost or swapped in the middle:
    // with entry 7 removed, table[7] would carry index 8 and the build would stop. Group, default
    // and meaning are not compared, so a change to those has to be checked by hand.
    if (table[i].name == nullptr || table[i].index != i) return false;
  }
  return true;
}
static_assert(std::size(kProgramParamInfo) == kProgramParams &&
                  covers_every_byte(kProgramParamInfo, kProgramParams),
              "the program parameter table must name each of the Program's parameter bytes");
static_assert(std::size(kGlobalParamInfo) == kGlobalParams && covers_every_byte(kGlobalParamInfo, kGlobalParams),
              "the global parameter table must name each byte of the global block");
// The kPatch constants and the engine's must agree on where the channel parameters begin, which
// byte is the polyphony and how many route sources exist. If one side changes alone, the build
// stops here instead of producing routes or programs that the engine reads differently.
static_assert(kPatchFirstChannelParam == kChannelParamBase && kPatchPolyphony == kPolyphonyIndex &&
              kPatchRouteSources == kRouteSources);

}  // namespace

// Each code equals its entry's position, and that has to stay so: route_source_name uses a code as
// an index, while find_route_source returns the code field. With two entries swapped, a patch read
// from text and written back would name the wrong source. The key source can be negative: note 36
// gives (36 - 48) x 2 = -24.
const RouteSourceInfo kRouteSourceInfo[kPatchRouteSources] = {
    {"velocity", 0, "the note's velocity, 0..127 (voice parameters only)"},
    {"controller1", 1, "controller 1 (modulation wheel) of the channel, 0..127"},
    {"controller2", 2, "controller 2 of the channel"},
    {"controller3", 3, "controller 3 of the channel"},
    {"controller4", 4, "controller 4 of the channel (on channel 16 it also selects the speech text)"},
    {"controller5", 5, "controller 5 of the channel (on channel 16 it also shifts the formants)"},
    {"controller6", 6, "controller 6 of the channel"},
    {"controller7", 7, "controller 7 (volume) of the channel; 127 until the song sets it"},
    {"env1", 8, "envelope 1's output, 0..128 x `env1_gain` (voice parameters only)"},
    {"env2", 9, "envelope 2's output, 0..128 x `env2_gain` (voice parameters only)"},
    {"lfo1", 10, "LFO 1's output, in the range `lfo1_polarity` gives (voice parameters only)"},
    {"lfo2", 11, "LFO 2's output (voice parameters only)"},
    {"key", 12, "(note - 48) x 2: 0 at note 48, +24 at note 60 (voice parameters only)"},
};

namespace {

// Finds an entry by exact, case-sensitive name with a plain scan. The result points into a
// constant table, so it stays valid for the whole run and must not be freed; null means that the
// name is unknown.
const ParamInfo* find_in(const ParamInfo* table, int count, std::string_view name) {
  for (int i = 0; i < count; ++i) {
    // Comparing a string_view with a char pointer reads the pointer up to its terminator, so a
    // null name would be undefined behaviour. The assertions on the two tables rule that out.
    if (name == table[i].name) return &table[i];
  }
  return nullptr;
}

// Built by appending: GCC 12 misreads `"x" + std::string` as overlapping copies at -O3.
std::string quoted(std::string_view text) {
  // The view is appended by its length, so a word taken from the middle of a longer text needs no
  // terminator.
  std::string out = "'";
  out.append(text).append("'");
  return out;
}

// Lists the names with their numbers for the reference table and for error messages; kCompStereo
// gives "`linked` 0, `split` 1". A parameter without names gives an empty string.
std::string value_names_text(const ParamInfo& p) {
  std::string out;
  // The first test handles parameters with no list at all, the second finds the end mark of a
  // list.
  for (const ValueName* v = p.value_names; v != nullptr && v->name != nullptr; ++v) {
    if (!out.empty()) out += ", ";
    out.append("`").append(v->name).append("` ").append(std::to_string(v->value));
  }
  return out;
}

// Writes one Markdown table holding the entries of a single group, in byte order. The caller puts
// a blank line before it, which keeps the table apart from the paragraph above.
void append_table(std::string& out, const ParamInfo* table, int count, ParamGroup group) {
  out += "| Name | Byte | Default | Meaning and scale | Names |\n";
  out += "|---|---|---|---|---|\n";
  for (int i = 0; i < count; ++i) {
    const ParamInfo& p = table[i];
    // The program table mixes three groups, so it is scanned once for each; an entry in a group
    // that no call asks for would be missing from the reference.
    if (p.group != group) continue;
    // The meaning goes into the cell as it stands, so it must not be null and must not contain a
    // vertical bar, which would start another column.
    out += "| `" + std::string(p.name) + "` | " + std::to_string(p.index) + " | " +
           std::to_string(p.default_value) + " | " + p.meaning + " | " + value_names_text(p) + " |\n";
  }
}

}  // namespace

// Program and global names are looked up separately, so the caller has to know which block a line
// belongs to: "reverb_time" is found by find_global_param and gives null here.
const ParamInfo* find_program_param(std::string_view name) {
  return find_in(kProgramParamInfo, kProgramParams, name);
}

const ParamInfo* find_global_param(std::string_view name) {
  return find_in(kGlobalParamInfo, kGlobalParams, name);
}

// Returns an int rather than a byte so that -1 can mean an unknown name; test for it before
// narrowing the result to the uint8_t that route_source_name takes.
int find_route_source(std::string_view name) {
  for (const RouteSourceInfo& s : kRouteSourceInfo) {
    if (name == s.name) return s.code;
  }
  return -1;
}

const char* route_source_name(uint8_t code) {
  // Codes past the table are mapped to its last entry to keep the index in bounds, so 200 reads as
  // "key". A caller that must tell a bad code from a real one has to check the range itself.
  return kRouteSourceInfo[code < kPatchRouteSources ? code : kPatchRouteSources - 1].name;
}

// The reverse of the name lookup in param_value_parse: 2 gives "pulse" for osc1_wave. Null means
// that the parameter has no names or that none has this value, as with 9 for osc1_wave, and the
// caller then has to write the number.
const char* param_value_name(const ParamInfo& info, uint8_t value) {
  for (const ValueName* v = info.value_names; v != nullptr && v->name != nullptr; ++v) {
    if (v->value == value) return v->name;
  }
  return nullptr;
}

// Accepts a decimal number 0..127 or one of the parameter's names. The first character decides
// which: a leading digit commits to the number path, so a value name must not begin with a digit.
// On success *why is left alone; on failure *value keeps what it held and *why gets a message
// without file or line, which the caller can add. A number is taken for a parameter with names
// too, whether or not a name has that value.
bool param_value_parse(const ParamInfo& info, std::string_view text, uint8_t* value,
                       std::string* why) {
  // The cast matters: isdigit is undefined for negative arguments, and a plain char holding a
  // non-ASCII byte may be negative.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    unsigned v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        *why = quoted(text) + " is not a number";
        return false;
      }
      // The value is at most 127 before this step, so it reaches 1279 at the most and cannot
      // overflow, however long the text is.
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Leaving early also decides the message: "12x" fails as not a number, but "128x" already
      // stands at 128 before the x is read and is reported as outside 0..127. Leading zeros do no
      // harm, so "007" is 7.
      if (v > 127) break;
    }
    // The limit is 127 although a byte can hold more and modulation can reach 128, so "128" is
    // refused as text.
    if (v > 127) {
      *why = std::string("value ").append(text).append(" is outside 0..127");
      return false;
    }
    *value = static_cast<uint8_t>(v);
    return true;
  }
  // Names must match in full and in case. Empty text also arrives here, matches nothing and falls
  // through to the messages below.
  for (const ValueName* v = info.value_names; v != nullptr && v->name != nullptr; ++v) {
    if (text == v->name) {
      *value = v->value;
      return true;
    }
  }
  // A leading minus gets the range message, since "-5" is a number the writer meant, just not an
  // allowed one. Other text gets the list of names when the parameter has one, so the message
  // shows what could have been written.
  if (!text.empty() && text[0] == '-') {
    *why = std::string("value ").append(text).append(" is outside 0..127");
  } else if (info.value_names != nullptr) {
    *why = quoted(text) + " is not a value of " + info.name + " (a number 0..127 or " + value_names_text(info) + ")";
  } else {
    *why = quoted(text) + " is not a number 0..127";
  }
  return false;
}

// Builds the reference as one string, from the same tables the parser reads. The group passed to
// append_table has to fit the heading and sentence written just before it, because those sentences
// are fixed text and do not follow from the tables.
std::string patch_reference_markdown() {
  std::string out;
  out += "#### Program parameters: voice\n\n";
  out += "Evaluated for every sounding note, once per frame of 128 samples. Every route source can reach them.\n\n";
  append_table(out, kProgramParamInfo, kProgramParams, ParamGroup::kVoice);
  out += "\n#### Program parameters: channel\n\n";
  // The strip works on the whole channel, not on one note, which is why velocity, envelopes, LFOs
  // and key are excluded. The entries of kRouteSourceInfo say the same with "voice parameters
  // only", so both texts have to change together.
  out += "Evaluated once per frame for the channel's effect strip. Only `controller1` to "
         "`controller7` can reach them.\n\n";
  append_table(out, kProgramParamInfo, kProgramParams, ParamGroup::kChannel);
  out += "\n#### Program parameters: note-on\n\n";
  // This table has a single row, polyphony, the one entry in the note-on group.
  out += "Read when a note starts; no route can reach it.\n\n";
  append_table(out, kProgramParamInfo, kProgramParams, ParamGroup::kNoteOn);
  out += "\n#### Global parameters\n\n";
  out += "Set once when the song starts; no route can reach them.\n\n";
  // The global block has its own byte numbering from 0, so byte 0 is reverb_time here and pan in
  // the program tables.
  append_table(out, kGlobalParamInfo, kGlobalParams, ParamGroup::kGlobal);
  out += "\n#### Route sources\n\n";
  // An amount of 96 is a factor of 0.5 and 32 is -0.5. Order counts because the limit applies
  // after each route: with a destination at 100 and a source at 100, adding 50 stops at 128 and
  // subtracting 50 then gives 78, while the reverse order goes to 50 and back to 100.
  out += "A route `SOURCE -> DESTINATION AMOUNT` adds source value x (AMOUNT - 64)/64 to the "
         "destination, which is then kept within 0..128; routes act in the order written.\n\n";
  out += "| Source | Value |\n|---|---|\n";
  // Sources are listed by name and meaning only; their codes are left out, as a patch text refers
  // to them by name.
  for (const RouteSourceInfo& s : kRouteSourceInfo) {
    out += "| `" + std::string(s.name) + "` | " + s.meaning + " |\n";
  }
  return out;
}

}  // namespace pel
