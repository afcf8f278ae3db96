// The song's length from the image must be exactly where the render pump reaches
// the last event tick, whatever the tempo map, the first tick and the divisor.
#include "player/song_length.h"

#include <vector>

#include <gtest/gtest.h>

#include "player/offline_render.h"
#include "player/test_songs.h"

namespace pel {
namespace {

bool count_samples(void* context, const StereoSample*, uint32_t count) {
  *static_cast<uint64_t*>(context) += count;
  return true;
}

// Samples the pump delivers from the first event tick to the last.
uint64_t pumped_length(const std::vector<uint8_t>& image) {
  RenderOptions options;
  options.tail_samples = 0;
  uint64_t samples = 0;
  std::string error;
  EXPECT_TRUE(offline_render(image.data(), image.size(), options, count_samples, &samples, &error)) << error;
  return samples;
}

uint64_t computed_length(const std::vector<uint8_t>& image) {
  SongLayout song{};
  EXPECT_EQ(song_parse(image.data(), song), 1);
  return song_length_samples(song);
}

SongBuilder with_program() {
  SongBuilder b;
  b.globals = open_globals();
  song_add_program(b, audible_program());
  return b;
}

// Ticks 0, 1 and 75 at 127.99990546875 samples per tick.
SongBuilder worked_example() {
  SongBuilder b = with_program();
  song_tempo(b, 0, 371519);
  song_note(b, 0, 1, 60, 100);
  song_note(b, 0, 75, 60, 0);
  return b;
}

// The first event late, tempo events before it, two at one tick, one after the
// last note, an odd divisor, and streams of several kinds ending at other ticks.
SongBuilder tangled_tempo_map() {
  SongBuilder b = with_program();
  b.time_division = 7;
  song_tempo(b, 200, 333333);
  song_tempo(b, 300, 123457);
  song_tempo(b, 300, 765431);
  song_tempo(b, 420, 500001);
  song_tempo(b, 900, 250000);
  song_note_span(b, 0, 250, 30, 60, 90);
  song_note_span(b, 2, 301, 399, 64, 80);
  song_controller(b, 2, 733, 7, 50);
  song_program(b, 2, 812, 0);
  return b;
}

// Deltas in the high plane at the largest exact tempo and the smallest divisor:
// 429496.69 samples per tick, so every division leaves a remainder.
SongBuilder slow_and_sparse() {
  SongBuilder b = with_program();
  b.time_division = 1;
  song_tempo(b, 0, 9739154);
  song_note(b, 0, 0, 60, 0);
  song_note(b, 0, 3, 60, 0);
  song_pitch_bend(b, 0, 0, 0, 64);
  return b;
}

SongBuilder long_deltas() {
  SongBuilder b = with_program();
  b.time_division = 20000;
  song_tempo(b, 0, 100000);
  song_tempo(b, 70000, 200000);
  song_note(b, 0, 5, 60, 0);
  song_note(b, 0, 140001, 60, 0);
  return b;
}

TEST(SongLength, IsWhereThePumpReachesTheLastEventTick) {
  struct Case {
    const char* name;
    SongBuilder song;
  };
  const Case cases[] = {
      {"worked example", worked_example()},
      {"tangled tempo map", tangled_tempo_map()},
      {"slow and sparse", slow_and_sparse()},
      {"long deltas", long_deltas()},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> image = write_song(c.song);
    const uint64_t computed = computed_length(image);
    EXPECT_GT(computed, 0u) << c.name;
    EXPECT_EQ(computed, pumped_length(image)) << c.name;
  }
  EXPECT_EQ(computed_length(write_song(worked_example())), 9599u);
  EXPECT_EQ(computed_length(write_song(SongBuilder{})), 0u);
}

// Songs far beyond any render are measured without being played: two deltas of
// 2^24 - 1 ticks at the slowest exact tempo are 85 days. A tempo whose factor
// does not fit 32 bits wraps, as the sequencer keeps it.
TEST(SongLength, MeasuresSongsFarBeyondAnyRender) {
  struct Case {
    uint32_t us_per_quarter;
    uint64_t factor;
  };
  const Case cases[] = {{9739154, 9739154ull * 441}, {9739155, 9739155ull * 441 - (1ull << 32)}};
  for (const Case& c : cases) {
    SongBuilder b = with_program();
    b.time_division = 1;
    song_tempo(b, 0, c.us_per_quarter);
    song_note(b, 0, 0, 60, 0);
    song_note(b, 0, kMaxDelta, 60, 0);
    song_note(b, 0, 2 * kMaxDelta, 60, 0);
    EXPECT_EQ(computed_length(write_song(b)), 2ull * kMaxDelta * c.factor / 10000) << c.us_per_quarter;
  }
}

}  // namespace
}  // namespace pel
