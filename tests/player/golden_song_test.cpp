// The demo song, played through the player and its render pump and taken in
// float, must stay bit for bit what the first, straightforward implementation
// produced. The noisy variant runs with fixed noise seeds.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_song.h"
#include "dsp/fastmath.h"
#include "host/song_writer.h"
#include "player/offline_render.h"
#include "support/fnv1a.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

Fnv1a render(bool noise, uint32_t block) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(demo_song(noise), &image, &error)) << error;
  RenderOptions options;
  options.block = block;
  options.seeded = true;
  options.seed = 20261222u;
  Fnv1a f;
  EXPECT_TRUE(offline_render(image.data(), image.size(), options, Fnv1a::sink, &f, &error)) << error;
  return f;
}

// Taken from the unoptimised implementation.
constexpr uint64_t kQuietHash = 0xcf7d6d57c39e4788ull;
constexpr uint64_t kNoisyHash = 0x0eaf71fac557a239ull;

// Both variants of the lane kernels, where the processor has the wide one.
TEST(GoldenSong, DemoSongRendersAsBefore) {
  for_each_lane_variant([&] {
    const Fnv1a quiet = render(false, kRenderBlock);
    EXPECT_EQ(quiet.h, kQuietHash) << std::hex << "0x" << quiet.h << std::dec << " " << quiet.samples;
    const Fnv1a noisy = render(true, kRenderBlock);
    EXPECT_EQ(noisy.h, kNoisyHash) << std::hex << "0x" << noisy.h << std::dec << " " << noisy.samples;
    // The pump's block size does not change a sample.
    EXPECT_EQ(render(true, 333).h, noisy.h);
  });
}

}  // namespace
}  // namespace pel
