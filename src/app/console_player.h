// The console player: banner, playback of the built-in song with a spinner that
// follows the play position, and stop on a key.
#pragma once

#include <cstddef>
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
  // The 16-bit values played so far and how many were clipped; may be null.
  void (*clipping)(uint64_t* values, uint64_t* at_ceiling) = nullptr;
};

inline constexpr int kSpinnerRow = 10;
inline constexpr int kStatusRow = 7;
// Below "Music Stopped", so that neither covers the other.
inline constexpr int kLossRow = 12;
inline constexpr int kSongWarningRow = 13;
inline constexpr int kInvalidSampleRow = 14;
// A song file named on the command line: its name and play time, below the rest.
inline constexpr int kSongNameRow = 15;
inline constexpr int kSongTimeRow = 16;
inline constexpr int kClippingRow = 17;
// Played values the clipping share is judged over first: a second of stereo.
inline constexpr uint64_t kClippingJudgedAfter = 2 * 44100;
inline constexpr int kRuleLength = 61;
inline constexpr const char* kSpinner[4] = {"|", "/", "-", "\\"};

// The song a file holds, for the screen.
struct SongInfo {
  const char* name;     // as given on the command line
  uint64_t length_ms;   // from its first event to its last
};

// "m:ss" of a time (h:mm:ss from an hour), rounded down to the second.
void format_play_time(uint64_t ms, char* text, size_t capacity);

// The spinner entry for a play position: position / 250 ms rounded to nearest,
// halves to even, taken modulo 4 as the non-negative residue.
int spinner_index(int32_t position_ms);

// Runs the player from banner to exit and returns the exit code: 0 after a normal
// stop, 1 when the sound output could not be started or went away while playing
// (said at once on the error stream; the player still waits for a key).
// A song_warning is said on the error stream after the banner; invalid samples
// are said once, when the first one has been rendered. With a song_info the
// song's name and its elapsed time out of its length are shown on rows
// kSongNameRow and kSongTimeRow; the time stops at the length while the last
// notes ring out.
int console_player_run(Console& console, const PlayerOps& player, const uint8_t* song,
                       const char* song_warning = nullptr, const SongInfo* song_info = nullptr);

}  // namespace pel
