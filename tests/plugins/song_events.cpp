#include "plugins/song_events.h"

#include <gtest/gtest.h>

#include "../tools/fixture/demo_song.h"
#include "player/offline_render.h"
#include "player/player.h"
#include "player/sequencer.h"
#include "player/song.h"
#include "player/song_writer.h"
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
  g_song = SongLayout{};
  if (song_parse(image.data(), g_song) == 0) return r;
  seq_rewind();
  g_player.song_active.store(1);
  uint32_t remainder = 0;
  uint64_t frame = 0;
  // The pump's loop without the rendering: a tick's messages at its position,
  // then the interval to the next tick.
  while (g_player.song_active.load() != 0) {
    seq_tick();
    split(g_sequencer.midi.bytes, frame, &r.events);
    r.length = frame;
    if (g_player.song_active.load() == 0) break;
    const Sequencer& s = g_sequencer;
    frame += pump_interval(s.next_event_tick - s.current_tick, s.tempo_factor, g_song.tick_divisor, remainder);
  }
  g_player.song_active.store(0);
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
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(demo_song(false), &image, &error)) << error;
  return image;
}

std::string patch_text_of(const std::vector<uint8_t>& image) {
  Patch patch;
  std::string error;
  EXPECT_TRUE(patch_from_image(image.data(), image.size(), &patch, &error)) << error;
  return patch_print(patch);
}

}  // namespace pel::test
