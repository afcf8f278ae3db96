// A voice: three oscillators, two filters in one of three routings, distortion,
// the amplitude envelope and pan, recomputed once per frame from its Program.
#include <cmath>
#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"
#include "engine/engine.h"

namespace pel {

void voice_init(Voice& voice, const RateConstants& rate, NoiseSeeds& seeds) {
  for (Oscillator& osc : voice.osc) osc_init(osc, rate, noise_seed(seeds));
  for (Envelope& env : voice.env) env_init(env);
  for (Filter& flt : voice.filter) flt_init(flt, rate);
  for (Lfo& lfo : voice.lfo) lfo_init(lfo, noise_seed(seeds));
  dist_init(voice.dist, rate);
  // 128 samples whatever the frame length: at 44.1 kHz the ramp ends exactly on
  // the envelope's new amplitude, and up to 255 samples a frame its overshoot
  // dies away from frame to frame. From 256 (88.2 kHz and above) the overshoot
  // would stay, then grow until the voice runs away to infinity: there the ramp
  // spans the frame.
  voice.amp_ramp = rate.frame_length < 256 ? 128.0f : static_cast<float>(rate.frame_length);
}

namespace {

constexpr uint64_t kAllParams = ~uint64_t{0};

// Parameters first..first+count-1 as a mask, bit i for parameter i.
constexpr uint64_t params_mask(int first, int count) { return ((uint64_t{1} << count) - 1) << first; }

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// voice_apply_params for the parameters in changed; the others are bit for bit
// those the voice was last set from. Every set-up is a function of its
// parameters alone (and, for the oscillators, of the note), so set-up from equal
// values would rewrite every field with the value it already holds.
void apply_params(Voice& voice, const float* p, uint64_t changed) {
  voice.pitch_offset = p[kTranspose] - 64.0f;
  const float note = static_cast<float>(voice.note) + voice.pitch_offset;
  for (int k = 0; k < 3; ++k) {
    Oscillator& osc = voice.osc[k];
    const bool moved = !same_bits(note, osc.note);
    osc.note = note;
    if (changed & params_mask(kOsc1 + 6 * k, 6)) {
      osc_set(osc, &p[kOsc1 + 6 * k]);
    } else if (moved && !osc_is_silent(osc)) {
      // Of an oscillator's set-up only the pitch follows the note. An oscillator
      // that is off neither renders nor moves its phase, so its pitch waits for
      // the set-up that switches it on (or for note on, which sets every pitch).
      osc_set_pitch(osc);
    }
  }
  voice.routing = round_i32(p[kFilterRouting]);
  voice.osc_reset = round_i32(p[kOscKeySync]);
  if (changed & params_mask(kPan, 1)) {
    const float x = p[kPan] / 128.0f;  // equal-power pan
    voice.pan_left = std::sqrt(1.0f - x);
    voice.pan_right = std::sqrt(x);
  }
  if (changed & params_mask(kFilterBalance, 1)) {
    const float m = (p[kFilterBalance] - 64.0f) / 64.0f;
    if (round_i32(p[kFilterBalance] - 64.0f) >= 0) {
      voice.filter1_mix = 1.0f - m;
      voice.filter2_mix = 1.0f;
    } else {
      voice.filter1_mix = 1.0f;
      voice.filter2_mix = 1.0f + m;
    }
  }
  if (changed & params_mask(kEnv1, 6)) env_set(voice.env[0], &p[kEnv1]);
  if (changed & params_mask(kEnv2, 6)) env_set(voice.env[1], &p[kEnv2]);
  if (changed & params_mask(kFilter1, 3)) flt_set(voice.filter[0], &p[kFilter1]);
  if (changed & params_mask(kFilter2, 3)) flt_set(voice.filter[1], &p[kFilter2]);
  if (changed & params_mask(kLfo1, 7)) lfo_set(voice.lfo[0], &p[kLfo1]);
  if (changed & params_mask(kLfo2, 7)) lfo_set(voice.lfo[1], &p[kLfo2]);
  if (changed & params_mask(kDist, 4)) dist_set(voice.dist, &p[kDist]);
}

}  // namespace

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
  float* last = e.voice_params[v];
  if (e.voice_params_set[v] == 0) {
    evaluate_program(program, 0, kVoiceParams, sources, false, last);
    apply_params(voice, last, kAllParams);
    e.voice_params_set[v] = 1;
    return;
  }
  // The voice's Program is the one its parameters were last evaluated from
  // (note on, the only way to a new Program, starts over): only the routes'
  // destinations can have moved, and only those that did need their set-up.
  apply_params(voice, last, reevaluate_routes(program, 0, kVoiceParams, sources, false, last));
}

void voice_apply_params(Voice& voice, const float* p) { apply_params(voice, p, kAllParams); }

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
  voice.amp_step = (voice.env[0].out / 128.0f - voice.amp) / voice.amp_ramp;
}

void voice_render_oscillators(Voice& voice, float* buffer, int n, const float* const* noise) {
  std::memset(buffer, 0, sizeof(float) * n);
  for (int k = 0; k < 3; ++k) {
    if (noise != nullptr && noise[k] != nullptr) {
      osc_add_signal(voice.osc[k], buffer, noise[k], n);
    } else {
      osc_render(voice.osc[k], buffer, n);
    }
  }
}

// Routing 2 runs both filters on the oscillators and mixes them, 0 runs filter 1
// alone (filter 2 stands still), anything else runs them in series. The
// distortion's filter modes follow as one more filter. When nothing comes
// between the filters and the amplitude, the output applies the amplitude ramp.
int voice_filter_lanes(Voice& voice, float* buffer, FilterLane* lanes, int first, FilterOutput& out) {
  int count = 0;
  lanes[count++] = {&voice.filter[0], buffer, -1, -1, 0.0f, 0.0f};
  if (voice.routing == 2) {
    lanes[count++] = {&voice.filter[1], buffer, -1, -1, 0.0f, 0.0f};
    if (dist_uses_filter(voice.dist)) {
      lanes[count++] = {&voice.dist.filter_left, nullptr, first, first + 1, voice.filter1_mix,
                        voice.filter2_mix};
      out = {buffer, first + 2, -1, 0.0f, 0.0f, &voice.amp, voice.amp_step};
    } else {
      out = {buffer, first, first + 1, voice.filter1_mix, voice.filter2_mix, nullptr, 0.0f};
    }
  } else {
    if (voice.routing != 0) {
      lanes[count] = {&voice.filter[1], nullptr, first + count - 1, -1, 0.0f, 0.0f};
      ++count;
    }
    if (dist_uses_filter(voice.dist)) {
      lanes[count] = {&voice.dist.filter_left, nullptr, first + count - 1, -1, 0.0f, 0.0f};
      ++count;
    }
    out = {buffer, first + count - 1, -1, 0.0f, 0.0f, nullptr, 0.0f};
  }
  // The amplitude ramp follows at once unless a distortion mode comes between.
  if (dist_is_off(voice.dist) || dist_uses_filter(voice.dist)) {
    out.ramp = &voice.amp;
    out.ramp_step = voice.amp_step;
  }
  return count;
}

void voice_render_distortion(Voice& voice, float* buffer, int n) {
  if (!dist_uses_filter(voice.dist)) dist_process(voice.dist, buffer, buffer, n);
}

// s = sample x amp, then amp += amp_step, for four voices in one loop: each
// voice's ramp is a chain of dependent additions, and four of them overlap.
void voice_apply_amp(Voice* const* voices, float* const* buffers, int count, int n) {
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    float a0 = voices[k]->amp, a1 = voices[k + 1]->amp, a2 = voices[k + 2]->amp, a3 = voices[k + 3]->amp;
    const float s0 = voices[k]->amp_step, s1 = voices[k + 1]->amp_step;
    const float s2 = voices[k + 2]->amp_step, s3 = voices[k + 3]->amp_step;
    float* b0 = buffers[k];
    float* b1 = buffers[k + 1];
    float* b2 = buffers[k + 2];
    float* b3 = buffers[k + 3];
    for (int i = 0; i < n; ++i) {
      b0[i] = b0[i] * a0;
      a0 = a0 + s0;
      b1[i] = b1[i] * a1;
      a1 = a1 + s1;
      b2[i] = b2[i] * a2;
      a2 = a2 + s2;
      b3[i] = b3[i] * a3;
      a3 = a3 + s3;
    }
    voices[k]->amp = a0;
    voices[k + 1]->amp = a1;
    voices[k + 2]->amp = a2;
    voices[k + 3]->amp = a3;
  }
  for (; k < count; ++k) {
    float amp = voices[k]->amp;
    const float step = voices[k]->amp_step;
    float* b = buffers[k];
    for (int i = 0; i < n; ++i) {
      b[i] = b[i] * amp;
      amp = amp + step;
    }
    voices[k]->amp = amp;
  }
}

// Pan of the scaled signals of count voices (in their order) added into a
// cleared out: each stereo sample starts at +0 and takes the voices' values one
// after the other, as if each voice were added in its own pass. The sums run
// apart, left and right, and are interleaved once at the end: the additions
// stay the same, only the shuffles leave the inner loop. Several blocks of
// samples side by side keep more than one chain of additions in flight.
namespace baseline {
namespace {
using namespace lanes4;
#include "engine/voice_mix.inc"
}  // namespace
}  // namespace baseline

PEL_BEGIN_WIDE
namespace wide {
namespace {
using namespace lanes8;
#include "engine/voice_mix.inc"
}  // namespace
}  // namespace wide
PEL_END_WIDE

void voice_mix(const Voice* const* voices, const float* const* scaled, int count, StereoSample* out, int n) {
  float* o = &out[0].left;
  int i = wide_lanes() ? wide::mix_blocks(voices, scaled, count, o, 0, n) : 0;
  i = baseline::mix_blocks(voices, scaled, count, o, i, n);
  for (; i < n; ++i) {
    float left = 0.0f, right = 0.0f;
    for (int k = 0; k < count; ++k) {
      left += scaled[k][i] * voices[k]->pan_left;
      right += scaled[k][i] * voices[k]->pan_right;
    }
    out[i] = {left, right};
  }
}

}  // namespace pel
