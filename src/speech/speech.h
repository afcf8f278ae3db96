// Formant speech voice: channel 16's own sound, filtered by seven resonators
// that follow a phoneme text, becomes speech.
#pragma once

#include <cstdint>
#include <type_traits>

#include "dsp/common.h"
#include "speech/phonemes.h"

namespace pel {

inline constexpr int kSpeechTexts = 64;
inline constexpr int kSpeechResonators = 7;
inline constexpr int kSongTextSlots = 256;
inline constexpr int kFrameValues = 25;
// Gains of a SpeechFrame after the seven coefficient triples.
inline constexpr int kVoiceGain = 21;
inline constexpr int kAspirationGain = 22;
inline constexpr int kFricationGain = 23;
inline constexpr int kBypassGain = 24;

// Two-pole resonator: y = (b2*y2 + b1*y1) + a*x. coef points at a, b1, b2,
// held in a SpeechFrame or in the synth's output coefficients.
struct Resonator {
  const float* coef;
  float y1;
  float y2;
};

// Resonators 0..6 as (a, b1, b2) triples, then voicing, aspiration, frication
// and bypass gains.
struct SpeechFrame {
  float v[kFrameValues];
};

struct SpeechVoice {
  SpeechFrame frame;   // in use, glided sample by sample towards target
  SpeechFrame target;  // computed by the last speech_tick
  Resonator res[kSpeechResonators];  // resonator k uses triple k of frame
  float prev_source;
  uint32_t noise_seed;
  float noise_state;
  // Text reader.
  int32_t ticks_left;   // frames left in the current step
  int32_t slot;         // which element of the phoneme sounds, 4 right after a reset
  int32_t steps_left;   // steps of the current element still to come
  int32_t phoneme;
  int32_t multiplier;   // duration multiplier of the phoneme, at least 1
  float step_scale;     // 1 / (element steps * frames_per_step)
  const char* text_start;
  const char* text_pos;
  int32_t prev_element;
  int32_t cur_element;
  int32_t wait_note_on;
  int32_t wait_note_off;
  float dc1;
  float dc2;
  Resonator output;  // uses SpeechSynth::output_coef
};

// The engine-wide speech settings and the one voice. The resonators point into
// this record, so it must not be copied after speech_reset (or speech_init).
// Texts point into the song image, which must outlive it. A record that has
// never seen speech_set_texts must start zeroed, so its texts read as absent.
struct SpeechSynth {
  uint32_t sample_rate;
  float two_pi_over_rate;
  float minus_pi_over_rate;
  int32_t frames_per_step;  // 0 acts as 1
  float formant_scale;
  float output_coef[3];
  const char* texts[kSpeechTexts];  // never null once set: absent entries are ""
  SpeechElement elements[kElements];
  SpeechVoice voice;
};
static_assert(std::is_trivially_copyable_v<SpeechSynth>);

void speech_set_rate(SpeechSynth& s, uint32_t rate);
// Expands the element table, resets the voice at texts entry 0 with the default
// rate and formant scale. Keeps the texts.
void speech_init(SpeechSynth& s);
// table has 256 entries, null = absent; the first 64 are kept. Does not reset the voice.
void speech_set_texts(SpeechSynth& s, const char* const* table);
// Clears the voice and sets it to the pause element; the text pointers are left null.
void speech_reset(SpeechSynth& s);
void speech_note_on(SpeechSynth& s);
void speech_note_off(SpeechSynth& s);
// Controllers 1..7 of channel 16: 4 selects a text (0..62) or the rate (63..127),
// 5 the formant scale.
void speech_control(SpeechSynth& s, int controller, int value);
// Once per engine frame: advances the reader and computes the target frame.
void speech_tick(SpeechSynth& s);
// Replaces buffer with the speech made from its left channel; in place, mono out.
void speech_render(SpeechSynth& s, StereoSample* buffer, int n);

// Coefficients a, b1, b2 of a resonator at frequency and bandwidth (Hz) with
// gain at 0 Hz, into triple.
void resonator_set(const SpeechSynth& s, float* triple, float frequency, float bandwidth, float gain);

}  // namespace pel
