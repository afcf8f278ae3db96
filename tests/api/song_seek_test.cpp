// Seeking a song and knowing when its ring-out has fallen silent.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "player/offline_render.h"
#include "player/ring_out.h"

namespace pel::api_test {
namespace {


struct Note {
  uint32_t tick, length;
  uint8_t key;
};

// A song on the fixture's patch, channel 1 playing its lead. At the builder's
// 128 ticks a quarter and 120 bpm a tick is 172.265625 samples: every multiple
// of 128 ticks falls on a whole sample (22,050 of them).
SongPtr song_of(const std::vector<Note>& notes, std::vector<uint8_t>* keep_image = nullptr) {
  Patch patch;
  SongBuilder b = patch_song(&patch);
  b.texts.clear();  // no speech: channel 1's notes alone
  std::string error;
  song_program(b, 0, 0, 0);
  for (const Note& n : notes) {
    // A length of 0: a note-on without its note-off.
    if (n.length == 0) song_note(b, 0, n.tick, n.key, 100);
    if (n.length != 0) song_note_span(b, 0, n.tick, n.length, n.key, 100);
  }
  std::vector<uint8_t> image;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  pel_song* s = nullptr;
  EXPECT_EQ(pel_song_open(image.data(), image.size(), &s), PEL_OK) << pel_last_error();
  if (keep_image != nullptr) *keep_image = image;
  return SongPtr(s);
}

constexpr uint64_t kQuarter = 22050;  // samples of 128 ticks

// From the seek frame on, the song plays what a song that starts there plays:
// the note held across it struck at that frame, the notes that ended before it
// gone, and every later event at its own frame. Bit for bit.
TEST(SongSeek, HeldNotesSoundFromTheSeekFrame) {
  // Held from 0 to 512 ticks across the seek at 256; two short notes end first.
  SongPtr song = song_of({{0, 512, 60}, {0, 64, 64}, {128, 64, 67}, {384, 64, 72}});
  // The same from 256 ticks on: the held note struck at 0, the later note 256
  // ticks earlier.
  SongPtr from_there = song_of({{0, 256, 60}, {128, 64, 72}});
  const size_t frames = 3 * kQuarter;
  const std::vector<float> expected = render(from_there.get(), frames);
  ASSERT_GT(energy(expected), 1.0);
  for (int pass = 0; pass < 2; ++pass) {
    // After some playing, and again: a seek does not depend on what came before.
    render(song.get(), 1234 + pass * 50000);
    ASSERT_EQ(pel_song_seek(song.get(), 2 * kQuarter), PEL_OK);
    EXPECT_EQ(pel_song_position(song.get()), 2 * kQuarter);
    EXPECT_EQ(pel_song_ended(song.get()), 0);
    const std::vector<float> out = render(song.get(), frames);
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << "pass " << pass;
    EXPECT_EQ(pel_song_ended(song.get()), 1);
  }
  // Seeking to 0 is a rewind.
  SongPtr fresh = song_of({{0, 512, 60}, {0, 64, 64}, {128, 64, 67}, {384, 64, 72}});
  ASSERT_EQ(pel_song_seek(song.get(), 0), PEL_OK);
  EXPECT_EQ(render(song.get(), 30000), render(fresh.get(), 30000));
  EXPECT_EQ(pel_song_seek(nullptr, 5), PEL_ERROR_ARGUMENT);
}

// Past the last event the song has ended, nothing of it sounds and its
// ring-out is over after one quiet second.
TEST(SongSeek, PastTheEndIsSilent) {
  SongPtr song = song_of({{0, 128, 60}, {128, 128, 64}});
  const uint64_t length = pel_song_length(song.get());
  ASSERT_EQ(pel_song_seek(song.get(), length + 500), PEL_OK);
  EXPECT_EQ(pel_song_ended(song.get()), 1);
  EXPECT_EQ(pel_song_finished(song.get()), 0);
  const std::vector<float> out = render(song.get(), kQuietSamples);
  EXPECT_EQ(energy(out), 0.0);
  EXPECT_EQ(pel_song_finished(song.get()), 1);
}

// pel_song_finished turns on at the sample where the output has stayed quiet
// for a second after the last event (the renderer's --tail auto), in whatever
// blocks, float or 16-bit; a rewind clears it. A note that never ends is cut a
// minute after the last event.
TEST(SongFinished, WhereTheRingOutFallsSilent) {
  std::vector<uint8_t> image;
  SongPtr song = song_of({{0, 256, 60}, {128, 256, 67}}, &image);
  const uint64_t length = pel_song_length(song.get());
  // The reference: the whole render, and the first sample after the last event
  // that ends a run of kQuietSamples quiet ones.
  RenderOptions options;
  options.tail_samples = 10 * 44100;
  std::vector<float> all;
  std::string error;
  ASSERT_TRUE(offline_render(
      image.data(), image.size(), options,
      [](void* c, const StereoSample* s, uint32_t n) {
        static_cast<std::vector<float>*>(c)->insert(static_cast<std::vector<float>*>(c)->end(), &s[0].left,
                                                    &s[0].left + 2 * n);
        return true;
      },
      &all, &error))
      << error;
  uint64_t quiet_end = 0;
  uint32_t run = 0;
  for (uint64_t i = length; 2 * i < all.size(); ++i) {
    run = std::fabs(all[2 * i]) < kQuietLevel && std::fabs(all[2 * i + 1]) < kQuietLevel ? run + 1 : 0;
    if (run == kQuietSamples) {
      quiet_end = i + 1;
      break;
    }
  }
  ASSERT_GT(quiet_end, length + kQuietSamples);
  for (const uint32_t block : {1000u, 4096u, 37u}) {
    for (const bool s16 : {false, true}) {
      ASSERT_EQ(pel_song_rewind(song.get()), PEL_OK);
      EXPECT_EQ(pel_song_finished(song.get()), 0);
      std::vector<float> f(2 * block);
      std::vector<int16_t> i(2 * block);
      uint64_t at = 0;
      while (pel_song_finished(song.get()) == 0 && at < quiet_end + 2 * block) {
        ASSERT_EQ(s16 ? pel_song_render_s16(song.get(), i.data(), block)
                      : pel_song_render_float(song.get(), f.data(), block),
                  PEL_OK);
        at += block;
      }
      EXPECT_GE(at, quiet_end) << block;
      EXPECT_LT(at - block, quiet_end) << block;
    }
  }

  // The last event strikes a note that is never let go.
  SongPtr endless = song_of({{0, 128, 60}, {128, 0, 64}});
  const uint64_t endless_length = pel_song_length(endless.get());
  std::vector<float> block(2 * 44100);
  uint64_t at = 0;
  while (pel_song_finished(endless.get()) == 0 && at < 70 * 44100) {
    ASSERT_EQ(pel_song_render_float(endless.get(), block.data(), 44100), PEL_OK);
    at += 44100;
  }
  EXPECT_GE(at, endless_length + kMaxRingOutSamples);
  EXPECT_LT(at, endless_length + kMaxRingOutSamples + 44100);
}

}  // namespace
}  // namespace pel::api_test
