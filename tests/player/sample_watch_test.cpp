// The pump notes the song position of the first sample that is NaN or infinite,
// however the requests are split, and a fresh play counts from its own start.
#include "player/sample_watch.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "player/player.h"
#include "player/test_songs.h"

namespace pel {
namespace {

// A pan byte of 160 makes the voice's left gain sqrt(1 - 160/128): NaN from
// the first frame the note sounds in.
std::vector<uint8_t> song_with_pan(uint8_t pan) {
  SongBuilder b;
  b.globals = open_globals();
  ProgramDef p = audible_program();
  p.params[0] = pan;
  song_add_program(b, p);
  song_tempo(b, 0, 500000);
  song_note(b, 0, 0, 60, 0);  // the song starts here, in silence
  song_note_span(b, 0, 100, 50, 60, 100);
  return write_song(b);
}

// Pumps the player in requests of block samples; returns them all.
std::vector<StereoSample> pump(Player& p, uint32_t total, uint32_t block) {
  std::vector<StereoSample> out(total);
  for (uint32_t done = 0; done < total; done += block) {
    render_pump(&p, out.data() + done, std::min(block, total - done));
  }
  return out;
}

uint64_t first_non_finite(const std::vector<StereoSample>& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!std::isfinite(s[i].left) || !std::isfinite(s[i].right)) return i;
  }
  return kNoInvalidSample;
}

TEST(SampleWatch, FindsTheFirstInvalidSampleOfTheSong) {
  auto player = std::make_unique<Player>();
  Player& p = *player;
  const std::vector<uint8_t> bad = song_with_pan(160);
  ASSERT_EQ(player_load(p, bad.data()), 1);
  // Silence while loaded is not the song's and is not counted.
  pump(p, 5000, 1000);
  uint64_t expected = kNoInvalidSample;
  for (const uint32_t block : {920u, 1u, 4099u}) {
    player_play(p);
    // The rewind is taken by the pump; its first call of nothing starts the song afresh.
    StereoSample none[1];
    render_pump(&p, none, 0);
    EXPECT_EQ(watch_first_invalid(p.watch), kNoInvalidSample) << "play starts afresh";
    const std::vector<StereoSample> out = pump(p, 60000, block);
    if (expected == kNoInvalidSample) expected = first_non_finite(out);
    EXPECT_EQ(first_non_finite(out), expected) << block;
    EXPECT_EQ(watch_first_invalid(p.watch), expected) << block;
  }
  // The note starts at tick 100, 100 x 22050 / 128 samples into the song.
  EXPECT_GE(expected, 17226u);
  EXPECT_LT(expected, 17226u + 128u);

  // The same song with an ordinary pan.
  const std::vector<uint8_t> good = song_with_pan(127);
  ASSERT_EQ(player_load(p, good.data()), 1);
  player_play(p);
  const std::vector<StereoSample> out = pump(p, 60000, 920);
  EXPECT_EQ(first_non_finite(out), kNoInvalidSample);
  EXPECT_EQ(watch_first_invalid(p.watch), kNoInvalidSample);
}

}  // namespace
}  // namespace pel
