/*
 * Builds small songs, opens them in a Player and checks on which sample each tick is emitted, what
 * the output holds and which song position is reported. The pump tests call the render pump on the
 * test's own thread, so each request size is exact and the state can be read between calls.
 * Playing only records the start offset and asks for a rewind, and the next pump call carries it
 * out, even a call for no samples. The remaining tests cover the byte-to-millisecond arithmetic
 * and the player's life from open to close, one of them with a device whose cursor the test moves.
 */
#include "player/player.h"

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_output.h"
#include "audio/player_output.h"
#include "engine/engine.h"
#include "player/sequencer.h"
#include "player/song.h"
#include "player/test_songs.h"
#include "support/scripted_device.h"

namespace pel {
namespace {

// The tempo of the worked timing example: 127.99990546875 samples per tick.
constexpr uint32_t kExampleTempo = 371519;

// Events at ticks 0, 1 and 75 at 128 ticks per quarter.
SongBuilder example_song() {
  // The note with velocity 0 at tick 75 is both the release and the song's last event, so the song
  // ends there while the note still rings out.
  SongBuilder b;
  b.time_division = 128;
  b.globals = open_globals();
  song_add_program(b, audible_program());
  song_tempo(b, 0, kExampleTempo);
  song_program(b, 0, 0, 0);
  song_note(b, 0, 1, 60, 100);
  song_note(b, 0, 75, 60, 0);
  return b;
}

// Holds one opened song per test and pumps it by hand, so a test decides exactly where each
// request ends.
class PumpTest : public NullDevicePlayerTest {
 protected:
  void open(const SongBuilder& b) {
    // The image goes into a member because the player is handed a bare pointer to its bytes; a
    // local would be gone when this helper returns.
    image_ = write_song(b);
    ASSERT_NE(player_open(player, image_.data(), nullptr), 0);
  }
  // Pumps count samples; returns them.
  std::vector<StereoSample> pump(uint32_t count) {
    // One extra sample with a marker value of 7 sits behind the request; if the pump writes even
    // one sample too many, the marker changes. It is cut off again before the samples are
    // returned.
    std::vector<StereoSample> out(count + 1, StereoSample{7.0f, 7.0f});
    render_pump(&player, out.data(), count);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(out[count].left, 7.0f) << "wrote past the request";
    out.resize(count);
    return out;
  }
  // Samples the pump has delivered since the last play.
  uint32_t song_sample() const { return player_song_sample(player); }

  std::vector<uint8_t> image_;
};

TEST_F(PumpTest, WorkedExampleEmitsTicksAtSamples0And127And9599) {
  open(example_song());
  player_play(player);
  // Each step pumps up to a sample position and names the tick emitted last.
  struct Step {
    uint32_t up_to;
    uint32_t tick;
  };
  // One tick is 371519 * 441 / 1280000 samples, so tick 1 falls at 127 after rounding down. The
  // pairs 126/127 and 9598/9599 check both sides of each boundary.
  const Step steps[] = {{1, 0}, {126, 0}, {127, 1}, {9598, 1}, {9599, 75}};
  for (const Step& s : steps) {
    // The subtraction is unsigned, so the positions in the table must not decrease.
    pump(s.up_to - song_sample());
    EXPECT_EQ(player.seq.current_tick, s.tick) << "at sample " << s.up_to;
    if (s.up_to == 1) {
      // 371519 * 441 = 163839879, which is 127 * 1280000 with 1279879 left over. The remainder is
      // carried into the next interval instead of being dropped.
      EXPECT_EQ(player.remainder_acc, 1279879u);  // the interval to tick 1 is 127 samples
    }
  }
  // The 74 ticks from 1 to 75 plus the carried 1279879 give 12125430925, which is 9472 * 1280000 +
  // 1270925. That puts tick 75 at 127 + 9472 = 9599; without the carry it would come one sample
  // early.
  EXPECT_EQ(player.remainder_acc, 1270925u);
  // The last event ended the song: the engine rings out with no further tick.
  EXPECT_EQ(player.song_active.load(), 0u);
  EXPECT_EQ(player.samples_to_next_event, kNever);
  const std::vector<StereoSample> tail = pump(2000);
  EXPECT_EQ(player.samples_to_next_event, kNever);
  float peak = 0.0f;
  for (const StereoSample& s : tail) peak = std::fmax(peak, std::fabs(s.left));
  EXPECT_GT(peak, 0.0f) << "the released note should still sound";
}

TEST_F(PumpTest, OutputDoesNotDependOnHowRequestsAreSplit) {
  open(example_song());
  player_play(player);
  // 12000 samples run past the last event at 9599, so the ring-out is compared as well.
  const std::vector<StereoSample> whole = pump(12000);
  // 127 ends a request exactly on tick 1, 128 steps just over it, and 1 puts a request boundary at
  // every sample. The last piece is shortened where the block does not divide 12000.
  for (const uint32_t block : {1u, 7u, 127u, 128u, 920u}) {
    player_play(player);
    std::vector<StereoSample> pieces;
    while (pieces.size() < whole.size()) {
      const uint32_t n = std::min<uint32_t>(block, static_cast<uint32_t>(whole.size() - pieces.size()));
      const std::vector<StereoSample> part = pump(n);
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    ASSERT_EQ(pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(pieces[i].left, whole[i].left) << "block " << block << " sample " << i;
      ASSERT_EQ(pieces[i].right, whole[i].right) << "block " << block << " sample " << i;
    }
  }
}

TEST_F(PumpTest, TempoChangeGovernsTheIntervalThatStartsAtItsTick) {
  SongBuilder b;
  b.time_division = 100;  // tick_divisor 1000000
  song_add_program(b, audible_program());
  song_tempo(b, 10, 250000);
  for (uint32_t t : {0u, 10u, 20u, 30u}) song_note(b, 0, t, 60, t == 30 ? 0 : 50);
  open(b);
  player_play(player);
  // 10 ticks at the default 120 bpm are 2205 samples; at 250000 us, 1102.5.
  struct Step {
    uint32_t up_to;
    uint32_t tick;
  };
  // The tempo at tick 10 leaves the interval before it alone: 10 * 220.5 = 2205. The next one is
  // 1102.5, so tick 20 comes at 3307 with half a sample carried, and tick 30 a full 1103 later at
  // 4410.
  const Step steps[] = {{2204, 0}, {2205, 10}, {3306, 10}, {3307, 20}, {4409, 20}, {4410, 30}};
  pump(1);
  for (const Step& s : steps) {
    pump(s.up_to - song_sample());
    EXPECT_EQ(player.seq.current_tick, s.tick) << "at sample " << s.up_to;
  }
}

TEST_F(PumpTest, FirstEventTickSoundsAtSampleZero) {
  SongBuilder b;
  b.time_division = 128;  // at the default tempo one tick is 172.265625 samples
  song_add_program(b, audible_program());
  song_note(b, 0, 500, 60, 100);
  song_note(b, 0, 501, 60, 0);
  open(b);
  player_play(player);
  pump(0);  // a request of nothing emits nothing
  EXPECT_EQ(player.engine.alloc_counter, 0u);
  EXPECT_EQ(player.samples_to_next_event, 0u);
  pump(1);
  EXPECT_EQ(player.seq.current_tick, 500u);
  EXPECT_EQ(player.engine.alloc_counter, 1u);
  // The 500 empty ticks before the first event take no time. The interval to tick 501 is 172
  // samples, one of which this call has already rendered.
  EXPECT_EQ(player.samples_to_next_event, 171u);
  pump(170);
  EXPECT_EQ(player.seq.current_tick, 500u);
  pump(1);
  EXPECT_EQ(player.seq.current_tick, 501u);
}

TEST_F(PumpTest, EveryBufferOfOneTickArrivesAtTheTicksSamplePosition) {
  SongBuilder b;
  b.time_division = 128;
  song_add_program(b, audible_program());
  song_controller(b, 0, 0, 1, 20);
  song_controller(b, 0, 0, 1, 30);
  song_controller(b, 0, 0, 1, 40);
  song_note(b, 0, 1, 60, 100);
  song_note(b, 0, 2, 60, 0);
  open(b);
  player_play(player);
  pump(1);
  // Three buffers at tick 0, all before sample 0 was rendered; the interval to
  // tick 1 still counts from sample 0.
  EXPECT_EQ(player.engine.channel_state[0].controller[0], 40);
  EXPECT_EQ(player.seq.current_tick, 0u);
  EXPECT_EQ(player.samples_to_next_event, 172u - 1);
}

TEST_F(PumpTest, PausedWritesSilenceAndZeroRequestsChangeNothing) {
  open(example_song());
  EXPECT_EQ(player.paused.load(), 1u);
  for (const StereoSample& s : pump(300)) {
    ASSERT_EQ(s.left, 0.0f);
    ASSERT_EQ(s.right, 0.0f);
  }
  // Silence counts as delivered samples too, so the count keeps step with the output while nothing
  // plays.
  EXPECT_EQ(player.samples_rendered.load(), 300u);
  EXPECT_EQ(player.engine.frame_remaining, 0u) << "silence must not run the engine";

  player_play(player);
  // The start offset is in bytes at 4 per sample: the 300 silent samples put the song's start at
  // 1200.
  EXPECT_EQ(player.start_byte_offset.load(), 1200u);
  pump(200);
  const uint32_t rendered = player.samples_rendered.load();
  const uint32_t to_next = player.samples_to_next_event;
  const uint32_t acc = player.remainder_acc;
  const uint32_t frame = player.engine.frame_remaining;
  pump(0);
  EXPECT_EQ(player.samples_rendered.load(), rendered);
  EXPECT_EQ(player.samples_to_next_event, to_next);
  EXPECT_EQ(player.remainder_acc, acc);
  EXPECT_EQ(player.engine.frame_remaining, frame);

  player_stop(player);
  const uint32_t alloc = player.engine.alloc_counter;
  for (const StereoSample& s : pump(500)) ASSERT_EQ(s.left, 0.0f);
  EXPECT_EQ(player.engine.frame_remaining, frame) << "a stopped engine keeps its state";
  EXPECT_EQ(player.engine.alloc_counter, alloc);
  EXPECT_EQ(player.samples_rendered.load(), rendered + 500);
}

TEST_F(PumpTest, PlayRestartsAfterStopAndAfterTheEnd) {
  open(example_song());
  player_play(player);
  const std::vector<StereoSample> first = pump(10000);
  ASSERT_EQ(player.song_active.load(), 0u);  // ended at sample 9599
  pump(3000);
  player_play(player);  // after the end
  EXPECT_EQ(player.start_byte_offset.load(), 13000u * 4);
  // The control thread only asks: the sequencer and the engine are the pump's,
  // and its next call rewinds them before anything else.
  EXPECT_EQ(player.seq.current_tick, 75u);
  // An empty request emits no event but does take the rewind, so the sequencer's tick and the
  // engine's counter are back at 0 before any sample is rendered.
  pump(0);
  EXPECT_EQ(player.start_byte_offset.load(), 13000u * 4);
  EXPECT_EQ(player.seq.current_tick, 0u);
  EXPECT_EQ(player.engine.alloc_counter, 0u);
  const std::vector<StereoSample> again = pump(10000);
  pump(50);
  player_stop(player);
  player_play(player);  // after a stop
  const std::vector<StereoSample> third = pump(10000);
  for (size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(again[i].left, first[i].left) << i;
    ASSERT_EQ(third[i].right, first[i].right) << i;
  }
}

TEST(PlayerPosition, DistanceIsTruncatedTowardZeroAndSurvivesWrap) {
  struct Case {
    int32_t position;
    uint32_t start;
    int32_t ms;
  };
  // Bytes become milliseconds at 176400 bytes a second: 176 bytes are 0.998 ms and give 0, 177 are
  // 1.003 and give 1. The difference is taken modulo 2^32, so 0x100 less 0xffffff00 is 512 bytes,
  // or 2 ms.
  const Case cases[] = {
      {176, 0, 0},
      {-176, 0, 0},
      {177, 0, 1},
      {-177, 0, -1},
      {176400, 0, 1000},
      {-65536, 0, -371},                      // one device buffer before the song
      {0x100, 0xffffff00u, 2},                 // both counters wrapped past 2^32
      {INT32_MIN + 176400, 0x7fffffffu, 1000},  // a position that wrapped negative
      {INT32_MAX, 0, 12173943},               // the product needs 64 bits
      {INT32_MIN, 0, -12173943},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(player_distance_ms(c.position, c.start), c.ms) << c.position << " " << c.start;
  }
}

TEST(PlayerLifecycle, UnparsableImageStartsNothingAndLeavesTheOperationsSafe) {
  const auto owned = std::make_unique<Player>();
  Player& player = *owned;
  SongBuilder b;
  // A globals block of this size makes the open fail, and the calls below then run on a player
  // without a song.
  b.globals.assign(16385, 0);
  const std::vector<uint8_t> image = write_song(b);
  audio_set_device(audio_null_device());
  EXPECT_EQ(player_open(player, image.data(), nullptr), 0);
  player_play(player);
  EXPECT_EQ(player.song_active.load(), 0u);
  EXPECT_EQ(player_position_ms(player), 0);
  // Filled with ones so that the zero checked below must have been written by the pump.
  std::vector<StereoSample> out(64, StereoSample{1.0f, 1.0f});
  render_pump(&player, out.data(), 64);
  EXPECT_EQ(out[63].left, 0.0f);
  player_stop(player);
  player_close(player);
  audio_set_device(nullptr);
}

TEST(PlayerLifecycle, PositionStartsOneBufferBeforeTheSongHoweverLongItWasOpened) {
  const auto owned = std::make_unique<Player>();
  Player& player = *owned;
  ScriptedDevice device;
  audio_set_device(&device);
  SongBuilder b = example_song();
  const std::vector<uint8_t> image = write_song(b);
  ASSERT_NE(player_open(player, image.data(), nullptr), 0);
  EXPECT_EQ(player_position_ms(player), -371);
  // The device plays 8192 bytes of silence: the render thread asks for 2048 samples.
  const uint32_t reads = device.cursor_reads();
  device.set_cursor(8192);
  ASSERT_TRUE(device.wait_cursor_reads(reads + 2, 2000));
  audio_lock();  // a refill under way has finished
  audio_unlock();
  EXPECT_EQ(player.samples_rendered.load(), 2048u);
  // The position is now 8192 - 65536 = -57344 bytes, which is -325.08 ms and truncates to -325.
  EXPECT_EQ(player_position_ms(player), -371 + 46);  // 8192 bytes = 46.4 ms
  player_play(player);
  EXPECT_EQ(player.start_byte_offset.load(), 8192u);
  // Play moves the start to byte 8192, so the distance is a whole device buffer of 65536 bytes
  // again, however much silence went before.
  EXPECT_EQ(player_position_ms(player), -371);
  player_stop(player);
  player_close(player);
  audio_set_device(nullptr);
}

}  // namespace
}  // namespace pel
