// The pump notes the song position of the first sample that is NaN or infinite,
// however the requests are split, and a fresh play counts from its own start.
#include "player/sample_watch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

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

using SampleWatchTest = NullDevicePlayerTest;

// Pumps the opened player in requests of block samples; returns them all.
std::vector<StereoSample> pump(uint32_t total, uint32_t block) {
  std::vector<StereoSample> out(total);
  for (uint32_t done = 0; done < total; done += block) {
    render_pump(nullptr, out.data() + done, std::min(block, total - done));
  }
  return out;
}

uint64_t first_non_finite(const std::vector<StereoSample>& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!std::isfinite(s[i].left) || !std::isfinite(s[i].right)) return i;
  }
  return kNoInvalidSample;
}

TEST_F(SampleWatchTest, FindsTheFirstInvalidSampleOfTheSong) {
  const std::vector<uint8_t> bad = song_with_pan(160);
  ASSERT_EQ(player_open(bad.data(), nullptr), ~0);
  // Silence while opened is not the song's and is not counted.
  pump(5000, 1000);
  uint64_t expected = kNoInvalidSample;
  for (const uint32_t block : {920u, 1u, 4099u}) {
    player_play();
    EXPECT_EQ(first_invalid_sample(), kNoInvalidSample) << "play starts afresh";
    const std::vector<StereoSample> out = pump(60000, block);
    if (expected == kNoInvalidSample) expected = first_non_finite(out);
    EXPECT_EQ(first_non_finite(out), expected) << block;
    EXPECT_EQ(first_invalid_sample(), expected) << block;
  }
  // The note starts at tick 100, 100 x 22050 / 128 samples into the song.
  EXPECT_GE(expected, 17226u);
  EXPECT_LT(expected, 17226u + 128u);
  player_close();

  // The same song with an ordinary pan.
  const std::vector<uint8_t> good = song_with_pan(127);
  ASSERT_EQ(player_open(good.data(), nullptr), ~0);
  player_play();
  const std::vector<StereoSample> out = pump(60000, 920);
  EXPECT_EQ(first_non_finite(out), kNoInvalidSample);
  EXPECT_EQ(first_invalid_sample(), kNoInvalidSample);
}

}  // namespace
}  // namespace pel
