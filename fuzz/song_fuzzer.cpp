// Song images from outside: the check must refuse anything the loader, the
// sequencer or the engine would read past, and whatever it accepts must load
// and play. An accepted image is opened through the player and pumped, in blocks
// the size the audio output asks for, up to a quarter second past its last event
// (the length worked out from the image) and at most two seconds. What must hold
// for any image is checked on the way:
// - the pump delivers exactly what is asked and the song ends exactly at the
//   sample its computed length names;
// - the 16-bit conversion turns NaN into silence, never into full scale, and
//   converts eight at a time as one at a time;
// - the first invalid sample noted is the first NaN or infinity delivered;
// - playing again from the start gives the same first block.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "audio/audio_output.h"
#include "dsp/common.h"
#include "player/player.h"
#include "player/sample_watch.h"
#include "player/song.h"
#include "player/song_length.h"

namespace {

constexpr uint32_t kBlock = 920;  // about one refill
constexpr uint64_t kMaxSamples = 2 * 44100;
constexpr uint64_t kRingOut = 44100 / 4;
constexpr uint32_t kSeed = 1;

pel::StereoSample block[kBlock];
pel::StereoSample first_block[kBlock];
int16_t converted[2 * kBlock];
pel::Player* player = nullptr;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool invalid(float x) { return !std::isfinite(x); }

// The conversion of one block, against the rules for any value.
void check_conversion(uint32_t n) {
  const float* values = &block[0].left;
  pel::audio_convert_block(values, converted, 2 * n, 32768.0f);
  for (uint32_t i = 0; i < 2 * n; ++i) {
    check(converted[i] == pel::audio_convert(values[i], 32768.0f));
    if (std::isnan(values[i])) check(converted[i] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  player = new pel::Player();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  if (!pel::song_check(data, size, &error)) {
    // A refusal always says what is wrong.
    check(!error.empty());
    return 0;
  }
  uint64_t length = 0;
  {
    pel::SongLayout probe{};
    check(pel::song_parse(data, probe) == 1);
    length = pel::song_length_samples(probe);
  }
  const uint64_t total = length < kMaxSamples - kRingOut ? length + kRingOut : kMaxSamples;

  // Noise generators seed from the cycle counter; a finding must replay the
  // same way, and each play must start from the same seeds. Every engine
  // initialisation draws the next seeds of the sequence, and loading
  // initialises the engine as playing does, so a replay seeds and loads again,
  // as the renderer and the library do.
  pel::Player& p = *player;
  pel::player_seed_noise(p, kSeed);
  check(pel::player_load(p, data) != 0);
  pel::player_play(p);
  uint64_t done = 0;
  uint64_t first_invalid = pel::kNoInvalidSample;
  bool ended = false;
  while (done < total) {
    const uint32_t n = total - done < kBlock ? static_cast<uint32_t>(total - done) : kBlock;
    const uint32_t before = p.samples_rendered.load();
    pel::render_pump(&p, block, n);
    check(p.samples_rendered.load() == before + n);
    if (!ended && p.song_active.load() == 0) {
      // The rest of this block after the last event tick was counted down from kNever.
      ended = true;
      check(done + n - (pel::kNever - p.samples_to_next_event) == length);
    }
    for (uint32_t i = 0; i < n && first_invalid == pel::kNoInvalidSample; ++i) {
      if (invalid(block[i].left) || invalid(block[i].right)) first_invalid = done + i;
    }
    check(pel::watch_first_invalid(p.watch) == first_invalid);
    check_conversion(n);
    if (done == 0) std::memcpy(first_block, block, sizeof(pel::StereoSample) * n);
    done += n;
  }
  if (!ended) check(length >= total);

  // The song starts again from its first event on a fresh engine: nothing of
  // the first play may leak into the second.
  const uint32_t n = total < kBlock ? static_cast<uint32_t>(total) : kBlock;
  pel::player_seed_noise(p, kSeed);
  check(pel::player_load(p, data) != 0);
  pel::player_play(p);
  pel::render_pump(&p, block, n);
  check(std::memcmp(block, first_block, sizeof(pel::StereoSample) * n) == 0);
  pel::player_stop(p);
  return 0;
}
