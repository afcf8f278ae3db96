// Playback control and the render pump, the audio output's fill callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/common.h"
#include "engine/engine.h"
#include "player/sample_watch.h"
#include "player/sequencer.h"
#include "player/song.h"

namespace pel {

inline constexpr uint32_t kNever = 0xffffffffu;
inline constexpr int32_t kOutputBytesPerSecond = 176400;  // 16-bit stereo at 44.1 kHz

// What the control thread asks of the pump; taken at the start of its next call.
enum PlayerRequest : uint32_t {
  kRequestNone = 0,
  kRequestPlay = 1,  // rewind, then play from the song's start
  kRequestStop = 2,
};

// One song player: its layout, its sequencer and the engine they drive. The
// control operations (load, play, stop, position) run on one thread and the
// pump on another; they meet only in the atomics. Value-initialised it is an
// empty player whose pump writes silence. Large (the engine's delay memory):
// keep it static or on the heap.
struct Player {
  // Written by the pump only, read by anyone.
  std::atomic<uint32_t> song_active;
  std::atomic<uint32_t> paused;
  // Posted by play and stop. The rewind runs on the pump's thread at its next
  // call, so a refill never waits for the control thread and the control thread
  // never holds the output's lock while the engine is initialised.
  std::atomic<uint32_t> request;
  uint32_t samples_to_next_event;  // kNever after the song's end
  uint32_t remainder_acc;  // in 1/tick_divisor samples, below tick_divisor
  // Since load, silence included; wraps. Written by the pump, read at play.
  std::atomic<uint32_t> samples_rendered;
  // samples_rendered x 4 when the song's first sample was delivered; wraps.
  // Play sets it ahead to the sample the pump will deliver next, the pump to the
  // exact one as it rewinds.
  std::atomic<uint32_t> start_byte_offset;
  uint32_t song_loaded;  // the layout holds a parsed song
  uint32_t output_started;  // player_open started the audio output for this player
  // The first NaN or infinite sample since the song's start, for the main thread.
  SampleWatch watch;
  SongLayout song;
  Sequencer seq;
  SynthEngine engine;
};

// From now on every engine initialisation of this player draws its noise seeds
// from a fixed sequence starting at seed, so that a render that uses noise can
// be repeated exactly. Call it before player_load.
void player_seed_noise(Player& p, uint32_t seed);
// Parses the image and rewinds, without an output: the caller pumps. Returns 1,
// or 0 when the image does not parse (the player then stays empty). The image
// must outlive the player's use of it. Not while a pump call of this player may
// run.
int player_load(Player& p, const uint8_t* image);
// Plays from the start of the song on a freshly initialised engine, from the
// pump's next call on.
void player_play(Player& p);
// Silence from the pump's next call on; the engine keeps its state.
void player_stop(Player& p);
// The position arithmetic: the byte distance from start to position as a signed
// 32-bit number, in milliseconds, truncated toward zero.
int32_t player_distance_ms(int32_t position, uint32_t start);
// The song sample the pump delivers next: samples since the song's first one.
inline uint32_t player_song_sample(const Player& p) {
  return p.samples_rendered.load(std::memory_order_relaxed) -
         p.start_byte_offset.load(std::memory_order_relaxed) / 4u;
}

// The fill callback; context is the Player. Fills count samples: silence while
// paused, otherwise engine output with every song event at its sample position.
// Returns 0.
int render_pump(void* context, StereoSample* buffer, uint32_t count);

// The pump's conversion of a tick interval at a tempo factor into samples. The
// remainder of the division is carried in remainder_acc (below divisor), so the
// sample position of every event is exactly the sum of the intervals before it,
// divided once: no drift however long the song.
uint32_t pump_interval(uint32_t ticks, uint32_t tempo_factor, uint32_t divisor,
                       uint32_t& remainder_acc);

}  // namespace pel
