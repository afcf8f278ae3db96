// A channel strip: compressor, bass boost, distortion and chorus in a chosen
// order, then the reverb and delay sends and the main mix, scaled by the volume.
#include <cstring>

#include "dsp/fastmath.h"
#include "engine/engine.h"

namespace pel {

namespace {
// 0.6 as the 32-bit float 0.6000000238418579.
constexpr float kStripGain = 0.6f;
}  // namespace

void channel_init(ChannelStrip& strip) {
  dist_init(strip.dist);
  dl_init(strip.chorus);
  comp_init(strip.comp);
}

namespace {

// As for the voices: set-up from bit-for-bit equal values would rewrite every
// field with the value it holds (the compressor's reset happens only on a change
// of mode), so it is skipped.
bool unchanged(const float* c, const float* previous, int first, int count) {
  return previous != nullptr &&
         std::memcmp(c + first, previous + first, sizeof(float) * static_cast<size_t>(count)) == 0;
}

void apply_params(ChannelStrip& strip, const float* c, const float* previous) {
  strip.volume_gain = c[kVolume] / 128.0f * kStripGain;
  strip.reverb_send_gain = c[kReverbSend] / 128.0f * kStripGain * strip.volume_gain;
  strip.delay_send_gain = c[kDelaySend] / 128.0f * kStripGain * strip.volume_gain;
  strip.chorus_first = round_i32(c[kFxOrder]);
  if (!unchanged(c, previous, kChDist, 4)) dist_set(strip.dist, &c[kChDist]);
  if (!unchanged(c, previous, kChorus, 7)) dl_set(strip.chorus, &c[kChorus]);
  if (!unchanged(c, previous, kComp, 9)) comp_set_params(strip.comp, &c[kComp]);
  if (!unchanged(c, previous, kBoost, 1)) boost_set_params(strip.bass_boost, c[kBoost]);
}

}  // namespace

void channel_update_params(SynthEngine& e, int ch) {
  const uint8_t* program = channel_program(e, ch);
  if (program == nullptr) return;  // such a channel never owns a voice, so its strip never runs
  float sources[kRouteSources] = {};
  for (int c = 0; c < 7; ++c) sources[1 + c] = e.channel_state[ch].controller[c];
  float c[kChannelParams];
  evaluate_program(program, kChannelParamBase, kChannelParams, sources, true, c);
  apply_params(e.strips[ch], c, e.channel_params_set[ch] != 0 ? e.channel_params[ch] : nullptr);
  std::memcpy(e.channel_params[ch], c, sizeof c);
  e.channel_params_set[ch] = 1;
}

void channel_apply_params(ChannelStrip& strip, const float* c) { apply_params(strip, c, nullptr); }

void channel_process(SynthEngine& e, int ch, int n) {
  ChannelStrip& strip = e.strips[ch];
  StereoSample* buffer = e.channel_buffer;
  comp_process(strip.comp, buffer, n);
  boost_process(strip.bass_boost, buffer, n);
  if (strip.chorus_first == 0) {
    dist_process_stereo(strip.dist, buffer, buffer, n);
    chorus_process(strip.chorus, buffer, n);
  } else {
    chorus_process(strip.chorus, buffer, n);
    dist_process_stereo(strip.dist, buffer, buffer, n);
  }
  // The sends take the sum of both sides, not their mean.
  if (strip.reverb_send_gain != 0.0f) {
    const float g = strip.reverb_send_gain;
    for (int i = 0; i < n; ++i) e.reverb_bus[i] += (buffer[i].left + buffer[i].right) * g;
  }
  if (strip.delay_send_gain != 0.0f) {
    const float g = strip.delay_send_gain;
    for (int i = 0; i < n; ++i) e.delay_bus[i] += (buffer[i].left + buffer[i].right) * g;
  }
  const float g = strip.volume_gain;
  StereoSample* mix = e.mix_buffer;
  for (int i = 0; i < n; ++i) {
    mix[i].left += buffer[i].left * g;
    mix[i].right += buffer[i].right * g;
  }
}

}  // namespace pel
