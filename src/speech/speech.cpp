/*
 * Filters a source signal, mixed with noise, through a bank of resonators that follow the phonemes
 * of a text. speech_tick advances the text reader by one frame and computes a target frame of
 * coefficients and gains; speech_render then glides from the current frame to that target over one
 * buffer. Call speech_set_rate before speech_init, whose coefficients depend on the rate, and run
 * speech_tick before the speech_render that should move to its target.
 */
#include "speech/speech.h"

#include <cmath>

#include "dsp/fastmath.h"

namespace pel {

namespace {

const char kEmptyText[1] = "";

// A null entry becomes the empty text, so the reader has a terminator to stop at.
inline const char* text_or_empty(const char* text) { return text != nullptr ? text : kEmptyText; }

// Level scale of the element table: 70 is unity, 6 units double the gain.
inline float level_to_gain(float level) { return exp2((level - 70.0f) / 6.0f); }

// Which element columns feed each resonator; -1 marks a fixed frequency or
// bandwidth, taken from fixed_freq or fixed_bw.
struct ResonatorSource {
  // Column indexes. level has no -1 case: compute_frame uses it unchecked.
  int freq, bw, level;
  float fixed_freq, fixed_bw;
};
// The order matters to speech_render: rows 0 and 1 get the plain excitation, later rows the
// differenced one.
constexpr ResonatorSource kResonatorSources[kSpeechResonators] = {
    {column::freq0, -1, column::amp0, 0.0f, 100.0f},
    {column::freq1, column::bw1, column::amp1, 0.0f, 0.0f},
    {column::freq2, column::bw2, column::amp2, 0.0f, 0.0f},
    {column::freq3, column::bw3, column::amp3, 0.0f, 0.0f},
    {-1, -1, column::amp4, 3200.0f, 200.0f},
    {-1, -1, column::amp56, 4000.0f, 500.0f},
    {-1, -1, column::amp56, 6000.0f, 800.0f},
};

// The target frame of a transition from element e0 to e1 with progress x
// (1 at the start, 0 at the end).
void compute_frame(const SpeechSynth& s, int e0, int e1, float x, SpeechFrame& out) {
  const float* to = s.elements[e1];
  const float ratio = s.elements[e0][column::weight] / to[column::weight];
  // With weights 16 and 8 the ratio is 2, so halfway (x = 0.5) t is 0.25 and three quarters of the
  // change is done. At x = 0 the frame lands exactly on e1.
  const float t = x == 0.0f ? 0.0f : power(x, ratio);
  // Very different weights mean no transition: the frame jumps to e1.
  const float weight_gap = s.elements[e0][column::weight] - to[column::weight];
  const float* from = (weight_gap > 8.0f || weight_gap < -8.0f) ? to : s.elements[e0];
  float value[kElementColumns];
  for (int c = 0; c < kElementColumns; ++c) value[c] = to[c] + (from[c] - to[c]) * t;

  for (int k = 0; k < kSpeechResonators; ++k) {
    const ResonatorSource& src = kResonatorSources[k];
    const float freq = src.freq >= 0 ? value[src.freq] : src.fixed_freq;
    const float bw = src.bw >= 0 ? value[src.bw] : src.fixed_bw;
    // Three coefficients per resonator, with the level folded into the first. formant_scale shifts
    // the fixed frequencies too, but no bandwidth.
    resonator_set(s, &out.v[3 * k], s.formant_scale * freq, bw, level_to_gain(value[src.level]));
  }
  out.v[kVoiceGain] = level_to_gain(value[column::amp_voice]);
  out.v[kAspirationGain] = level_to_gain(value[column::amp_aspirate]);
  out.v[kFricationGain] = level_to_gain(value[column::amp_fricate]);
  out.v[kBypassGain] = level_to_gain(value[column::amp_bypass]);
}

inline float resonator_tick(Resonator& r, float x) {
  const float y = (r.coef[2] * r.y2 + r.coef[1] * r.y1) + r.coef[0] * x;
  r.y2 = r.y1;
  r.y1 = y;
  return y;
}

// Noise low-passed by a one-pole (0.75), scaled back by 0.25.
inline float speech_noise(uint32_t& seed, float& state) {
  // Both noise draws of a sample share this seed and state, so adding or reordering calls changes
  // the sound of both.
  seed = lcg_next(seed);
  state = random_bipolar(seed) + 0.75f * state;
  return 0.25f * state;
}

void select_text(SpeechSynth& s, int index) {
  s.voice.text_start = s.voice.text_pos = text_or_empty(s.texts[index]);
}

}  // namespace

// A two-pole resonator whose pole radius r comes from the bandwidth: 100 Hz at a rate of 48000
// gives r of about 0.9935. A positive bandwidth keeps r below 1, and so the filter stable.
void resonator_set(const SpeechSynth& s, float* triple, float frequency, float bandwidth, float gain) {
  const float r = exp(s.minus_pi_over_rate * bandwidth);
  const float b2 = -(r * r);
  const float b1 = 2.0f * r * cos(s.two_pi_over_rate * frequency);
  triple[0] = (1.0f - b1 - b2) * gain;  // unit gain at 0 Hz, times gain
  triple[1] = b1;
  triple[2] = b2;
}

// The rate must not be 0. Coefficients already computed stay as they are; output_coef is renewed
// only by speech_init.
void speech_set_rate(SpeechSynth& s, uint32_t rate) {
  s.sample_rate = rate;
  const float r = static_cast<float>(rate);
  s.two_pi_over_rate = kTwoPi / r;
  s.minus_pi_over_rate = -kPi / r;
}

void speech_init(SpeechSynth& s) {
  speech_expand_elements(s.elements);
  // Set before the reset, which builds the pause frame with formant_scale.
  s.formant_scale = 1.0f;
  s.frames_per_step = 3;
  speech_reset(s);
  select_text(s, 0);
  resonator_set(s, s.output_coef, 12000.0f, 4000.0f, 2.0f);
}

// Keeps the pointers, so the strings must outlive the synth. The voice is not reset: the current
// element sounds on before the new text is read.
void speech_set_texts(SpeechSynth& s, const char* const* table) {
  for (int i = 0; i < kSpeechTexts; ++i) s.texts[i] = text_or_empty(table[i]);
  select_text(s, 0);
}

void speech_reset(SpeechSynth& s) {
  SpeechVoice& v = s.voice;
  v = SpeechVoice{};
  // These pointers lead into this synth itself, and the assignment above has just cleared them, so
  // they are bound anew on each reset.
  for (int k = 0; k < kSpeechResonators; ++k) v.res[k].coef = &v.frame.v[3 * k];
  v.output.coef = s.output_coef;
  compute_frame(s, kPauseElement, kPauseElement, 0.0f, v.target);
  // Starting on the target leaves the first render nothing to glide from.
  v.frame = v.target;
  v.prev_element = kPauseElement;
  v.cur_element = kPauseElement;
  // Past the last slot, so the reader fetches a phoneme from the text instead of continuing one.
  v.slot = kPhonemeSlots;
}

// Ends a '!' wait, as speech_note_off ends a '_' wait. A note that comes before its mark is not
// remembered.
void speech_note_on(SpeechSynth& s) { s.voice.wait_note_on = 0; }

void speech_note_off(SpeechSynth& s) { s.voice.wait_note_off = 0; }

void speech_control(SpeechSynth& s, int controller, int value) {
  if (controller == 4) {
    if (value >= 0 && value <= 62) {
      // The reset clears the text pointers, so the text is selected after it.
      speech_reset(s);
      select_text(s, value);
    } else if (value >= 63) {
      // 64 gives 1 frame per step and 127 gives 64; 63 stores 0, which the reader treats as 1.
      s.frames_per_step = value - 63;
    }
  } else if (controller == 5) {
    // Half an octave either way: 2^-0.5 at 0, 1 at 64, 2^(63/128) at 127.
    s.formant_scale = exp2(static_cast<float>(value - 64) / 128.0f);
  }
}

void speech_tick(SpeechSynth& s) {
  float progress;
  // During a wait the target stays put, so rendering holds the last sound.
  if (!speech_read_text(s, progress)) return;
  compute_frame(s, s.voice.prev_element, s.voice.cur_element, progress, s.voice.target);
}

void speech_render(SpeechSynth& s, StereoSample* buffer, int n) {
  if (n <= 0) return;
  SpeechVoice& v = s.voice;
  const float inv_n = 1.0f / static_cast<float>(n);
  SpeechFrame frame = v.frame;
  float step[kFrameValues];
  // Recomputed from the actual frame on every call, so rounding errors in the ramp do not build
  // up.
  for (int j = 0; j < kFrameValues; ++j) step[j] = (v.target.v[j] - frame.v[j]) * inv_n;

  Resonator res[kSpeechResonators];
  // Pointed at the local frame, so the ramp below changes the filters sample by sample.
  for (int k = 0; k < kSpeechResonators; ++k) res[k] = {&frame.v[3 * k], v.res[k].y1, v.res[k].y2};
  Resonator output = v.output;
  float prev_source = v.prev_source;
  uint32_t seed = v.noise_seed;
  float noise_state = v.noise_state;
  float dc1 = v.dc1, dc2 = v.dc2;

  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < kFrameValues; ++j) frame.v[j] += step[j];
    const float source = buffer[i].left;
    const float aspiration = speech_noise(seed, noise_state);
    const float e = aspiration * frame.v[kAspirationGain] + source * frame.v[kVoiceGain];
    float sum = resonator_tick(res[0], e) + resonator_tick(res[1], e);
    const float frication = speech_noise(seed, noise_state);
    // Differencing tilts the excitation up for the higher formants.
    const float f = frication * frame.v[kFricationGain] + e - prev_source;
    prev_source = e;
    // Each pass flips the sign of what came before, so neighbours add with opposite signs: after k
    // = 3 the sum is r3 - r2 + (r0 + r1).
    for (int k = 2; k < kSpeechResonators; ++k) sum = resonator_tick(res[k], f) - sum;
    const float u = f * frame.v[kBypassGain] - sum;
    // Two DC blockers in series: dc1 and dc2 creep towards the mean by 0.012 per sample, and what
    // is left passes on.
    const float h1 = u - dc1;
    dc1 = dc1 + 0.012f * h1;
    const float h2 = h1 - dc2;
    dc2 = dc2 + 0.012f * h2;
    // The output resonator has gain 2 at 0 Hz, so subtracting its input leaves 2 - 1 = 1 for low
    // frequencies.
    const float out = resonator_tick(output, h2) - h2;
    buffer[i].left = out;
    buffer[i].right = out;
  }

  v.frame = frame;
  // Only the histories are copied back; copying whole resonators would store pointers to the local
  // frame.
  for (int k = 0; k < kSpeechResonators; ++k) {
    v.res[k].y1 = res[k].y1;
    v.res[k].y2 = res[k].y2;
  }
  v.output.y1 = output.y1;
  v.output.y2 = output.y2;
  v.prev_source = prev_source;
  v.noise_seed = seed;
  v.noise_state = noise_state;
  v.dc1 = dc1;
  v.dc2 = dc2;
}

}  // namespace pel
