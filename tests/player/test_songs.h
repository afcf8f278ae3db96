// Small songs for the player tests, built with the song writer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_output.h"
#include "audio/player_output.h"
#include "host/song_writer.h"
#include "player/player.h"

namespace pel {

// A test with a player of its own (on the heap: it is large) that opens on the
// null device (the test pumps it) and is stopped and closed again after the test.
class NullDevicePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { audio_set_device(audio_null_device()); }
  void TearDown() override {
    player_stop(player);
    player_close(player);
    audio_set_device(nullptr);
  }
  std::unique_ptr<Player> owned_player = std::make_unique<Player>();
  Player& player = *owned_player;
};

inline std::vector<uint8_t> write_song(const SongBuilder& b) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  return image;
}

// A Program that sounds: a saw at full amplitude envelope, volume from controller 7.
inline ProgramDef audible_program(uint8_t polyphony = 255) {
  ProgramDef p;
  auto& v = p.params;
  v[0] = 64;       // pan centre
  v[1] = 64;       // no transposition
  v[2] = 1;        // oscillator 1: triangle / saw
  v[4] = 64;
  v[5] = 64;
  v[7] = 100;
  v[34] = 100;     // sustain
  v[35] = 64;
  v[36] = 60;      // release
  v[37] = 100;     // envelope 1 gain
  v[59] = 100;     // volume
  v[84] = polyphony;
  return p;
}

// Global parameters that let the mix through: no effects, master high cut off,
// master compressor off.
inline std::vector<uint8_t> open_globals() {
  std::vector<uint8_t> g(22, 0);
  g[4] = 64;    // delay mix: off
  g[5] = 64;
  g[12] = 127;  // master high cut bypassed
  return g;
}

}  // namespace pel
