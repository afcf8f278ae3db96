// The song player: one song image, its own player and engine, rendered on demand.
#pragma once

#include <cstdint>
#include <vector>

#include "pelodrine/pelodrine.h"
#include "player/player.h"
#include "player/ring_out.h"

struct pel_song {
  pel::Player player;  // first: the largest and most aligned member
  std::vector<uint8_t> image;  // the player's layout points into it
  uint64_t position;  // frames since the song's sample 0
  uint64_t length;    // the frame of the last event
  uint32_t seeded;
  uint32_t seed;
  // The ring-out after the last event, followed as the renderer's --tail auto
  // follows it; finished once it has fallen silent.
  pel::QuietWatch quiet;
  uint32_t finished;
};
