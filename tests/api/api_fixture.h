// A patch, a song made of it and RAII holders for the interface's handles,
// shared by the interface's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/song_writer.h"
#include "pelodrine/pelodrine.h"
#include "player/player.h"
#include "player/sequencer.h"
#include "songc/patch.h"

namespace pel::api_test {

// Two programs without noise (their samples do not depend on the seed), with the
// channel effects, the reverb and the delay all sounding; channel 16 speaks.
inline constexpr const char* kPatch = R"(# a patch for the interface's tests
[globals]
reverb_time = 40
delay_mix = 100
master_comp_mode = peak
master_comp_ratio = 40
[program lead]
osc1_wave = pulse
osc2_wave = sine
osc2_transpose = 76
filter1_type = lowpass
filter1_cutoff = 90
filter1_resonance = 60
env1_release = 60
reverb_send = 50
delay_send = 40
chorus_depth = 20
velocity -> filter1_cutoff 90
[program pad]
osc1_wave = triangle
env1_attack = 40
comp_mode = rms
comp_ratio = 64
lfo1_rate = 90
lfo1 -> pan 100
[channels]
1 = lead
2 = pad
16 = lead
[speech]
text = "hEHlOW "
text = "wERld "
)";

struct BankDeleter {
  void operator()(pel_bank* b) const { pel_bank_free(b); }
};
struct SynthDeleter {
  void operator()(pel_synth* s) const { pel_synth_free(s); }
};
struct SongDeleter {
  void operator()(pel_song* s) const { pel_song_close(s); }
};
using BankPtr = std::unique_ptr<pel_bank, BankDeleter>;
using SynthPtr = std::unique_ptr<pel_synth, SynthDeleter>;
using SongPtr = std::unique_ptr<pel_song, SongDeleter>;

inline SongPtr open_song(const std::vector<uint8_t>& image) {
  pel_song* s = nullptr;
  EXPECT_EQ(pel_song_open(image.data(), image.size(), &s), PEL_OK) << pel_last_error();
  return SongPtr(s);
}

inline BankPtr patch_bank(const std::string& text = kPatch) {
  pel_bank* b = nullptr;
  EXPECT_EQ(pel_bank_from_patch_text(text.data(), text.size(), "test.txt", &b), PEL_OK) << pel_last_error();
  return BankPtr(b);
}

// The renders the tests compare, sample for sample, and their energy.
inline bool same_bits(const float* a, const float* b, size_t values) {
  return std::memcmp(a, b, values * sizeof(float)) == 0;
}
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && same_bits(a.data(), b.data(), a.size());
}
inline double energy(const float* x, size_t values) {
  double e = 0;
  for (size_t i = 0; i < values; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}
inline double energy(const std::vector<float>& x) { return energy(x.data(), x.size()); }

// frames stereo frames of a song or an instrument.
inline std::vector<float> render(pel_song* s, size_t frames) {
  std::vector<float> out(2 * frames);
  EXPECT_EQ(pel_song_render_float(s, out.data(), frames), PEL_OK);
  return out;
}
inline std::vector<float> render(pel_synth* s, size_t frames) {
  std::vector<float> out(2 * frames);
  EXPECT_EQ(pel_synth_render_float(s, out.data(), frames), PEL_OK);
  return out;
}

// One track at 96 ticks a quarter: a note on channel 1, a controller on
// channel 3 (which has no notes: a warning) and, when given, a program change
// on channel 1 first.
inline std::vector<uint8_t> tiny_midi(int program = -1) {
  std::vector<uint8_t> track;
  if (program >= 0) track = {0x00, 0xc0, static_cast<uint8_t>(program)};
  for (const uint8_t b : {0x00, 0x90, 60, 100, 0x00, 0xb2, 7, 90, 0x60, 0x80, 60, 0, 0x00, 0xff, 0x2f, 0x00}) {
    track.push_back(b);
  }
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                               static_cast<uint8_t>(track.size())};
  for (const uint8_t b : track) file.push_back(b);
  return file;
}

// A text call asked for its size, then filled.
template <typename Call>
inline std::string text_of(Call call) {
  size_t needed = 0;
  EXPECT_EQ(call(nullptr, 0, &needed), PEL_OK) << pel_last_error();
  std::string text(needed, '?');
  EXPECT_EQ(call(text.data(), text.size(), nullptr), PEL_OK) << pel_last_error();
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  return text;
}

// The factory General MIDI bank.
inline BankPtr general_midi_bank() {
  pel_bank* b = nullptr;
  EXPECT_EQ(pel_bank_factory(&b), PEL_OK) << pel_last_error();
  return BankPtr(b);
}

inline SynthPtr make_synth(const pel_bank* bank, uint32_t rate = 44100) {
  pel_synth* s = nullptr;
  EXPECT_EQ(pel_synth_create(rate, bank, &s), PEL_OK) << pel_last_error();
  return SynthPtr(s);
}

// A song's events, each with the bytes the sequencer sends for it.
struct TimedMidi {
  uint32_t tick;
  std::vector<uint8_t> bytes;
};

// Notes and controllers at ticks that do not fall on frame boundaries, on the
// channels the patch assigns, and speech on channel 16.
inline std::vector<TimedMidi> song_events() {
  return {
      {0, {0x90, 60, 100}},        {0, {0x91, 48, 70}},          {7, {0x9f, 57, 90}},
      {33, {0x90, 64, 80}},        {51, {0xb1, 1, 90}},          {90, {0x90, 60, 0}},
      {101, {0xbf, 4, 1}},         {130, {0x90, 67, 127}},       {131, {0x91, 48, 0}},
      {190, {0x90, 64, 0}},        {230, {0x9f, 57, 0}},         {260, {0x90, 67, 0}},
  };
}

// A song of the patch's programs, globals and texts, without events yet.
inline SongBuilder patch_song(Patch* patch) {
  std::string error;
  EXPECT_TRUE(patch_parse(kPatch, "test.txt", patch, &error)) << error;
  SongBuilder b;
  b.globals = patch->globals;
  for (const PatchProgram& p : patch->programs) b.programs.push_back(p.def);
  b.texts = patch->texts;
  return b;
}

// The song of the patch and song_events, as the compiler would make it: each
// assigned channel's program change at tick 0 first.
inline std::vector<uint8_t> song_image() {
  Patch patch;
  std::string error;
  SongBuilder b = patch_song(&patch);
  for (int ch = 0; ch < 16; ++ch) {
    if (patch.channel_program[ch] >= 0) song_program(b, ch, 0, static_cast<uint8_t>(patch.channel_program[ch]));
  }
  for (const TimedMidi& e : song_events()) {
    const int ch = e.bytes[0] & 0x0f;
    if ((e.bytes[0] & 0xf0) == 0x90) song_note(b, ch, e.tick, e.bytes[1], e.bytes[2]);
    if ((e.bytes[0] & 0xf0) == 0xb0) song_controller(b, ch, e.tick, e.bytes[1], e.bytes[2]);
  }
  std::vector<uint8_t> image;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  return image;
}

// The sample at which the song's pump hands the engine tick's events, at the
// default tempo and the builder's time division.
inline uint64_t tick_sample(uint32_t tick) {
  const uint32_t divisor = SongBuilder{}.time_division * 10000;
  uint32_t acc = 0;
  return pump_interval(tick, kDefaultTempoFactor, divisor, acc);
}

// Renders frames on the instrument in blocks of block frames, sending every
// event at its song sample as an offset into the block that contains it.
inline std::vector<float> play_events(pel_synth* s, const std::vector<TimedMidi>& events, uint64_t frames,
                                      uint32_t block) {
  std::vector<float> out(2 * frames);
  size_t next = 0;
  for (uint64_t at = 0; at < frames; at += block) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, frames - at));
    while (next < events.size() && tick_sample(events[next].tick) < at + n) {
      const uint64_t when = tick_sample(events[next].tick);
      EXPECT_EQ(pel_synth_midi(s, static_cast<uint32_t>(when - at), events[next].bytes.data(),
                               events[next].bytes.size()),
                PEL_OK)
          << pel_last_error();
      ++next;
    }
    EXPECT_EQ(pel_synth_render_float(s, out.data() + 2 * at, n), PEL_OK);
  }
  return out;
}

}  // namespace pel::api_test
