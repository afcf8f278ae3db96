#include "app/console_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/console.h"

namespace pel {
namespace {

// A console on a simulated clock: pauses advance the clock, keys are pressed at
// scripted times, and the screen is a grid of characters.
class ScriptedConsole final : public Console {
 public:
  static constexpr int kRows = 24;
  static constexpr int kColumns = 80;

  // The grid keeps only what was drawn last; this log also keeps text since drawn over, with its
  // time and row.
  struct Line {
    int64_t at;
    int row;
    std::string text;
  };

  ScriptedConsole() { blank(); }

  void clear_screen() override {
    blank();
    ++clears;
  }
  void set_cursor(int r, int c) override {
    row = r;
    column = c;
  }
  // Overwrites only the cells the text covers, so the tail of a longer old line would stay
  // visible. Cursor positions count from 1 and the grid from 0. Text past column 80 is cut, and a
  // row outside the grid is logged but not drawn.
  void print_line(const char* text) override {
    lines.push_back({now, row, text});
    if (row >= 1 && row <= kRows) {
      for (int i = 0; text[i] != '\0' && column + i <= kColumns; ++i) {
        screen[row - 1][column - 1 + i] = text[i];
      }
    }
    ++row;
    column = 1;
  }
  // Hands out one key a call once the clock has reached its time. Only the next unread key is
  // looked at, so key_times must ascend.
  bool read_key(char* text, int capacity) override {
    if (keys_read >= key_times.size() || key_times[keys_read] > now) return false;
    ++keys_read;
    std::snprintf(text, static_cast<size_t>(capacity), "k");
    return true;
  }
  // Counts presses up to now whether read or not, so a caller can notice a new press and still
  // leave it unread.
  uint32_t key_presses() override {
    uint32_t n = 0;
    for (int64_t t : key_times) n += t <= now ? 1 : 0;
    return n;
  }
  void pause(int ms) override {
    pauses.push_back(ms);
    now += ms;
  }
  void print_error(const char* text) override { errors.push_back(text); }

  std::string row_text(int r) const {
    std::string s(screen[r - 1], kColumns);
    // On a blank row the search gives npos, and npos + 1 wraps to 0, which yields an empty string.
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  int64_t printed_at(const std::string& text) const {
    for (const Line& l : lines) {
      if (l.text == text) return l.at;
    }
    return -1;
  }

  int64_t now = 0;
  std::vector<int64_t> key_times;  // ascending
  size_t keys_read = 0;
  std::vector<int> pauses;
  std::vector<Line> lines;
  std::vector<std::string> errors;
  int clears = 0;
  int row = 1;
  int column = 1;

 private:
  void blank() {
    // The rows hold no terminating zero, which is why row_text passes the length.
    for (auto& r : screen) std::memset(r, ' ', kColumns);
  }
  char screen[kRows][kColumns];
};

// A player whose position follows the console's clock, heard one buffer late.
struct FakePlayer {
  ScriptedConsole* console;
  std::string calls;
  int open_result;
  const uint8_t* image;
  void* window;
  int64_t played_at;
  int position_asks;
};
// Global because the player operations are plain functions and carry no context of their own.
FakePlayer fake;

int fake_open(const uint8_t* image, void* window) {
  fake.calls += "open ";
  fake.image = image;
  fake.window = window;
  return fake.open_result;
}
void fake_play() {
  fake.calls += "play ";
  fake.played_at = fake.console->now;
}
int32_t fake_position_ms() {
  ++fake.position_asks;
  // Negative for the first 372 ms after play: at 100 ms the position is -272, at 1000 ms it is
  // 628.
  return static_cast<int32_t>(fake.console->now - fake.played_at - 372);
}
void fake_stop() { fake.calls += "stop "; }
void fake_close() { fake.calls += "close "; }
const char* fake_error() { return "cannot open ALSA device \"default\": No such file or directory"; }

constexpr PlayerOps kFakeOps{fake_open, fake_play, fake_position_ms, fake_stop, fake_close, fake_error};
const uint8_t kSong[4] = {1, 2, 3, 4};

class ConsolePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the calls and counts an earlier test left in the global before tying it to this
    // test's console.
    fake = {};
    fake.console = &console;
    // Any non-zero result counts as opened; zero is the failure.
    fake.open_result = ~0;
  }
  int run() { return console_player_run(console, kFakeOps, kSong); }

  ScriptedConsole console;
};

TEST(SpinnerIndex, RoundsHalvesToEvenAndTakesTheNonNegativeResidue) {
  struct Case {
    int32_t ms;
    int index;
  };
  // The index is ms / 250, rounded with halves to even, modulo 4. So 375 gives 1.5, then 2, and
  // 625 gives 2.5, also 2; 875 gives 3.5, then 4, then 0. Below zero, -375 gives -2, whose
  // non-negative residue is 2.
  static constexpr Case kCases[] = {
      {-400, 2}, {-375, 2}, {-374, 3}, {-300, 3}, {-125, 0}, {-124, 0}, {0, 0},
      {124, 0},  {125, 0},  {126, 1},  {250, 1},  {375, 2},  {500, 2},  {625, 2},
      {750, 3},  {875, 0},  {1000, 0}, {1125, 0}, {1375, 2},
      {INT32_MAX, 3},  // r = 8589934.6 -> 8589935
      {INT32_MIN, 1},  // r = -8589934.592 -> -8589935
  };
  for (const Case& c : kCases) EXPECT_EQ(spinner_index(c.ms), c.index) << c.ms;
  EXPECT_STREQ(kSpinner[3], "\\");
}

TEST_F(ConsolePlayerTest, ShowsBannerAndStatusThenTurnsTheSpinnerUntilAKey) {
  console.key_times = {1500};
  EXPECT_EQ(run(), 0);

  EXPECT_EQ(console.clears, 1);
  const std::string rule(61, '-');
  const char* const kRows[] = {
      "",  // rows count from 1
      rule.c_str(), "Quenthorst Pelodrine v0.2", "Synthesizer engine by the Pelodrine developers",
      "", "Song player library by the Pelodrine developers", rule.c_str(), rule.c_str(),
      "Playing song ...", "Press a key to exit",
  };
  for (int r = 1; r <= 9; ++r) EXPECT_EQ(console.row_text(r), kRows[r]) << "row " << r;
  EXPECT_EQ(console.row_text(11), "Music Stopped");
  EXPECT_EQ(console.row_text(12), "");
  EXPECT_EQ(fake.image, kSong);
  EXPECT_EQ(fake.window, nullptr);
  EXPECT_TRUE(console.errors.empty());

  // Every spinner draw is on row 10 and shows the entry of the position at that
  // moment; changes step forward one entry at a time.
  std::vector<std::string> turns;
  int draws = 0;
  for (const ScriptedConsole::Line& l : console.lines) {
    // From 1500 ms on the key has been pressed, so later lines are not spinner draws.
    if (l.at >= 1500 || l.row != kSpinnerRow) continue;
    ++draws;
    EXPECT_EQ(l.text, kSpinner[spinner_index(static_cast<int32_t>(l.at - 372))]) << l.at;
    if (turns.empty() || turns.back() != l.text) turns.push_back(l.text);
  }
  EXPECT_EQ(draws, 150);  // every 10 ms for 1.5 s
  // The first position, -372, rounds to -1 and so to entry 3, the backslash. The entry then
  // changes at 250, 500, 750, 1000 and 1250 ms; the next change would fall at 1500, when the key
  // ends the loop.
  const std::vector<std::string> expected = {"\\", "|", "/", "-", "\\", "|"};
  EXPECT_EQ(turns, expected);
  EXPECT_EQ(console.row_text(10), kSpinner[spinner_index(1490 - 372)]);

  // Stop and close come after the key, then the 2000 ms wait in 50 ms steps.
  EXPECT_EQ(fake.calls, "open play stop close ");
  EXPECT_EQ(console.printed_at("Music Stopped"), 1500);
  EXPECT_EQ(console.now, 3500);
  EXPECT_EQ(console.keys_read, 1u);
}

TEST_F(ConsolePlayerTest, KeyDuringTheBannerStopsBeforeTheSpinnerIsDrawn) {
  console.key_times = {0};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.calls, "open play stop close ");
  EXPECT_EQ(fake.position_asks, 0);
  // No spinner was drawn, so the cursor still stands on the spinner's row and the text lands
  // there.
  EXPECT_EQ(console.row_text(10), "Music Stopped");
  EXPECT_EQ(console.now, 2000);
}

TEST_F(ConsolePlayerTest, KeyDuringTheFinalWaitEndsItAtTheNextStepAndStaysUnread) {
  console.key_times = {500, 620};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(console.printed_at("Music Stopped"), 500);
  // The wait starts at 500 and looks for a press after each 50 ms step: the one at 620 is missed
  // at 600 and seen at 650.
  EXPECT_EQ(console.now, 650);
  EXPECT_EQ(console.keys_read, 1u);
}

TEST_F(ConsolePlayerTest, SoundOutputThatCannotStartIsReportedAndFails) {
  fake.open_result = 0;
  console.key_times = {5000};
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(console.errors.size(), 1u);
  EXPECT_NE(console.errors[0].find("cannot open ALSA device \"default\": No such file or directory"),
            std::string::npos);
  // Close is called even though open failed, but play and stop are not.
  EXPECT_EQ(fake.calls, "open close ");
  EXPECT_EQ(console.row_text(2), "Quenthorst Pelodrine v0.2");
  EXPECT_EQ(console.printed_at("Playing song ..."), -1);
  EXPECT_EQ(console.printed_at("Music Stopped"), -1);
  EXPECT_EQ(console.now, 0);  // no waiting for a key that would not stop any music
}

// Invalid samples from 800 ms on, at song sample 44100.
uint64_t fake_first_invalid() { return fake.console->now >= 800 ? 44100 : kNoInvalidSample; }

TEST_F(ConsolePlayerTest, SongWarningAndInvalidSamplesAreSaidOnceOnTheErrorStream) {
  // A copy, since the shared table is constant and the other tests run without this operation.
  PlayerOps ops = kFakeOps;
  ops.first_invalid_sample = fake_first_invalid;
  console.key_times = {1500};
  EXPECT_EQ(console_player_run(console, ops, kSong, "program 3 sets pan to 160, above 128"), 0);
  // The invalid samples are still reported at every later time until the key, yet add one message
  // only. At 44100 samples a second, sample 44100 is 1.000 s.
  ASSERT_EQ(console.errors.size(), 2u);
  EXPECT_EQ(console.errors[0], "pelodrine: warning: program 3 sets pan to 160, above 128");
  EXPECT_EQ(console.errors[1],
            "pelodrine: the song produced invalid samples (NaN or infinite) from sample 44100 (1.000 s) on; "
            "NaN plays as silence");
  // The screen is drawn where it always is.
  EXPECT_EQ(console.row_text(8), "Playing song ...");
  EXPECT_EQ(console.row_text(9), "Press a key to exit");
  EXPECT_EQ(console.row_text(11), "Music Stopped");
  EXPECT_EQ(fake.calls, "open play stop close ");
}

TEST(PlayTime, MinutesAndSecondsThenHours) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0:00"}, {999, "0:00"}, {59999, "0:59"}, {61000, "1:01"}, {3599999, "59:59"},
      {3600000, "1:00:00"}, {3661000, "1:01:01"}, {36000000, "10:00:00"},
  };
  for (const auto& [ms, text] : cases) {
    char shown[32];
    format_play_time(ms, shown, sizeof shown);
    EXPECT_STREQ(shown, text) << ms;
  }
}

// A file named on the command line: its name and the time played out of its
// length below everything the player showed before, which stays where it was.
TEST_F(ConsolePlayerTest, ASongFileShowsItsNameAndItsTimeBelowTheRest) {
  console.key_times = {4000};
  const SongInfo info{"songs/the\x1b[2Jend.mid", 2500};
  EXPECT_EQ(console_player_run(console, kFakeOps, kSong, nullptr, &info), 0);
  EXPECT_EQ(console.row_text(8), "Playing song ...");
  EXPECT_EQ(console.row_text(9), "Press a key to exit");
  EXPECT_EQ(console.row_text(11), "Music Stopped");
  EXPECT_EQ(console.row_text(kSongNameRow), "Song: songs/the?[2Jend.mid") << "no escape reaches the terminal";
  // Heard from 372 ms after play; the time stops at the length.
  std::vector<std::string> times;
  for (const ScriptedConsole::Line& l : console.lines) {
    if (l.row != kSongTimeRow) continue;
    times.push_back(l.text);
    if (l.text == "0:01 / 0:02") {
      EXPECT_GE(l.at, 1372);
      EXPECT_LT(l.at, 1372 + 10) << "at the next redraw";
    }
  }
  EXPECT_EQ(times, (std::vector<std::string>{"0:00 / 0:02", "0:01 / 0:02", "0:02 / 0:02"}));

  // A long name keeps its end, within the rule.
  ScriptedConsole other;
  fake.console = &other;
  other.key_times = {0};
  const std::string long_name = std::string(100, 'a') + "/tail.mid";
  const SongInfo named{long_name.c_str(), 0};
  EXPECT_EQ(console_player_run(other, kFakeOps, kSong, nullptr, &named), 0);
  const std::string shown = other.row_text(kSongNameRow);
  EXPECT_LE(shown.size(), static_cast<size_t>(kRuleLength));
  EXPECT_EQ(shown.substr(0, 9), "Song: ...");
  EXPECT_EQ(shown.substr(shown.size() - 9), "/tail.mid");
  EXPECT_EQ(other.row_text(10), "Music Stopped") << "a key before the spinner: the line is where it was";
}

TEST(ConsoleSleep, LongWaitsGoIn50MsStepsAndEndOnAKeyPressedMeanwhile) {
  struct Case {
    int ms;
    int64_t key_at;  // relative to the start of the wait; none when huge
    int64_t waited;
    size_t pauses;
  };
  static constexpr int64_t kNone = 1'000'000;
  static constexpr Case kCases[] = {
      {10, kNone, 10, 1},
      {99, 0, 99, 1},        // short waits are plain, a key or not
      {100, kNone, 100, 2},
      {130, kNone, 130, 3},  // 50, 50, 30
      {2000, kNone, 2000, 40},
      {2000, 120, 150, 3},
      {2000, 50, 50, 1},
      {2000, -5, 2000, 40},  // a key already waiting is not a new press
  };
  for (const Case& c : kCases) {
    ScriptedConsole console;
    // A start other than zero lets the -5 case put its press at 995, before the wait begins.
    console.now = 1000;
    console.key_times = {1000 + c.key_at};
    // Stepping starts at 100 ms, so 99 is a single pause. A press at 120 ends the wait at 150, the
    // end of the third step.
    console_sleep(console, c.ms);
    EXPECT_EQ(console.now - 1000, c.waited) << c.ms << " key " << c.key_at;
    EXPECT_EQ(console.pauses.size(), c.pauses) << c.ms << " key " << c.key_at;
    EXPECT_EQ(console.keys_read, 0u);
  }
}

// Clipping: a quarter of the values at the ceiling from 600 ms on, a peak or two
// before; and a quiet stretch that never clips.
void fake_clipping(uint64_t* values, uint64_t* at_ceiling) {
  const int64_t now = fake.console->now;
  *values = static_cast<uint64_t>(now) * 88;  // 44100 frames of two values a second
  *at_ceiling = now >= 600 ? static_cast<uint64_t>(now - 600) * 22 : 3;
}
void fake_clean(uint64_t* values, uint64_t* at_ceiling) {
  *values = static_cast<uint64_t>(fake.console->now) * 88;
  *at_ceiling = 40;  // peaks only
}

TEST_F(ConsolePlayerTest, ClippedSamplesAreSaidOnceAndPeaksNot) {
  PlayerOps ops = kFakeOps;
  ops.clipping = fake_clipping;
  console.key_times = {3000};
  EXPECT_EQ(console_player_run(console, ops, kSong), 0);
  ASSERT_EQ(console.errors.size(), 1u);
  EXPECT_EQ(console.errors[0].rfind("pelodrine: ", 0), 0u);
  EXPECT_NE(console.errors[0].find("of the samples reach the 16-bit ceiling, where they are clipped; a lower --gain"),
            std::string::npos)
      << console.errors[0];
  EXPECT_EQ(console.row_text(11), "Music Stopped");

  ScriptedConsole clean_console;
  fake.console = &clean_console;
  ops.clipping = fake_clean;
  clean_console.key_times = {3000};
  EXPECT_EQ(console_player_run(clean_console, ops, kSong), 0);
  EXPECT_TRUE(clean_console.errors.empty());
}

}  // namespace
}  // namespace pel
