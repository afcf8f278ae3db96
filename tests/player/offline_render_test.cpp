/*
 * Renders songs built in memory through offline_render and checks what reaches its sink: the
 * number of samples, their exact values, and the error when a render is refused. Each song goes
 * from a SongBuilder to an image, and render passes that image on with collect as the sink, which
 * appends every block to one vector. Outputs made with different block sizes can therefore be
 * compared sample by sample, with no tolerance.
 */
#include "player/offline_render.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "player/player.h"
#include "player/test_songs.h"

namespace pel {
namespace {

// The context must point to a vector of StereoSample; returning true lets the render go on, while
// false makes it fail.
bool collect(void* context, const StereoSample* samples, uint32_t count) {
  auto& out = *static_cast<std::vector<StereoSample>*>(context);
  out.insert(out.end(), samples, samples + count);
  return true;
}

// Notes on two channels around two tempo changes; the last event is at tick 300.
SongBuilder busy_song() {
  SongBuilder b;
  b.time_division = 96;
  b.globals = open_globals();
  b.globals[3] = 40;  // some reverb, so the tail carries state across blocks
  b.globals[0] = 60;
  b.globals[1] = 80;
  ProgramDef p = audible_program(4);
  p.params[60] = 64;  // reverb send
  song_add_program(b, p);
  song_tempo(b, 0, 450000);
  song_tempo(b, 100, 300001);
  song_tempo(b, 200, 700000);
  // Channel 1's notes last 40 ticks but start every 25, so they overlap; the last pass, t = 275,
  // starts one at tick 278 that ends at 318.
  for (uint32_t t = 0; t < 300; t += 25) {
    song_note_span(b, 0, t, 20, static_cast<uint8_t>(60 + t % 12), 100);
    song_note_span(b, 1, t + 3, 40, static_cast<uint8_t>(48 + t % 7), 90);
  }
  song_controller(b, 1, 150, 7, 60);
  return b;
}

std::vector<StereoSample> render(const std::vector<uint8_t>& image, uint32_t block, uint64_t tail) {
  RenderOptions options;
  options.block = block;
  options.tail_samples = tail;
  std::vector<StereoSample> out;
  std::string error;
  EXPECT_TRUE(offline_render(image.data(), image.size(), options, collect, &out, &error)) << error;
  return out;
}

TEST(OfflineRender, BlockSizeChangesNoSample) {
  const std::vector<uint8_t> image = write_song(busy_song());
  const std::vector<StereoSample> reference = render(image, kRenderBlock, 5000);
  // More than the tail alone, so the comparison covers the song itself.
  ASSERT_GT(reference.size(), 5000u);
  for (const uint32_t block : {1u, 7u, 64u, 1000u, 16384u}) {
    const std::vector<StereoSample> other = render(image, block, 5000);
    ASSERT_EQ(other.size(), reference.size()) << block;
    for (size_t i = 0; i < reference.size(); ++i) {
      ASSERT_EQ(other[i].left, reference[i].left) << "block " << block << " sample " << i;
      ASSERT_EQ(other[i].right, reference[i].right) << "block " << block << " sample " << i;
    }
  }
}

TEST(OfflineRender, LastsFromSampleZeroToTheLastEventThenTheTail) {
  // Events at ticks 0, 1 and 75 at 127.99990546875 samples per tick: the last
  // one is at sample 9599.
  SongBuilder b;
  b.globals = open_globals();
  song_add_program(b, audible_program());
  song_tempo(b, 0, 371519);
  song_note(b, 0, 1, 60, 100);
  song_note(b, 0, 75, 60, 0);
  const std::vector<uint8_t> image = write_song(b);
  // 75 x 127.99990546875 is 9599.99 samples, truncated to 9599; the tail is added to that.
  EXPECT_EQ(render(image, kRenderBlock, 1000).size(), 9599u + 1000u);
  // Here the song fills one block exactly and no tail follows.
  EXPECT_EQ(render(image, 9599, 0).size(), 9599u);
  // A song without events has no length, which leaves only the tail.
  EXPECT_EQ(render(write_song(SongBuilder{}), kRenderBlock, 300).size(), 300u);
}

TEST(OfflineRender, RefusesAnInvalidImageAndAStoppingSink) {
  std::vector<uint8_t> image = write_song(busy_song());
  image.resize(image.size() - 1);
  std::vector<StereoSample> out;
  std::string error;
  EXPECT_FALSE(offline_render(image.data(), image.size(), RenderOptions{}, collect, &out, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("runs past the end of the image"));
  // The image is refused before the sink gets a single sample.
  EXPECT_TRUE(out.empty());

  image = write_song(busy_song());
  auto refuse = [](void*, const StereoSample*, uint32_t) { return false; };
  EXPECT_FALSE(offline_render(image.data(), image.size(), RenderOptions{}, refuse, nullptr, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("writing"));
  // The player is closed and can play again.
  EXPECT_EQ(render(image, kRenderBlock, 0).size(), render(image, 333, 0).size());
}

}  // namespace
}  // namespace pel
