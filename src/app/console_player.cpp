/*
 * Draws the player's screen, starts playback through the PlayerOps callbacks and polls until a key
 * arrives. Control runs straight down console_player_run: banner and warning, open, play, then a
 * loop that reports each kind of trouble once, redraws time and spinner from one position reading
 * and sleeps briefly, and last stop, close and a closing message. Texts go to fixed rows, so the
 * order of cursor moves and prints matters. The formatting helpers keep no state; the flags and
 * the last time drawn live in the run function.
 */
#include "app/console_player.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "audio/convert.h"

namespace pel {

namespace {

constexpr int kStepMs = 250;  // song time per spinner step
constexpr int kRedrawMs = 10;
constexpr int kFinalWaitMs = 2000;

void print_banner(Console& console, const char* rule) {
  console.print_line(rule);
  console.print_line("Quenthorst Pelodrine v0.2");
  console.print_line("Synthesizer engine by the Pelodrine developers");
  console.print_line("");
  console.print_line("Song player library by the Pelodrine developers");
  console.print_line(rule);
}

// The name as the screen can show it: control bytes, which a terminal would
// obey, become '?', and a name wider than the rule keeps its end.
void printable_name(const char* name, char* text, size_t capacity) {
  constexpr size_t kWidth = kRuleLength - 6;  // after "Song: "
  size_t length = std::strlen(name);
  const char* from = name;
  std::string shown;
  if (length > kWidth) {
    // Three bytes of the width go to the dots: with kWidth 55, a 60-byte name starts at byte 8 and
    // keeps its last 52.
    from = name + (length - (kWidth - 3));
    shown = "...";
  }
  for (; *from != '\0'; ++from) {
    const unsigned char c = static_cast<unsigned char>(*from);
    // The unsigned copy matters where char is signed: a byte from 0x80 up would otherwise compare
    // below 0x20 and turn into '?'.
    shown += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  std::snprintf(text, capacity, "Song: %s", shown.c_str());
}

}  // namespace

void format_play_time(uint64_t ms, char* text, size_t capacity) {
  const uint64_t s = ms / 1000;
  if (s >= 3600) {
    std::snprintf(text, capacity, "%llu:%02u:%02u", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
  } else {
    std::snprintf(text, capacity, "%u:%02u", static_cast<unsigned>(s / 60), static_cast<unsigned>(s % 60));
  }
}

int spinner_index(int32_t position_ms) {
  // Exact integer rounding: floor quotient, then the remainder decides.
  const int64_t p = position_ms;
  int64_t q = p / kStepMs;
  int64_t rem = p % kStepMs;
  // Division truncates toward zero, so a negative remainder is shifted into 0..249: -100 gives q 0
  // and rem -100, then q -1 and rem 150.
  if (rem < 0) {
    rem += kStepMs;
    --q;
  }
  // Doubling the remainder avoids fractions. At 125 ms q is 0 and the tie stays at 0; at 375 ms q
  // is 1, odd, and the tie goes up to 2.
  const int64_t r = rem * 2 < kStepMs ? q : rem * 2 > kStepMs ? q + 1 : q + (q & 1);
  // A negative r has a negative % 4: -250 ms gives r -1, and adding 4 makes it index 3.
  return static_cast<int>(((r % 4) + 4) % 4);
}

int console_player_run(Console& console, const PlayerOps& player, const uint8_t* song,
                       const char* song_warning, const SongInfo* song_info) {
  char rule[kRuleLength + 1];
  for (int i = 0; i < kRuleLength; ++i) rule[i] = '-';
  rule[kRuleLength] = '\0';

  console.clear_screen();
  console.set_cursor(1, 1);
  print_banner(console, rule);
  if (song_warning != nullptr && song_warning[0] != '\0') {
    char line[320];
    std::snprintf(line, sizeof line, "pelodrine: warning: %s", song_warning);
    console.set_cursor(kSongWarningRow, 1);
    console.print_error(line);
    // The six banner lines ended on this row; without going back, the status lines would continue
    // from the warning's row.
    console.set_cursor(kStatusRow, 1);
  }

  // No window exists on this platform; the output needs none.
  void* const window = nullptr;
  if (player.open(song, window) == 0) {
    // Not pretending to play: say why there is no sound, and fail.
    char line[320];
    const char* why = player.error != nullptr ? player.error() : "";
    std::snprintf(line, sizeof line, "pelodrine: no sound output: %s",
                  why[0] != '\0' ? why : "the sound device could not be started");
    console.print_error(line);
    player.close();
    return 1;
  }
  player.play();

  console.print_line(rule);
  console.print_line("Playing song ...");
  console.print_line("Press a key to exit");

  // The song's name and time, then back where the lines below the status go.
  char length[32] = "";
  char time_line[80] = "";
  auto draw_time = [&](int32_t position_ms) {
    // A negative position must become 0 before the cast; as a huge unsigned value it would be
    // clamped to the full song length.
    const uint64_t elapsed = position_ms <= 0 ? 0 : static_cast<uint64_t>(position_ms);
    char at[32], line[80];
    format_play_time(elapsed < song_info->length_ms ? elapsed : song_info->length_ms, at, sizeof at);
    std::snprintf(line, sizeof line, "%s / %s", at, length);
    // The loop comes here about every 10 ms, but the text changes once a second at most, so equal
    // text is not sent again.
    if (std::strcmp(line, time_line) == 0) return;
    std::memcpy(time_line, line, sizeof line);
    console.set_cursor(kSongTimeRow, 1);
    console.print_line(time_line);
  };
  if (song_info != nullptr) {
    format_play_time(song_info->length_ms, length, sizeof length);
    char line[kRuleLength + 16];
    printable_name(song_info->name, line, sizeof line);
    console.set_cursor(kSongNameRow, 1);
    console.print_line(line);
    draw_time(0);
    // If a key is already waiting, the loop body never runs and "Music Stopped" is printed from
    // here, not below the time line.
    console.set_cursor(kSpinnerRow, 1);
  }

  char key[16];
  bool lost = false;
  bool invalid_said = false;
  bool clipping_said = false;
  // The key's text is not looked at: whatever is read ends playback, a close request included.
  while (!console.read_key(key, sizeof key)) {
    if (!invalid_said && player.first_invalid_sample != nullptr) {
      const uint64_t at = player.first_invalid_sample();
      if (at != kNoInvalidSample) {
        invalid_said = true;
        char line[200];
        std::snprintf(line, sizeof line,
                      "pelodrine: the song produced invalid samples (NaN or infinite) from sample %llu "
                      "(%.3f s) on; NaN plays as silence",
                      static_cast<unsigned long long>(at), static_cast<double>(at) / 44100.0);
        console.set_cursor(kInvalidSampleRow, 1);
        console.print_error(line);
      }
    }
    if (!clipping_said && player.clipping != nullptr) {
      uint64_t values = 0, at_ceiling = 0;
      player.clipping(&values, &at_ceiling);
      // The minimum count also keeps values above zero for the division in the message.
      if (values >= kClippingJudgedAfter && clipping_heard(at_ceiling, values)) {
        clipping_said = true;
        char line[200];
        std::snprintf(line, sizeof line,
                      "pelodrine: %.1f %% of the samples reach the 16-bit ceiling, where they are clipped; "
                      "a lower --gain keeps them clean",
                      100.0 * static_cast<double>(at_ceiling) / static_cast<double>(values));
        console.set_cursor(kClippingRow, 1);
        console.print_error(line);
      }
    }
    if (!lost && player.lost != nullptr && player.lost()) {
      // The spinner stands still from here on, as the position does; the key
      // still ends the player the usual way.
      lost = true;
      char line[320];
      const char* why = player.error != nullptr ? player.error() : "";
      std::snprintf(line, sizeof line, "pelodrine: sound output stopped: %s",
                    why[0] != '\0' ? why : "the sound device went away");
      console.set_cursor(kLossRow, 1);
      console.print_error(line);
    }
    const int32_t position = player.position_ms();
    // Drawn before the spinner, so that the spinner stays the last line drawn.
    if (song_info != nullptr) draw_time(position);
    console.set_cursor(kSpinnerRow, 1);
    console.print_line(kSpinner[spinner_index(position)]);
    // Below 100 ms this is a plain wait, so a key is noticed by the read_key at the top of the
    // next pass.
    console_sleep(console, kRedrawMs);
  }

  player.stop();
  player.close();
  console.print_line("Music Stopped");
  // The key that ended the loop does not shorten this wait; a further press ends it at the next 50
  // ms step.
  console_sleep(console, kFinalWaitMs);
  return lost ? 1 : 0;
}

}  // namespace pel
