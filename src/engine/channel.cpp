// A channel strip: compressor, bass boost, distortion and chorus in a chosen
// order, then the reverb and delay sends and the main mix, scaled by the volume.
#include <cstring>

#include "dsp/fastmath.h"
#include "dsp/lanes.h"
#include "engine/engine.h"

namespace pel {

namespace {
// 0.6 as the 32-bit float 0.6000000238418579.
constexpr float kStripGain = 0.6f;
}  // namespace

void channel_init(ChannelStrip& strip, const RateConstants& rate) {
  boost_init(strip.bass_boost, rate);
  dist_init(strip.dist, rate);
  dl_init(strip.chorus, rate);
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

namespace {

// The sends and the main mix in one pass over the finished buffer: the sends take the
// sum of both sides, not their mean, and a send whose gain is 0 is not touched.
// Four samples at a time, each lane with the scalar rule's operations.
template <bool kReverb, bool kDelay>
void send_and_mix(SynthEngine& e, const ChannelStrip& strip, const StereoSample* buffer, int n) {
  const float rg = strip.reverb_send_gain, dg = strip.delay_send_gain, g = strip.volume_gain;
  float* reverb = e.reverb_bus;
  float* delay = e.delay_bus;
  float* mix = &e.mix_buffer[0].left;
  const float* in = &buffer[0].left;
  using namespace lanes4;
  const VF rg4 = set1(rg), dg4 = set1(dg), g4 = set1(g);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const VF a = loadu(in + 2 * i), b = loadu(in + 2 * i + 4);
    if constexpr (kReverb || kDelay) {
      const VF left = lefts(a, b), right = rights(a, b);
      const VF sum = addf(left, right);
      if constexpr (kReverb) storeu(reverb + i, addf(loadu(reverb + i), mulf(sum, rg4)));
      if constexpr (kDelay) storeu(delay + i, addf(loadu(delay + i), mulf(sum, dg4)));
    }
    storeu(mix + 2 * i, addf(loadu(mix + 2 * i), mulf(a, g4)));
    storeu(mix + 2 * i + 4, addf(loadu(mix + 2 * i + 4), mulf(b, g4)));
  }
  for (; i < n; ++i) {
    const float left = buffer[i].left, right = buffer[i].right;
    if constexpr (kReverb) reverb[i] += (left + right) * rg;
    if constexpr (kDelay) delay[i] += (left + right) * dg;
    mix[2 * i] += left * g;
    mix[2 * i + 1] += right * g;
  }
}

using SendFn = void (*)(SynthEngine&, const ChannelStrip&, const StereoSample*, int);
// Indexed by (reverb send on) + 2 x (delay send on).
constexpr SendFn kSendAndMix[4] = {send_and_mix<false, false>, send_and_mix<true, false>,
                                   send_and_mix<false, true>, send_and_mix<true, true>};

}  // namespace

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
  const int sends =
      (strip.reverb_send_gain != 0.0f ? 1 : 0) + (strip.delay_send_gain != 0.0f ? 2 : 0);
  kSendAndMix[sends](e, strip, buffer, n);
}

}  // namespace pel
