// The song player: one song image, its own player and engine, rendered on demand.
#pragma once

#include <cstdint>
#include <string>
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
  uint32_t silent;         // the ring-out fell silent, rather than being cut off
  uint64_t ring_out_end;   // the frame after the last one needed, once finished
  uint64_t ring_out_from;  // the quiet second is counted from here, or from the last event
  // The song frame the player's sample watch counts from: a seek renders
  // nothing on its way, so the watch starts there.
  uint64_t watch_base;
};

namespace pel {

// Opens a checked image, taking it over.
pel_result open_image(std::vector<uint8_t>&& image, pel_song** out);
// The patch text a song for bank compiles from, and whether there is one (the
// factory bank and no bank have none).
pel_result bank_compile_text(const pel_bank* bank, std::string* text, bool* own);
// Forgets where the ring-out ended, to follow it anew.
void clear_ring_out(pel_song& s);

}  // namespace pel
