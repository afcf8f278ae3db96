// Players are independent instances: two of them rendering different songs in
// one process, interleaved in any block sizes or on two threads at once, each
// give exactly what they give alone.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo_song.h"
#include "host/song_writer.h"
#include "player/player.h"

namespace pel {
namespace {

constexpr uint32_t kSamples = 6 * 44100;  // past the demo song's first noisy drums

struct Song {
  std::vector<uint8_t> image;
  bool seeded;
  uint32_t seed;
};

Song make_song(bool noise, uint32_t seed) {
  Song s{{}, noise, seed};
  std::string error;
  EXPECT_TRUE(song_write(demo_song(noise), &s.image, &error)) << error;
  return s;
}

std::unique_ptr<Player> start(const Song& song) {
  auto p = std::make_unique<Player>();
  if (song.seeded) player_seed_noise(*p, song.seed);
  EXPECT_EQ(player_load(*p, song.image.data()), 1);
  player_play(*p);
  return p;
}

// Pumps from where out has got to, up to count samples more.
void pump(Player& p, std::vector<StereoSample>& out, uint32_t count) {
  const size_t at = out.size();
  out.resize(at + count);
  render_pump(&p, out.data() + at, count);
}

std::vector<StereoSample> solo(const Song& song) {
  const auto p = start(song);
  std::vector<StereoSample> out;
  while (out.size() < kSamples) pump(*p, out, std::min<uint32_t>(920, kSamples - static_cast<uint32_t>(out.size())));
  return out;
}

void expect_same(const std::vector<StereoSample>& got, const std::vector<StereoSample>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].left, want[i].left) << what << " sample " << i;
    ASSERT_EQ(got[i].right, want[i].right) << what << " sample " << i;
  }
}

class Instances : public ::testing::Test {
 protected:
  // Two different songs: the demo with seeded noise drums, and without noise.
  const Song a_ = make_song(true, 11);
  const Song b_ = make_song(false, 0);
};

TEST_F(Instances, TwoPlayersInterleavedInOddBlocksRenderAsAlone) {
  const std::vector<StereoSample> want_a = solo(a_);
  const std::vector<StereoSample> want_b = solo(b_);
  bool differ = false;
  for (size_t i = 0; i < kSamples && !differ; ++i) differ = want_a[i].left != want_b[i].left;
  ASSERT_TRUE(differ) << "the two songs must sound different";

  const auto a = start(a_);
  const auto b = start(b_);
  std::vector<StereoSample> got_a, got_b;
  // Block sizes that share no frame boundary, and an empty request.
  static constexpr uint32_t kBlocksA[] = {1, 127, 333, 0, 1021, 7};
  static constexpr uint32_t kBlocksB[] = {129, 5, 2047, 61, 0, 919};
  for (size_t k = 0; got_a.size() < kSamples || got_b.size() < kSamples; ++k) {
    const uint32_t left_a = kSamples - static_cast<uint32_t>(got_a.size());
    const uint32_t left_b = kSamples - static_cast<uint32_t>(got_b.size());
    pump(*a, got_a, std::min(kBlocksA[k % 6], left_a));
    pump(*b, got_b, std::min(kBlocksB[k % 6], left_b));
    // A restart of one mid-way must not touch the other.
    if (k == 40) {
      player_play(*b);
      got_b.clear();
    }
  }
  expect_same(got_a, want_a, "song a");
  expect_same(got_b, want_b, "song b");
}

TEST_F(Instances, TwoPlayersOnTwoThreadsRenderAsAlone) {
  const std::vector<StereoSample> want_a = solo(a_);
  const std::vector<StereoSample> want_b = solo(b_);
  std::vector<StereoSample> got_a, got_b;
  std::thread first([&] { got_a = solo(a_); });
  std::thread second([&] { got_b = solo(b_); });
  first.join();
  second.join();
  expect_same(got_a, want_a, "song a");
  expect_same(got_b, want_b, "song b");
}

}  // namespace
}  // namespace pel
