// A voice: three oscillators, two filters in one of three routings, distortion,
// the amplitude envelope and pan, recomputed once per frame from its Program.
#include <cmath>
#include <cstring>

#include "dsp/fastmath.h"
#include "engine/engine.h"

namespace pel {

void voice_init(Voice& voice) {
  for (Oscillator& osc : voice.osc) osc_init(osc);
  for (Envelope& env : voice.env) env_init(env);
  for (Filter& flt : voice.filter) flt_init(flt);
  for (Lfo& lfo : voice.lfo) lfo_init(lfo);
  dist_init(voice.dist);
}

void voice_update_params(SynthEngine& e, int v) {
  const int ch = e.voice_to_channel[v];
  if (ch < 0) return;
  const uint8_t* program = channel_program(e, ch);
  if (program == nullptr) return;
  Voice& voice = e.voices[v];
  float sources[kRouteSources];
  sources[0] = voice.velocity;
  for (int c = 0; c < 7; ++c) sources[1 + c] = e.channel_state[ch].controller[c];
  // Envelope and LFO outputs as the last tick left them: one frame old.
  sources[8] = voice.env[0].out;
  sources[9] = voice.env[1].out;
  sources[10] = voice.lfo[0].out;
  sources[11] = voice.lfo[1].out;
  sources[12] = static_cast<float>((voice.note - 48) * 2);
  float* p = e.voice_params[v];
  evaluate_program(program, 0, kVoiceParams, sources, false, p);
  voice_apply_params(voice, p);
}

void voice_apply_params(Voice& voice, const float* p) {
  voice.pitch_offset = p[kTranspose] - 64.0f;
  const float note = static_cast<float>(voice.note) + voice.pitch_offset;
  for (Oscillator& osc : voice.osc) osc.note = note;
  voice.routing = round_i32(p[kFilterRouting]);
  voice.osc_reset = round_i32(p[kOscKeySync]);
  const float x = p[kPan] / 128.0f;  // equal-power pan
  voice.pan_left = std::sqrt(1.0f - x);
  voice.pan_right = std::sqrt(x);
  const float m = (p[kFilterBalance] - 64.0f) / 64.0f;
  if (round_i32(p[kFilterBalance] - 64.0f) >= 0) {
    voice.filter1_mix = 1.0f - m;
    voice.filter2_mix = 1.0f;
  } else {
    voice.filter1_mix = 1.0f;
    voice.filter2_mix = 1.0f + m;
  }
  osc_set(voice.osc[0], &p[kOsc1]);
  osc_set(voice.osc[1], &p[kOsc2]);
  osc_set(voice.osc[2], &p[kOsc3]);
  env_set(voice.env[0], &p[kEnv1]);
  env_set(voice.env[1], &p[kEnv2]);
  flt_set(voice.filter[0], &p[kFilter1]);
  flt_set(voice.filter[1], &p[kFilter2]);
  lfo_set(voice.lfo[0], &p[kLfo1]);
  lfo_set(voice.lfo[1], &p[kLfo2]);
  dist_set(voice.dist, &p[kDist]);
}

void voice_start(Voice& voice, int note, int velocity) {
  voice.note = note;
  const float osc_note = static_cast<float>(note) + voice.pitch_offset;
  for (Oscillator& osc : voice.osc) osc.note = osc_note;
  voice.velocity = static_cast<float>(velocity);
  voice.gate = 1;
  env_start(voice.env[0]);
  env_start(voice.env[1]);
  if (voice.osc_reset != 0) {
    for (Oscillator& osc : voice.osc) osc.phase = 0;
  }
  for (Oscillator& osc : voice.osc) osc_set_pitch(osc);
  lfo_note_on(voice.lfo[0]);
  lfo_note_on(voice.lfo[1]);
}

void voice_release(Voice& voice) { voice.gate = 0; }

void voice_tick(Voice& voice) {
  env_tick(voice.env[0], voice.gate);
  env_tick(voice.env[1], voice.gate);
  lfo_tick(voice.lfo[0]);
  lfo_tick(voice.lfo[1]);
  // Divisor 128 whatever the frame length: at 44.1 kHz the ramp ends exactly on the
  // envelope's new amplitude.
  voice.amp_step = (voice.env[0].out / 128.0f - voice.amp) / 128.0f;
}

void voice_render(SynthEngine& e, int v, int n) {
  Voice& voice = e.voices[v];
  float* buffer = e.voice_buffer;
  std::memset(buffer, 0, sizeof(float) * n);
  osc_render(voice.osc[0], buffer, n);
  osc_render(voice.osc[1], buffer, n);
  osc_render(voice.osc[2], buffer, n);

  if (voice.routing == 2) {
    float* second = e.filter2_buffer;
    flt_process(voice.filter[1], buffer, second, n);
    flt_process(voice.filter[0], buffer, buffer, n);
    const float mix1 = voice.filter1_mix, mix2 = voice.filter2_mix;
    for (int i = 0; i < n; ++i) buffer[i] = buffer[i] * mix1 + second[i] * mix2;
  } else if (voice.routing == 0) {
    flt_process(voice.filter[0], buffer, buffer, n);
  } else {
    flt_process(voice.filter[0], buffer, buffer, n);
    flt_process(voice.filter[1], buffer, buffer, n);
  }

  dist_process(voice.dist, buffer, buffer, n);

  float amp = voice.amp;
  const float step = voice.amp_step, left = voice.pan_left, right = voice.pan_right;
  StereoSample* out = e.channel_buffer;
  for (int i = 0; i < n; ++i) {
    const float s = buffer[i] * amp;
    amp = amp + step;
    out[i].left += s * left;
    out[i].right += s * right;
  }
  voice.amp = amp;
}

}  // namespace pel
