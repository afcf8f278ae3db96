// The song face: a song image played as the offline renderer plays it, in any
// blocks, with rewinds, positions, its end and its errors.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/convert.h"
#include "demo_song.h"
#include "host/song_writer.h"
#include "pelodrine/pelodrine.h"
#include "player/offline_render.h"

namespace pel {
namespace {

constexpr uint32_t kSeed = 0x5eed0001u;
constexpr uint64_t kTail = 5000;

std::vector<uint8_t> demo_image() {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(demo_song(false), &image, &error)) << error;
  return image;
}

bool collect(void* context, const StereoSample* samples, uint32_t count) {
  auto* out = static_cast<std::vector<float>*>(context);
  out->insert(out->end(), &samples[0].left, &samples[0].left + 2 * count);
  return true;
}

struct SongCloser {
  void operator()(pel_song* s) const { pel_song_close(s); }
};
using SongPtr = std::unique_ptr<pel_song, SongCloser>;

SongPtr open_song(const std::vector<uint8_t>& image) {
  pel_song* s = nullptr;
  EXPECT_EQ(pel_song_open(image.data(), image.size(), &s), PEL_OK) << pel_last_error();
  return SongPtr(s);
}

// Renders frames in blocks that grow and shrink, so that block ends fall
// everywhere against events and engine frames.
std::vector<float> render_blocks(pel_song* s, uint64_t frames) {
  std::vector<float> out(2 * frames);
  uint64_t at = 0;
  for (uint32_t k = 0; at < frames; ++k) {
    const uint64_t n = std::min<uint64_t>(frames - at, 1 + (k * 7919u) % 3000u);
    EXPECT_EQ(pel_song_render_float(s, out.data() + 2 * at, n), PEL_OK);
    at += n;
    EXPECT_EQ(pel_song_position(s), at);
  }
  return out;
}

// With a seed, the song renders the offline renderer's samples with that seed
// (noise included), ends where it ends, and a rewind plays the same again.
TEST(Song, PlaysAsTheOfflineRendererAndRewinds) {
  const std::vector<uint8_t> image = demo_image();
  RenderOptions options;
  options.tail_samples = kTail;
  options.seeded = true;
  options.seed = kSeed;
  std::vector<float> reference;
  std::string error;
  ASSERT_TRUE(offline_render(image.data(), image.size(), options, collect, &reference, &error)) << error;
  const uint64_t frames = reference.size() / 2;

  SongPtr s = open_song(image);
  EXPECT_EQ(pel_song_length(s.get()), frames - kTail);
  ASSERT_EQ(pel_song_set_noise_seed(s.get(), kSeed), PEL_OK);
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<float> out = render_blocks(s.get(), frames);
    EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0) << "pass " << pass;
    EXPECT_EQ(pel_song_ended(s.get()), 1);
    ASSERT_EQ(pel_song_rewind(s.get()), PEL_OK);
    EXPECT_EQ(pel_song_position(s.get()), 0u);
    EXPECT_EQ(pel_song_ended(s.get()), 0);
  }
  // 16-bit output is the player's conversion of the same samples.
  std::vector<int16_t> s16(2 * frames), expected(2 * frames);
  ASSERT_EQ(pel_song_render_s16(s.get(), s16.data(), frames), PEL_OK);
  audio_convert_block(reference.data(), expected.data(), 2 * frames, 32768.0f);
  EXPECT_EQ(s16, expected);
}

// The song has ended once its last event has gone out to the engine, that is
// once the song stands at its last event's frame, not before.
TEST(Song, EndsWithItsLastEvent) {
  const std::vector<uint8_t> image = demo_image();
  SongPtr s = open_song(image);
  const uint64_t length = pel_song_length(s.get());
  ASSERT_GT(length, 44100u);
  std::vector<float> out(2 * length);
  ASSERT_EQ(pel_song_render_float(s.get(), out.data(), length - 1), PEL_OK);
  EXPECT_EQ(pel_song_ended(s.get()), 0);
  ASSERT_EQ(pel_song_render_float(s.get(), out.data(), 1), PEL_OK);
  EXPECT_EQ(pel_song_ended(s.get()), 1);
  // It rings out, then stays silent.
  ASSERT_EQ(pel_song_render_float(s.get(), out.data(), 1000), PEL_OK);
  float ring = 0;
  for (size_t i = 0; i < 2000; ++i) ring = std::max(ring, std::abs(out[i]));
  EXPECT_GT(ring, 0.0f);
  EXPECT_EQ(pel_song_render_float(s.get(), nullptr, 0), PEL_OK);
}

TEST(Song, RefusesWhatThePlayerRefuses) {
  std::vector<uint8_t> image = demo_image();
  std::string reason;
  const size_t cut = image.size() - 7;
  ASSERT_FALSE(song_check(image.data(), cut, &reason));
  pel_song* s = reinterpret_cast<pel_song*>(1);
  EXPECT_EQ(pel_song_open(image.data(), cut, &s), PEL_ERROR_SONG);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(pel_last_error(), reason);
  EXPECT_EQ(pel_song_open(nullptr, 5, &s), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_open(image.data(), image.size(), nullptr), PEL_ERROR_ARGUMENT);
  float f[2];
  int16_t i16[2];
  EXPECT_EQ(pel_song_render_float(nullptr, f, 1), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_render_s16(nullptr, i16, 1), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_rewind(nullptr), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_set_noise_seed(nullptr, 1), PEL_ERROR_ARGUMENT);
  EXPECT_NE(std::string(pel_last_error()).find("song"), std::string::npos);
  SongPtr open = open_song(image);
  EXPECT_EQ(pel_song_render_float(open.get(), nullptr, 3), PEL_ERROR_ARGUMENT);
  // The image is copied: the caller's bytes may change at once.
  std::memset(image.data(), 0xee, image.size());
  std::vector<float> out(2 * 1000);
  EXPECT_EQ(pel_song_render_float(open.get(), out.data(), 1000), PEL_OK);
  pel_song_close(nullptr);
}

}  // namespace
}  // namespace pel
