// The console player: banner, playback of the built-in song with a spinner that
// follows the play position, and stop on a key.
#pragma once

#include <cstdint>

#include "app/console.h"
#include "player/sample_watch.h"

namespace pel {

// The player operations the console player calls; main fills in the real ones.
struct PlayerOps {
  int (*open)(const uint8_t* image, void* window);
  void (*play)();
  int32_t (*position_ms)();
  void (*stop)();
  void (*close)();
  // Why open failed, or why a running output stopped.
  const char* (*error)();
  // True once the sound device has gone away while playing; may be null.
  bool (*lost)() = nullptr;
  // The song position of the first sample that was NaN or infinite, or
  // kNoInvalidSample; may be null.
  uint64_t (*first_invalid_sample)() = nullptr;
};

inline constexpr int kSpinnerRow = 10;
inline constexpr int kStatusRow = 7;
// Below "Music Stopped", so that neither covers the other.
inline constexpr int kLossRow = 12;
inline constexpr int kSongWarningRow = 13;
inline constexpr int kInvalidSampleRow = 14;
inline constexpr int kRuleLength = 61;
inline constexpr const char* kSpinner[4] = {"|", "/", "-", "\\"};

// The spinner entry for a play position: position / 250 ms rounded to nearest,
// halves to even, taken modulo 4 as the non-negative residue.
int spinner_index(int32_t position_ms);

// Runs the player from banner to exit and returns the exit code: 0 after a normal
// stop, 1 when the sound output could not be started or went away while playing
// (said at once on the error stream; the player still waits for a key).
// A song_warning is said on the error stream after the banner; invalid samples
// are said once, when the first one has been rendered.
int console_player_run(Console& console, const PlayerOps& player, const uint8_t* song,
                       const char* song_warning = nullptr);

}  // namespace pel
