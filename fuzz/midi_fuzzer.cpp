// The engine's MIDI input on any byte stream: the input is cut at every end byte
// into the buffers the sequencer would hand over one by one (running status
// carries from one to the next), and a frame is rendered after each, so that
// whatever the messages did to the voice tables is used at once. After every
// buffer the voice tables must be whole: each voice free or owned by a channel,
// and no channel holding more voices than its Program allows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/common.h"
#include "dsp/fastmath.h"
#include "engine/engine.h"
#include "host/song_writer.h"

namespace {

constexpr int kMaxBuffers = 64;
constexpr uint32_t kFrame = 128;

std::vector<uint8_t> bank;
std::vector<uint8_t> stream;
pel::SynthEngine* engine = nullptr;
float frame[2 * kFrame];

// Programs of polyphony 0, 1, 2 and 32 (programs 4 and up are missing, so those
// channels play nothing), with routes from every source kind.
std::vector<uint8_t> make_bank() {
  std::vector<pel::ProgramDef> programs;
  const uint8_t polyphony[] = {1, 2, 0, 32};
  for (uint8_t p : polyphony) {
    pel::ProgramDef def;
    def.params.fill(64);
    def.params[2] = 1;    // a saw
    def.params[34] = 100;  // sustain
    def.params[36] = 20;   // a short release
    def.params[84] = p;
    def.routes = {{0, 127, 37}, {1, 100, 59}, {8, 96, 21}, {10, 80, 0}, {12, 70, 24}};
    programs.push_back(def);
  }
  return pel::song_bank_bytes(programs);
}

void check_voice_tables(const pel::SynthEngine& e) {
  int owned[pel::kChannels] = {};
  for (int v = 0; v < pel::kVoices; ++v) {
    const int ch = e.voice_to_channel[v];
    if (ch < -1 || ch >= pel::kChannels) __builtin_trap();
    if (ch >= 0) ++owned[ch];
  }
  for (int ch = 0; ch < pel::kChannels; ++ch) {
    const uint8_t* program = pel::channel_program(e, ch);
    const int allowed = program != nullptr ? program[pel::kPolyphonyIndex] : 0;
    if (owned[ch] > allowed) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bank = make_bank();
  engine = new pel::SynthEngine();
  pel::synth_seed_noise(*engine, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pel::SynthEngine& e = *engine;
  pel::synth_init(e, bank.data(), 44100, static_cast<uint32_t>(bank.size()));
  const uint8_t globals[pel::kGlobalParams] = {};
  pel::synth_set_globals(e, globals);
  const char* texts[256] = {"!hEH_LOW_"};
  pel::speech_set_texts(e, texts);

  // An exact copy that ends in the marker, so that a read past it is a finding.
  stream.assign(data, data + size);
  stream.push_back(pel::kMidiEnd);
  size_t from = 0;
  for (int buffers = 0; from < stream.size() && buffers < kMaxBuffers; ++buffers) {
    pel::synth_process_midi(e, stream.data() + from);
    check_voice_tables(e);
    pel::synth_render(e, frame, kFrame);
    while (stream[from] != pel::kMidiEnd) ++from;
    ++from;
  }
  return 0;
}
