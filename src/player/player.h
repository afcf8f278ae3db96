// Playback control and the render pump, the audio output's fill callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/common.h"

namespace pel {

inline constexpr uint32_t kNever = 0xffffffffu;
inline constexpr int32_t kOutputBytesPerSecond = 176400;  // 16-bit stereo at 44.1 kHz

struct Player {
  // Written by the main thread (and song_active cleared by the sequencer at the
  // end of the song), read by the pump: single 32-bit stores and loads.
  std::atomic<uint32_t> song_active;
  std::atomic<uint32_t> paused;
  uint32_t samples_to_next_event;  // kNever after the song's end
  uint32_t remainder_acc;  // in 1/tick_divisor samples, below tick_divisor
  uint32_t samples_rendered;  // since open, silence included; wraps
  uint32_t start_byte_offset;  // samples_rendered x 4 at the last play; wraps
  uint32_t song_loaded;  // the layout holds a parsed song
  uint32_t output_started;  // audio_start was called
};

// The program's one player.
extern Player g_player;

// Parses the image, rewinds and starts the audio output playing silence.
// Returns the audio output's result, or 0 without starting it when the image
// does not parse. The image must outlive the player's use of it.
int player_open(const uint8_t* image, void* window);
// Plays from the start of the song on a freshly initialised engine.
void player_play();
void player_stop();
void player_close();
// Milliseconds of the song heard so far; negative before its first sample.
int32_t player_position_ms();
// The position arithmetic: the byte distance from start to position as a signed
// 32-bit number, in milliseconds, truncated toward zero.
int32_t player_distance_ms(int32_t position, uint32_t start);

// Fills count samples: silence while paused, otherwise engine output with every
// song event at its sample position. Returns 0.
int render_pump(void* context, StereoSample* buffer, uint32_t count);

// The pump's conversion of a tick interval at a tempo factor into samples. The
// remainder of the division is carried in remainder_acc (below divisor), so the
// sample position of every event is exactly the sum of the intervals before it,
// divided once: no drift however long the song.
uint32_t pump_interval(uint32_t ticks, uint32_t tempo_factor, uint32_t divisor,
                       uint32_t& remainder_acc);

}  // namespace pel
