// Small program banks and a heap engine for engine tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine.h"

namespace pel::test {

struct Route {
  uint8_t source, amount, dest;
};

struct ProgramSpec {
  std::array<uint8_t, kProgramParams> p{};
  std::vector<Route> routes;
};

// A plain voice: one triangle/saw oscillator at full level, filters off, an
// envelope that opens in one frame and closes in one frame, centred, full volume.
inline ProgramSpec basic_program(uint8_t polyphony = 8) {
  ProgramSpec s;
  auto& p = s.p;
  p[kPan] = 64;
  p[kTranspose] = 64;
  for (int o : {kOsc1, kOsc2, kOsc3}) {
    p[o + 2] = 64;  // transpose
    p[o + 3] = 64;  // detune
  }
  p[kOsc1 + 0] = 1;    // triangle / saw
  p[kOsc1 + 4] = 64;   // shape: triangle
  p[kOsc1 + 5] = 100;  // volume
  p[kFilterBalance] = 64;
  p[kEnv1 + 0] = 0;    // attack: full in one frame
  p[kEnv1 + 1] = 0;    // decay
  p[kEnv1 + 2] = 128 - 1;
  p[kEnv1 + 3] = 64;   // slope: hold
  p[kEnv1 + 4] = 0;    // release: silent next frame
  p[kEnv1 + 5] = 127;  // gain
  p[kEnv2 + 3] = 64;
  p[kLfo1 + 3] = 64;
  p[kLfo2 + 3] = 64;
  p[kChannelParamBase + kVolume] = 127;
  p[kChannelParamBase + kChorus + 0] = 64;  // chorus mix: off
  p[kChannelParamBase + kChorus + 1] = 64;
  p[kChannelParamBase + kChorus + 6] = 64;
  p[kChannelParamBase + kComp + 0] = 0;  // compressor off
  p[kChannelParamBase + kComp + 8] = 64;
  p[kPolyphonyIndex] = polyphony;
  return s;
}

inline std::vector<uint8_t> make_bank(const std::vector<ProgramSpec>& programs) {
  std::vector<uint8_t> bank(4 * programs.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    const uint32_t offset = static_cast<uint32_t>(bank.size());
    std::memcpy(&bank[4 * i], &offset, 4);
    bank.insert(bank.end(), programs[i].p.begin(), programs[i].p.end());
    bank.push_back(static_cast<uint8_t>(programs[i].routes.size()));
    for (const Route& r : programs[i].routes) bank.insert(bank.end(), {r.source, r.amount, r.dest});
  }
  return bank;
}

// Reverb and delay off, master filters open, master compressor off.
inline std::array<uint8_t, kGlobalParams> open_globals() {
  std::array<uint8_t, kGlobalParams> g{};
  g[4] = 64;   // delay mix: off
  g[5] = 64;
  g[10] = 64;
  g[kMasterLowCut] = 0;
  g[kMasterHighCut] = 127;
  g[kMasterComp + 0] = 0;  // off
  g[kMasterComp + 8] = 64;
  return g;
}

struct EngineFixture {
  std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
  std::vector<uint8_t> bank;
  std::array<uint8_t, kGlobalParams> globals = open_globals();

  SynthEngine& e() { return *engine; }

  void init(const std::vector<ProgramSpec>& programs) {
    bank = make_bank(programs);
    synth_init(*engine, bank.data(), 44100, static_cast<uint32_t>(bank.size()));
    synth_set_globals(*engine, globals.data());
  }

  void midi(std::vector<uint8_t> bytes) {
    bytes.push_back(kMidiEnd);
    synth_process_midi(*engine, bytes.data());
  }

  std::vector<StereoSample> render(uint32_t count) {
    std::vector<StereoSample> out(count);
    synth_render(*engine, &out[0].left, count);
    return out;
  }

  int owned_by(int ch) const {
    int n = 0;
    for (int v = 0; v < kVoices; ++v) n += engine->voice_to_channel[v] == ch;
    return n;
  }
};

}  // namespace pel::test
