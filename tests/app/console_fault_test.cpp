// The console player over the real player and audio output when the sound device
// goes away while playing: one line on the error stream, the spinner stands
// still, and a key still stops and ends the player.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/console.h"
#include "app/console_player.h"
#include "audio/audio_output.h"
#include "audio/player_output.h"
#include "player/player.h"
#include "player/test_songs.h"
#include "support/scripted_device.h"

namespace pel {
namespace {

constexpr int64_t kNever = -1;
constexpr const char* kReason = "USB Audio \"hw:1,0\" was unplugged";

// A console on a simulated clock that also plays the scripted device: every
// pause moves the device on by the bytes of that time and waits for the
// output's refill, so the player runs exactly as in real time.
class DeviceClockConsole final : public Console {
 public:
  DeviceClockConsole(ScriptedDevice& device, int64_t key_at, int64_t gone_at)
      : device_(device), key_at_(key_at), gone_at_(gone_at) {}

  void clear_screen() override {}
  void set_cursor(int r, int) override { row_ = r; }
  void print_line(const char* text) override {
    lines.push_back({row_, text});
    ++row_;
  }
  bool read_key(char* text, int capacity) override {
    if (key_read_ || now_ < key_at_) return false;
    key_read_ = true;
    std::snprintf(text, static_cast<size_t>(capacity), "q");
    return true;
  }
  uint32_t key_presses() override { return now_ >= key_at_ ? 1 : 0; }
  void pause(int ms) override {
    now_ += ms;
    if (!playing) return;
    if (gone_at_ != kNever && now_ >= gone_at_ && !gone_) {
      gone_ = true;
      device_.disappear(kReason);
    }
    if (audio_lost()) return;  // no render thread is left to wait for
    played_ += static_cast<uint64_t>(ms) * kOutputBytesPerSecond / 1000;
    device_.set_cursor(static_cast<uint32_t>(played_ % kDeviceBufferBytes));
    const uint32_t reads = device_.cursor_reads();
    audio_wake();
    ASSERT_TRUE(device_.wait_cursor_reads(reads, 2000));
    audio_lock();
    audio_unlock();
  }
  void print_error(const char* text) override { errors.push_back({row_, text}); }

  struct Line {
    int row;
    std::string text;
  };
  std::vector<Line> lines;
  std::vector<Line> errors;
  bool playing = false;

 private:
  ScriptedDevice& device_;
  const int64_t key_at_;
  const int64_t gone_at_;
  int64_t now_ = 0;
  uint64_t played_ = 0;
  bool key_read_ = false;
  bool gone_ = false;
  int row_ = 1;
};

DeviceClockConsole* console = nullptr;
std::vector<int32_t> positions;
Player the_player;

int open_and_drive(const uint8_t* image, void* window) {
  const int started = player_open(the_player, image, window);
  console->playing = started != 0;
  return started;
}
int32_t recorded_position() {
  positions.push_back(player_position_ms(the_player));
  return positions.back();
}
void close_and_stop_driving() {
  console->playing = false;
  player_close(the_player);
}
void play() { player_play(the_player); }
void stop() { player_stop(the_player); }

TEST(ConsoleFaults, DeviceGoingAwayIsSaidOnceAndAKeyStillEndsThePlayer) {
  struct Case {
    const char* name;
    int64_t gone_at;  // ms after start, or kNever
  };
  static constexpr Case kCases[] = {
      {"device stays", kNever},
      {"gone while the spinner turns", 900},
      {"gone at the first refill", 0},
  };
  SongBuilder b;
  b.globals = open_globals();
  song_add_program(b, audible_program());
  song_note_span(b, 0, 0, 2000, 60, 100);
  const std::vector<uint8_t> image = write_song(b);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    audio_set_device(&device);
    DeviceClockConsole clock(device, 1500, c.gone_at);
    console = &clock;
    positions.clear();
    const PlayerOps ops{open_and_drive, play, recorded_position, stop,
                        close_and_stop_driving, audio_error, audio_lost};
    const int code = console_player_run(clock, ops, image.data());
    audio_set_device(nullptr);

    EXPECT_TRUE(device.released());
    ASSERT_FALSE(clock.lines.empty());
    EXPECT_EQ(clock.lines.back().text, "Music Stopped");
    EXPECT_EQ(clock.lines.back().row, kSpinnerRow + 1);
    ASSERT_GT(positions.size(), 100u);
    if (c.gone_at == kNever) {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(clock.errors.empty());
      EXPECT_GT(positions.back(), positions.front() + 1000);
      continue;
    }
    EXPECT_EQ(code, 1);
    ASSERT_EQ(clock.errors.size(), 1u);
    EXPECT_EQ(clock.errors[0].text, std::string("pelodrine: sound output stopped: ") + kReason);
    // Apart from the spinner and from "Music Stopped" on the row above it.
    EXPECT_EQ(clock.errors[0].row, kLossRow);
    // Drawn every 10 ms; the last refill before the loss was heard at index k,
    // and from there on the position stands where it was last heard.
    const size_t k = c.gone_at >= 10 ? static_cast<size_t>(c.gone_at / 10 - 1) : 0;
    for (size_t i = 1; i <= k; ++i) ASSERT_GT(positions[i], positions[i - 1]) << i;
    for (size_t i = k + 1; i < positions.size(); ++i) ASSERT_EQ(positions[i], positions[k]) << i;
  }
}

}  // namespace
}  // namespace pel
