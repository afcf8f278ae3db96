// The engine frame: initialisation, the per-frame control step, the mix of all
// channels and global effects, and the master section.
#include <cstring>

#include "dsp/fastmath.h"
#include "engine/engine.h"

namespace pel {

void synth_init(SynthEngine& e, const uint8_t* program_bank, uint32_t sample_rate, uint32_t bank_size) {
  speech_set_rate(e.speech, sample_rate);
  std::memset(static_cast<void*>(&e), 0, kClearedEngineState);
  e.sample_rate = sample_rate;
  e.rate = rate_constants(static_cast<int32_t>(sample_rate));
  e.program_bank = program_bank;
  e.bank_size = bank_size;

  for (int v = 0; v < kVoices; ++v) {
    voice_init(e.voices[v], e.rate, e.noise_seeds);
    e.voice_to_channel[v] = -1;
  }
  float* rings = e.delay_memory + 2 * kDelayRing;
  for (int ch = 0; ch < kChannels; ++ch) {
    e.channel_state[ch].controller[6] = 127;
    DelayLine& chorus = e.strips[ch].chorus;
    chorus.buffer_left = rings;
    chorus.buffer_right = rings + kChorusRing;
    chorus.mask = kChorusRing - 1;
    rings += 2 * kChorusRing;
    channel_init(e.strips[ch], e.rate);
  }
  reverb_init(e.reverb, e.rate);
  e.delay.buffer_left = e.delay_memory;
  e.delay.buffer_right = e.delay_memory + kDelayRing;
  e.delay.mask = kDelayRing - 1;
  dl_init(e.delay, e.rate);
  speech_init(e.speech);
  comp_init(e.master_comp);
}

void synth_set_kit(SynthEngine& e, const uint8_t* kit) {
  e.kit = kit;
  e.kit_channels = kit_channels(kit);
  e.no_speech = kit_no_speech(kit) ? 1 : 0;
  for (int ch = 0; ch < kChannels; ++ch) e.channel_params_set[ch] = 0;
}

void synth_seed_noise(SynthEngine& e, uint32_t seed) { noise_seeds_fix(e.noise_seeds, seed); }

namespace {
// ((v + 1) / 128)^2: 0 gives 1/16384 (only DC is removed), 127 exactly 1.
float master_coefficient(float v) {
  const float x = (v + 1.0f) / 128.0f;
  return x * x;
}
}  // namespace

void synth_set_globals(SynthEngine& e, const uint8_t* globals) {
  for (int i = 0; i < kGlobalParams; ++i) e.globals[i] = static_cast<float>(globals[i]);
  reverb_set(e.reverb, &e.globals[kReverbParams]);
  dl_set(e.delay, &e.globals[kDelayParams]);
  comp_set_params(e.master_comp, &e.globals[kMasterComp]);
  e.lowcut_coef = master_coefficient(e.globals[kMasterLowCut]);
  e.highcut_coef = master_coefficient(e.globals[kMasterHighCut]);
}

void speech_set_texts(SynthEngine& e, const char* const* texts) { speech_set_texts(e.speech, texts); }

namespace {

// Low cut, then high cut (bypassed at exactly 1.0), each side with its own states.
// Both sides in one pass, so that their recurrences overlap in time.
void master_filter(SynthEngine& e, StereoSample* samples, int n) {
  const float low = e.lowcut_coef, high = e.highcut_coef;
  float low_left = e.lowcut_state[0], low_right = e.lowcut_state[1];
  float high_left = e.highcut_state[0], high_right = e.highcut_state[1];
  if (high == 1.0f) {
    for (int i = 0; i < n; ++i) {
      const float yl = samples[i].left - low_left;
      const float yr = samples[i].right - low_right;
      low_left = low_left + low * yl;
      low_right = low_right + low * yr;
      samples[i] = {yl, yr};
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const float yl = samples[i].left - low_left;
      const float yr = samples[i].right - low_right;
      low_left = low_left + low * yl;
      low_right = low_right + low * yr;
      high_left = high_left + high * (yl - high_left);
      high_right = high_right + high * (yr - high_right);
      samples[i] = {high_left, high_right};
    }
  }
  e.lowcut_state[0] = low_left;
  e.lowcut_state[1] = low_right;
  e.highcut_state[0] = high_left;
  e.highcut_state[1] = high_right;
}

void control_step(SynthEngine& e) {
  for (int v = 0; v < kVoices; ++v) {
    if (e.voice_to_channel[v] < 0) continue;
    voice_update_params(e, v);
    voice_tick(e.voices[v]);
    // A voice whose amplitude envelope has ended is free from this frame on.
    if (e.voices[v].env[0].state == 0) e.voice_to_channel[v] = -1;
  }
  // A strip's parameters follow from its Program and controllers alone; MIDI
  // input that changes either clears channel_params_set. Until then an update
  // would evaluate the same values and set nothing up, so it is left out.
  for (int ch = 0; ch < kChannels; ++ch) {
    if (e.channel_params_set[ch] == 0) channel_update_params(e, ch);
  }
  speech_tick(e.speech);
}

}  // namespace

void synth_mix_frame(SynthEngine& e, int n) {
  std::memset(e.mix_buffer, 0, sizeof(StereoSample) * n);
  std::memset(e.reverb_bus, 0, sizeof(float) * n);
  std::memset(e.delay_bus, 0, sizeof(float) * n);

  // The owned voices in ascending order, and where each channel's run of them
  // starts once they are sorted by channel (a counting sort keeps the order).
  // No branch on ownership, which changes from voice to voice: a free voice
  // (channel -1) is counted at 0, which no channel's run uses.
  int owned[kVoices];
  int owners = 0;
  int run_start[kChannels + 1] = {};
  for (int v = 0; v < kVoices; ++v) {
    const int ch = e.voice_to_channel[v];
    owned[owners] = v;
    owners += ch >= 0;
    ++run_start[ch + 1];
  }
  run_start[0] = 0;
  for (int ch = 0; ch < kChannels; ++ch) run_start[ch + 1] += run_start[ch];

  // The noise oscillators first, side by side: each is a chain of its own.
  const float* noise[kVoices][3];  // by owned voice, null for the other waveforms
  Oscillator* noisy[kVoices * 3];
  float* noise_buffers[kVoices * 3];
  int noises = 0;
  for (int o = 0; o < owners; ++o) {
    for (int k = 0; k < 3; ++k) {
      Oscillator& osc = e.voices[owned[o]].osc[k];
      noise[o][k] = nullptr;
      if ((osc.mode & kOscWaveMask) != kOscNoise) continue;
      noisy[noises] = &osc;
      noise_buffers[noises] = e.noise_out[noises];
      noise[o][k] = e.noise_out[noises++];
    }
  }
  if (noises > 0) osc_noise_lanes(noisy, noise_buffers, noises, n);

  // All voices' filters side by side, in as few calls as the lanes allow, split
  // evenly (and never inside a voice's chain) when they need more than one.
  FilterLane lanes[kVoices * kVoiceFilterLanes];
  FilterOutput outputs[kVoices];
  int first_lane[kVoices + 1];
  int lane_count = 0;
  for (int o = 0; o < owners; ++o) {
    const int v = owned[o];
    voice_render_oscillators(e.voices[v], e.voice_out[v], n, noise[o]);
    first_lane[o] = lane_count;
    lane_count += voice_filter_lanes(e.voices[v], e.voice_out[v], lanes + lane_count, lane_count, outputs[o]);
  }
  first_lane[owners] = lane_count;
  for (int voice = 0; voice < owners;) {
    const int base = first_lane[voice];
    const int remaining = lane_count - base;
    const int calls = (remaining + kBankLanes - 1) / kBankLanes;
    const int share = (remaining + calls - 1) / calls;
    const int start = voice;
    while (voice < owners && first_lane[voice + 1] - base <= kBankLanes &&
           (voice == start || first_lane[voice + 1] - base <= share)) {
      ++voice;
    }
    // Lane numbers restart at 0 in each call (the first call's already do).
    if (base != 0) {
      for (int l = base; l < first_lane[voice]; ++l) {
        if (lanes[l].source >= 0) lanes[l].source -= base;
        if (lanes[l].source_b >= 0) lanes[l].source_b -= base;
      }
      for (int o = start; o < voice; ++o) {
        outputs[o].lane_a -= base;
        if (outputs[o].lane_b >= 0) outputs[o].lane_b -= base;
      }
    }
    flt_process_bank(e.bank_scratch, lanes + base, first_lane[voice] - base, outputs + start, voice - start, n);
  }
  // Voices whose distortion comes between their filters and their amplitude.
  Voice* shaped[kVoices];
  float* buffers[kVoices];
  int count = 0;
  for (int o = 0; o < owners; ++o) {
    if (outputs[o].ramp != nullptr) continue;
    const int v = owned[o];
    voice_render_distortion(e.voices[v], e.voice_out[v], n);
    shaped[count] = &e.voices[v];
    buffers[count++] = e.voice_out[v];
  }
  if (count > 0) voice_apply_amp(shaped, buffers, count, n);

  // Each channel's voices in ascending order; channels without one cost nothing.
  const Voice* voices[kVoices];
  const float* scaled[kVoices];
  int fill[kChannels];
  for (int ch = 0; ch < kChannels; ++ch) fill[ch] = run_start[ch];
  for (int o = 0; o < owners; ++o) {
    const int v = owned[o];
    const int slot = fill[e.voice_to_channel[v]]++;
    voices[slot] = &e.voices[v];
    scaled[slot] = e.voice_out[v];
  }
  for (int ch = 0; ch < kChannels; ++ch) {
    const int first = run_start[ch], mixed = run_start[ch + 1] - first;
    if (mixed == 0) continue;
    voice_mix(voices + first, scaled + first, mixed, e.channel_buffer, n);
    if (speech_channel(e, ch)) speech_render(e.speech, e.channel_buffer, n);
    channel_process(e, ch, n);
  }
  reverb_process(e.reverb, e.reverb_bus, e.mix_buffer, n);
  delay_process(e.delay, e.delay_bus, e.mix_buffer, n);
  master_filter(e, e.mix_buffer, n);
  comp_process(e.master_comp, e.mix_buffer, n);
}

void synth_render(SynthEngine& e, float* dest, uint32_t count, float* right, int add) {
  if (count == 0) return;
  const FpEnvironmentGuard fp_guard;
  while (count > 0) {
    if (e.frame_remaining == 0) {
      control_step(e);
      e.frame_remaining = static_cast<uint32_t>(e.rate.frame_length);
      synth_mix_frame(e, e.rate.frame_length);
    }
    const uint32_t n = count < e.frame_remaining ? count : e.frame_remaining;
    const StereoSample* from = e.mix_buffer + (e.rate.frame_length - e.frame_remaining);
    if (right == nullptr) {
      std::memcpy(dest, from, sizeof(StereoSample) * n);
      dest += 2 * n;
    } else if (add != 0) {
      for (uint32_t i = 0; i < n; ++i) {
        dest[i] += from[i].left;
        right[i] += from[i].right;
      }
      dest += n;
      right += n;
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        dest[i] = from[i].left;
        right[i] = from[i].right;
      }
      dest += n;
      right += n;
    }
    count -= n;
    e.frame_remaining -= n;
  }
}

}  // namespace pel
