// The engine's state: 32 voices, 16 channel strips, the global effects, the
// master section and the frame buffers, in one record of fixed size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/bass_boost.h"
#include "dsp/common.h"
#include "dsp/compressor.h"
#include "dsp/delay_line.h"
#include "dsp/distortion.h"
#include "dsp/envelope.h"
#include "dsp/filter.h"
#include "dsp/filter_bank.h"
#include "dsp/lanes.h"
#include "dsp/lfo.h"
#include "dsp/oscillator.h"
#include "dsp/reverb.h"
#include "engine/program.h"
#include "engine/synth.h"
#include "speech/speech.h"

namespace pel {

inline constexpr int kSpeechChannel = 15;  // MIDI channel 16

// A channel's program number and controllers 1..7 (the route sources 1..7).
struct ChannelState {
  uint8_t program;
  uint8_t controller[7];
};
static_assert(sizeof(ChannelState) == 8);

struct Voice {
  int32_t note;
  float velocity;
  int32_t gate;
  float amp;       // amplitude at the end of the last rendered frame
  float amp_step;  // added after each sample of the frame
  float amp_ramp;  // samples the ramp to the envelope's amplitude is spread over
  float pitch_offset;
  int32_t routing;
  float pan_left;
  float pan_right;
  float filter1_mix;
  float filter2_mix;
  int32_t osc_reset;
  Oscillator osc[3];
  Filter filter[2];
  Envelope env[2];
  Lfo lfo[2];
  Distortion dist;
};

struct ChannelStrip {
  float volume_gain;
  float reverb_send_gain;  // includes the volume
  float delay_send_gain;   // includes the volume
  int32_t chorus_first;
  BassBoost bass_boost;
  Distortion dist;
  DelayLine chorus;
  Compressor comp;
};

// Ring memory of the delay lines: global left and right, then each channel's pair.
inline constexpr int kDelayMemory = 2 * kDelayRing + kChannels * 2 * kChorusRing;

struct SynthEngine {
  // Engine state, cleared to zero by synth_init (up to voice_buffer).
  const uint8_t* program_bank;
  int32_t running_status;
  uint32_t alloc_counter;
  uint32_t sample_rate;
  int32_t voice_to_channel[kVoices];
  uint32_t voice_stamp[kVoices];
  ChannelState channel_state[kChannels];
  uint32_t frame_remaining;
  float voice_params[kVoices][kVoiceParams];
  Voice voices[kVoices];
  float channel_params[kChannels][kChannelParams];
  ChannelStrip strips[kChannels];
  float globals[kGlobalParams];
  Reverb reverb;
  DelayLine delay;
  Compressor master_comp;
  float lowcut_coef;
  float lowcut_state[2];
  float highcut_coef;
  float highcut_state[2];
  uint32_t bank_size;
  RateConstants rate;
  // Whether voice_params / channel_params hold the values the modules were last
  // set from, so that set-up can skip modules whose values have not changed. A
  // voice's 1 also says its values came from the Program it still plays (note on
  // starts over from 0; a program change frees the channel's voices); a
  // channel's 0 says its program or controllers changed, and while it is 1 the
  // frame skips the channel's update, whose result could not differ.
  uint8_t voice_params_set[kVoices];
  uint8_t channel_params_set[kChannels];
  // An instrument's edited copy of one Program per channel: while the channel
  // plays program number edited_number[ch], it plays edited_program[ch] in place
  // of the bank's. Null, as initialisation leaves it, plays the bank.
  const uint8_t* edited_program[kChannels];
  uint8_t edited_number[kChannels];
  // The drum kit (the kit block's bytes from its tag on, or null) and the
  // channels that play it: a note there picks its program per key, so each
  // kit voice remembers the Program it plays (null for every other voice,
  // which plays its channel's).
  const uint8_t* kit;
  uint32_t kit_channels;
  uint32_t no_speech;  // channel 16 plays as any other: no speech voice
  const uint8_t* voice_program[kVoices];

  // Frame buffers: every frame clears what it uses.
  float voice_buffer[kMaxFrame];
  float filter2_buffer[kMaxFrame];
  StereoSample channel_buffer[kMaxFrame];
  float reverb_bus[kMaxFrame];
  float delay_bus[kMaxFrame];
  StereoSample mix_buffer[kMaxFrame];
  // Each owned voice's mono signal: all voices are filtered side by side before
  // any channel is mixed.
  float voice_out[kVoices][kMaxFrame];
  // The noise oscillators' waveforms, made side by side before the voices render.
  float noise_out[kVoices * 3][kMaxFrame];

  float delay_memory[kDelayMemory];  // cleared by dl_init
  // Speech keeps its texts across a MIDI reset, so it lives outside the cleared state.
  SpeechSynth speech;
  // The seeds go on from one initialisation to the next.
  NoiseSeeds noise_seeds;
  // The voices' filter bank's working rows.
  FilterBankScratch bank_scratch;
};

inline constexpr size_t kClearedEngineState = offsetof(SynthEngine, voice_buffer);

// All engine arithmetic runs as plain 32-bit float with round-to-nearest, no
// traps and no flushing to zero; the caller's settings and flags are restored on
// the way out (dsp/lanes.h says what that is on each target).
class FpEnvironmentGuard {
 public:
  FpEnvironmentGuard() : saved_(fp_enter()) {}
  ~FpEnvironmentGuard() { fp_leave(saved_); }
  FpEnvironmentGuard(const FpEnvironmentGuard&) = delete;
  FpEnvironmentGuard& operator=(const FpEnvironmentGuard&) = delete;

 private:
  FpSaved saved_;
};

// Whether channel ch plays the drum kit.
inline bool kit_channel(const SynthEngine& e, int ch) { return (e.kit_channels >> ch & 1u) != 0; }

// The Program a channel's current program number selects, or null.
// A kit channel's strip plays the kit's strip program instead.
inline const uint8_t* channel_program(const SynthEngine& e, int ch) {
  if (kit_channel(e, ch)) return program_lookup(e.program_bank, e.bank_size, e.kit[kKitStripAt]);
  const uint8_t number = e.channel_state[ch].program;
  if (e.edited_program[ch] != nullptr && e.edited_number[ch] == number) return e.edited_program[ch];
  return program_lookup(e.program_bank, e.bank_size, number);
}

// Whether channel ch passes through the speech voice.
inline bool speech_channel(const SynthEngine& e, int ch) { return ch == kSpeechChannel && e.no_speech == 0; }

// The Program voice v plays.
inline const uint8_t* voice_program(const SynthEngine& e, int v) {
  const uint8_t* own = e.voice_program[v];
  return own != nullptr ? own : channel_program(e, e.voice_to_channel[v]);
}

// Voices (voice.cpp).
void voice_init(Voice& voice, const RateConstants& rate, NoiseSeeds& seeds);
void voice_update_params(SynthEngine& e, int v);
void voice_apply_params(Voice& voice, const float* p);
void voice_start(Voice& voice, int note, int velocity);
void voice_release(Voice& voice);
void voice_tick(Voice& voice);
// A voice renders in parts, so that several voices can run side by side: the
// oscillators into buffer, the voice's filter chain as a lane, the distortion
// modes the lane does not cover, the amplitude ramp (in place, several voices at
// once), and the pan of the scaled signals of a channel's voices into out.
// noise, when not null, holds for each oscillator the noise waveform made ahead
// (osc_noise_lanes) or null.
void voice_render_oscillators(Voice& voice, float* buffer, int n, const float* const* noise);
// Appends the voice's filters as lanes first, first + 1, ... (at most
// kVoiceFilterLanes) filtering buffer in place, sets out, and returns the count.
inline constexpr int kVoiceFilterLanes = 3;
int voice_filter_lanes(Voice& voice, float* buffer, FilterLane* lanes, int first, FilterOutput& out);
void voice_render_distortion(Voice& voice, float* buffer, int n);
void voice_apply_amp(Voice* const* voices, float* const* buffers, int count, int n);
void voice_mix(const Voice* const* voices, const float* const* scaled, int count, StereoSample* out, int n);

// Channel strips (channel.cpp).
void channel_init(ChannelStrip& strip, const RateConstants& rate);
void channel_update_params(SynthEngine& e, int ch);
void channel_apply_params(ChannelStrip& strip, const float* c);
void channel_process(SynthEngine& e, int ch, int n);

// Frame mixing (synth.cpp).
void synth_mix_frame(SynthEngine& e, int n);

}  // namespace pel
