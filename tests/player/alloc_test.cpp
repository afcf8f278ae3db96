// Nothing under the render calls allocates: the render pump over a whole song, and
// the engine's MIDI input and rendering under a dense load. The global allocation
// functions of this test program count while a window is open; gtest allocates,
// so only the render calls run inside it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_output.h"
#include "demo_song.h"
#include "engine/dense_fixture.h"
#include "host/song_writer.h"
#include "player/offline_render.h"
#include "player/player.h"
#include "support/alloc_counter.h"

namespace pel {
namespace {

// The window sees what happens in it: without this the other checks would pass
// even with the counting functions gone.
TEST(RenderAllocation, TheWindowCountsAllocations) {
  long count = 0;
  {
    AllocationWindow window;
    auto* p = new std::vector<int>(100);
    delete p;
    count = window.count();
  }
  EXPECT_EQ(count, 4);  // the vector, its storage, and their two frees
}

TEST(RenderAllocation, PumpPlaysAWholeSongWithoutAllocating) {
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(song_write(demo_song(true), &image, &error)) << error;
  const auto owned = std::make_unique<Player>();
  Player& player = *owned;
  ASSERT_NE(player_load(player, image.data()), 0);
  std::vector<StereoSample> block(kRenderBlock);
  long count = 0;
  uint64_t samples = 0;
  {
    AllocationWindow window;
    // The rewind that play asks for, every event of the song, the end of the
    // song and three seconds of ring-out.
    player_play(player);
    uint64_t tail = 0;
    while (tail < 3 * 44100) {
      render_pump(&player, block.data(), kRenderBlock);
      samples += kRenderBlock;
      if (player.song_active.load() == 0) tail += kRenderBlock;
    }
    count = window.count();
  }
  EXPECT_GT(samples, 20u * 44100u);
  EXPECT_EQ(count, 0);
}

TEST(RenderAllocation, EngineTakesMidiAndRendersWithoutAllocating) {
  dense::Engine d(true);
  std::vector<StereoSample> block(920);
  // Voice stealing, releases, controllers, a program change, a text and rate for
  // the speech voice, all notes and all sound off, and a reset of the engine.
  const std::vector<std::vector<uint8_t>> messages = {
      {0x90, 70, 100, 0x91, 71, 100, 0x92, 72, 100, 0xfd},
      {0x80, 40, 0, 0xb1, 1, 90, 0xb1, 7, 60, 0xc2, 5, 0xfd},
      {0xbf, 4, 0, 0xbf, 4, 70, 0xbf, 5, 20, 0x9f, 60, 90, 0xfd},
      {0xe0, 0, 80, 0xb3, 123, 0, 0xb4, 120, 0, 0xfd},
      {0xff, 0xfd},
  };
  long count = 0;
  {
    AllocationWindow window;
    for (const auto& m : messages) {
      synth_process_midi(*d.engine, m.data());
      for (int k = 0; k < 10; ++k) synth_render(*d.engine, &block[0].left, 920);
    }
    count = window.count();
  }
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace pel
