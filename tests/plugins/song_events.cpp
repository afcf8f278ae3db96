#include "plugins/song_events.h"

#include <gtest/gtest.h>

#include <memory>

#include "../tools/fixture/demo_song.h"
#include "engine/engine.h"
#include "player/offline_render.h"
#include "player/player.h"
#include "player/sequencer.h"
#include "player/song.h"
#include "host/song_writer.h"
#include "songc/compile.h"
#include "songc/patch.h"

namespace pel::test {

namespace {

int data_bytes(uint8_t status) {
  const uint8_t kind = status & 0xf0;
  return kind == 0xc0 || kind == 0xd0 ? 1 : 2;
}

void split(const uint8_t* bytes, uint64_t frame, std::vector<SongEvent>* out) {
  uint8_t status = 0;
  for (size_t i = 0; bytes[i] != kMidiEnd;) {
    if (bytes[i] & 0x80) status = bytes[i++];
    SongEvent ev{frame, 1, {status, 0, 0}};
    for (int k = 0; k < data_bytes(status); ++k) ev.bytes[ev.size++] = bytes[i++];
    out->push_back(ev);
  }
}

bool collect(void* context, const StereoSample* samples, uint32_t count) {
  auto* out = static_cast<std::vector<float>*>(context);
  const float* f = reinterpret_cast<const float*>(samples);
  out->insert(out->end(), f, f + 2 * static_cast<size_t>(count));
  return true;
}

}  // namespace

SongEvents song_events(const std::vector<uint8_t>& image) {
  SongEvents r{};
  SongLayout song{};
  if (song_parse(image.data(), song) == 0) return r;
  // The sequencer hands each tick to an engine; this one only listens.
  auto engine = std::make_unique<SynthEngine>();
  auto seq = std::make_unique<Sequencer>();
  seq_rewind(*seq, song, *engine);
  uint32_t remainder = 0;
  uint64_t frame = 0;
  // The pump's loop without the rendering: a tick's messages at its position,
  // then the interval to the next tick.
  for (;;) {
    const int more = seq_tick(*seq, song, *engine);
    split(seq->midi.bytes, frame, &r.events);
    r.length = frame;
    if (more == 0) break;
    frame += pump_interval(seq->next_event_tick - seq->current_tick, seq->tempo_factor, song.tick_divisor, remainder);
  }
  return r;
}

std::vector<float> song_render(const std::vector<uint8_t>& image, uint64_t tail_frames) {
  std::vector<float> out;
  RenderOptions options;
  options.tail_samples = tail_frames;
  std::string error;
  EXPECT_TRUE(offline_render(image.data(), image.size(), options, collect, &out, &error)) << error;
  return out;
}

std::vector<uint8_t> demo_song_image() {
  SongBuilder song = demo_song(false);
  // The demo's full-level sustains are stored as 128, which a patch text cannot
  // say (its values end at 127); the song and its patch text both take 127.
  for (ProgramDef& program : song.programs) {
    for (uint8_t& v : program.params) v = v > 127 ? 127 : v;
  }
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(song, &image, &error)) << error;
  return image;
}

std::string patch_text_of(const std::vector<uint8_t>& image, int transpose) {
  Patch patch;
  std::string error;
  EXPECT_TRUE(patch_from_image(image.data(), image.size(), &patch, &error)) << error;
  // Byte 4 of a program: oscillator 1's transposition in semitones, centre 64.
  for (PatchProgram& p : patch.programs) p.def.params[4] = static_cast<uint8_t>(p.def.params[4] + transpose);
  return patch_print(patch);
}

}  // namespace pel::test
