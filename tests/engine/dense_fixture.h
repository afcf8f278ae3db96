// A dense engine load shared by the golden test and the benchmarks: every voice
// held, three oscillators each, two filters, distortion, LFOs and every channel
// effect on, with reverb, delay and speech on channel 16. The sixteen channels
// each play their own variant of one patch, so that between them they use every
// waveform, filter response and routing, every distortion mode, every LFO wave
// and both compressor detectors.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/fastmath.h"
#include "engine/engine.h"

namespace pel::dense {

inline constexpr int kRoutes = 3;
inline constexpr int kProgramBytes = kProgramFixedBytes + kRouteBytes * kRoutes;
// What channel 16 says; without "!" or "_" the reader never waits for a note.
inline constexpr const char* kSpeechText = "hEHlOW wERld ";
inline constexpr uint32_t kSeed = 0x5eed1234u;

// The variant of the patch that channel ch plays.
inline std::array<uint8_t, kProgramBytes> program(int ch) {
  std::array<uint8_t, kProgramBytes> p{};
  p[kPan] = static_cast<uint8_t>(24 + 6 * ch);
  p[kTranspose] = 64;
  // Waves per oscillator: FM third in most variants, so it takes the first two as
  // its modulator; noise and sine turn up in every position.
  static constexpr uint8_t kWaves[8][3] = {{1, 2, 5}, {3, 4, 5}, {2, 1, 3}, {4, 3, 1},
                                           {1, 5, 2}, {2, 3, 4}, {5, 1, 2}, {3, 2, 5}};
  static constexpr uint8_t kShapes[4] = {50, 64, 0, 127};
  for (int o = 0; o < 3; ++o) {
    uint8_t* osc = &p[kOsc1 + 6 * o];
    osc[0] = kWaves[ch % 8][o];
    osc[1] = (o == 1 && ch % 4 == 3) ? 1 : 0;  // ring modulation now and then
    osc[2] = static_cast<uint8_t>(o == 2 ? 76 : 64 - 12 * (o == 1));
    osc[3] = static_cast<uint8_t>(60 + 3 * o);
    osc[4] = kShapes[(ch + o) % 4];
    osc[5] = static_cast<uint8_t>(80 - 10 * o);
  }
  // Filters: parallel in most variants, serial in every third, one single filter.
  p[kFilter1] = static_cast<uint8_t>(1 + ch % 5);
  p[kFilter1 + 1] = static_cast<uint8_t>(70 + ch);
  p[kFilter1 + 2] = 60;
  p[kFilter2] = static_cast<uint8_t>(ch == 13 ? 0 : 1 + (ch + 2) % 5);
  p[kFilter2 + 1] = static_cast<uint8_t>(60 + 2 * ch);
  p[kFilter2 + 2] = 80;
  p[kFilterRouting] = static_cast<uint8_t>(ch == 7 ? 0 : ch % 3 == 2 ? 1 : 2);
  p[kFilterBalance] = static_cast<uint8_t>(ch % 2 == 0 ? 64 : 40 + 4 * ch);
  const uint8_t dist[4] = {static_cast<uint8_t>(1 + ch % 9), 40, 100, 70};
  std::memcpy(&p[kDist], dist, 4);
  const uint8_t env[6] = {20, 60, 90, 64, 60, 100};
  std::memcpy(&p[kEnv1], env, 6);
  std::memcpy(&p[kEnv2], env, 6);
  const uint8_t lfo[7] = {static_cast<uint8_t>(ch % 5), static_cast<uint8_t>(ch % 2), 0, 70, 30, 2, 20};
  std::memcpy(&p[kLfo1], lfo, 7);
  std::memcpy(&p[kLfo2], lfo, 7);
  p[kLfo2] = static_cast<uint8_t>((ch + 2) % 5);
  p[kLfo2 + 3] = 90;
  // Channel strip: compressor peak and RMS, mid and per side, with look-ahead;
  // bass boost, channel distortion in every mode, chorus before and after it.
  uint8_t* c = &p[kChannelParamBase];
  const uint8_t channel[25] = {100, 40, 30, static_cast<uint8_t>(ch % 2), 40,
                               static_cast<uint8_t>(1 + (ch + 3) % 9), 36, 110, 64,
                               80, 70, 20, 24, 50, 40, 80,
                               static_cast<uint8_t>(1 + ch % 2), static_cast<uint8_t>((ch / 2) % 2),
                               static_cast<uint8_t>((ch / 4) % 2), static_cast<uint8_t>(2 + ch),
                               60, 64, 20, 40, 64};
  std::memcpy(c, channel, 25);
  p[kPolyphonyIndex] = 2;
  p[kRouteCountAt] = kRoutes;
  const uint8_t routes[kRouteBytes * kRoutes] = {10, 80, kFilter1 + 1, 9, 90, kFilter2 + 1, 11, 72, kPan};
  std::memcpy(&p[kProgramFixedBytes], routes, kRouteBytes * kRoutes);
  return p;
}

// Sixteen programs, program number ch for channel ch.
inline std::vector<uint8_t> bank() {
  std::vector<uint8_t> b(4 * kChannels);
  for (int ch = 0; ch < kChannels; ++ch) {
    const uint32_t offset = static_cast<uint32_t>(b.size());
    std::memcpy(&b[4 * ch], &offset, 4);
    const auto p = program(ch);
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

// Reverb, delay, both master filters and the master compressor on.
inline constexpr std::array<uint8_t, kGlobalParams> kGlobals = {
    60, 90, 10, 100, 80, 90, 40, 52, 40, 20, 100, 0, 120, 1, 0, 0, 5, 110, 40, 10, 40, 64};

struct Engine {
  std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
  std::vector<uint8_t> program_bank = bank();
  std::array<const char*, kSongTextSlots> texts{};

  // With notes, every channel gets its program and holds two notes: all 32 voices.
  // Noise seeds are fixed when asked, so that the render can be repeated exactly.
  explicit Engine(bool notes, bool fixed_seed = true) {
    if (fixed_seed) synth_seed_noise(*engine, kSeed);
    synth_init(*engine, program_bank.data(), 44100, static_cast<uint32_t>(program_bank.size()));
    synth_set_globals(*engine, kGlobals.data());
    texts[0] = kSpeechText;
    speech_set_texts(*engine, texts.data());
    if (!notes) return;
    std::vector<uint8_t> m;
    for (int ch = 0; ch < kChannels; ++ch) {
      const uint8_t status = static_cast<uint8_t>(ch);
      m.insert(m.end(), {static_cast<uint8_t>(0xc0 | status), static_cast<uint8_t>(ch),
                         static_cast<uint8_t>(0x90 | status), static_cast<uint8_t>(40 + ch), 100,
                         static_cast<uint8_t>(47 + ch), 90});
    }
    midi(std::move(m));
  }

  void midi(std::vector<uint8_t> bytes) {
    bytes.push_back(kMidiEnd);
    synth_process_midi(*engine, bytes.data());
  }

  int owned() const {
    int n = 0;
    for (int v = 0; v < kVoices; ++v) n += engine->voice_to_channel[v] >= 0;
    return n;
  }
};

}  // namespace pel::dense
