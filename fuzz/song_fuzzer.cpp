// Song images from outside: the check must refuse anything the loader, the
// sequencer or the engine would read past, and whatever it accepts must load
// and play. An accepted image is loaded into a player and pumped for a short
// while in blocks the size the audio output asks for.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dsp/common.h"
#include "player/player.h"
#include "player/song.h"

namespace {

constexpr uint32_t kBlock = 920;   // about one refill
constexpr int kBlocks = 3;

pel::StereoSample block[kBlock];
pel::Player* player = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  player = new pel::Player();
  // Noise generators seed from the cycle counter; a finding must replay the same way.
  pel::player_seed_noise(*player, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  if (!pel::song_check(data, size, &error)) {
    // A refusal always says what is wrong.
    if (error.empty()) __builtin_trap();
    return 0;
  }
  pel::Player& p = *player;
  if (pel::player_load(p, data) == 0) __builtin_trap();
  pel::player_play(p);
  for (int i = 0; i < kBlocks; ++i) pel::render_pump(&p, block, kBlock);
  // The song starts again from its first event on a fresh engine.
  pel::player_play(p);
  pel::render_pump(&p, block, kBlock);
  pel::player_stop(p);
  return 0;
}
