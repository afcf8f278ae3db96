/*
 * Draws the banner, starts the song through the PlayerOps table and then loops: one key check,
 * fault reports if due, one spinner redraw, a short sleep. Everything runs on the calling thread,
 * and the spinner's shape is computed afresh from the play position, so it follows the song and
 * not the loop's speed. Once open succeeds the order is play, stop, close; a failed open is also
 * followed by close.
 */
#include "app/console_player.h"

#include <cstdio>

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

}  // namespace

int spinner_index(int32_t position_ms) {
  // Exact integer rounding: floor quotient, then the remainder decides.
  const int64_t p = position_ms;
  int64_t q = p / kStepMs;
  int64_t rem = p % kStepMs;
  // Division truncates toward zero, so a negative position needs moving to the floor: -100 gives q
  // 0 and rem -100, which become -1 and 150, and then round to 0.
  if (rem < 0) {
    rem += kStepMs;
    --q;
  }
  // Ties go to the even step: 125 ms stays at 0, while 375 ms goes from 1 to 2.
  const int64_t r = rem * 2 < kStepMs ? q : rem * 2 > kStepMs ? q + 1 : q + (q & 1);
  return static_cast<int>(((r % 4) + 4) % 4);
}

int console_player_run(Console& console, const PlayerOps& player, const uint8_t* song,
                       const char* song_warning) {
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
    // Back to the row below the six banner lines, so the status lines fill rows 7 to 9 and leave
    // row 10 to the spinner.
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

  char key[16];
  bool lost = false;
  bool invalid_said = false;
  // The key's text is not looked at, so a close request ends the loop like an ordinary key.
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
    // The latch keeps the message to one printing and makes the exit code 1 later.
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
    // Needed on each pass, since print_line leaves the cursor a row lower; that row, 11, is where
    // "Music Stopped" lands after the loop.
    console.set_cursor(kSpinnerRow, 1);
    console.print_line(kSpinner[spinner_index(player.position_ms())]);
    console_sleep(console, kRedrawMs);
  }

  player.stop();
  player.close();
  console.print_line("Music Stopped");
  // Long enough for console_sleep to watch for keys, so another press cuts it short.
  console_sleep(console, kFinalWaitMs);
  return lost ? 1 : 0;
}

}  // namespace pel
