// Long runs: the 32-bit sample and byte counters wrapping while playing, a song
// restarted a thousand times, and a three-hour song whose last events are as
// exactly placed as its first.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/audio_output.h"
#include "audio/player_output.h"
#include "audio/refill_wait.h"
#include "player/player.h"
#include "player/sequencer.h"
#include "player/song.h"
#include "player/test_songs.h"
#include "support/scripted_device.h"

namespace pel {
namespace {

constexpr uint32_t kDivision = 128;
constexpr uint64_t kTickDivisor = uint64_t{kDivision} * 10000;
constexpr uint32_t kChunk = 4096;
// Rendered at the start and at the end of a long song: 20 seconds.
constexpr uint64_t kWindow = 20 * 44100;

struct Tempo {
  uint32_t tick;
  uint32_t us_per_quarter;
};

// An event's sample position from the song's first event, worked out from the
// tempo map alone: the exact sum of every tick's length, divided once.
uint64_t exact_sample(const std::vector<Tempo>& tempi, uint32_t tick) {
  uint64_t numerator = 0;
  for (size_t i = 0; i < tempi.size(); ++i) {
    const uint32_t from = tempi[i].tick;
    const uint32_t to = i + 1 < tempi.size() && tempi[i + 1].tick < tick ? tempi[i + 1].tick : tick;
    if (to > from) numerator += uint64_t{to - from} * tempi[i].us_per_quarter * 441;
  }
  return numerator / kTickDivisor;
}

// A song with a note every quarter (ended half a quarter later) and a
// controller value every seventh quarter on channel 1, over tempi whose ticks
// last fractions of a sample.
struct TimedSong {
  std::vector<Tempo> tempi;
  std::vector<uint32_t> ticks;  // event ticks, ascending, each once
  std::vector<uint8_t> image;
};

TimedSong timed_song(uint32_t quarters, uint32_t quarters_per_tempo) {
  static constexpr uint32_t kTempi[] = {371519, 500000, 428571, 333333, 600001, 461539};
  TimedSong song;
  SongBuilder b;
  b.time_division = kDivision;
  b.globals = open_globals();
  song_add_program(b, audible_program(4));
  song_program(b, 0, 0, 0);
  for (uint32_t q = 0; q < quarters; ++q) {
    const uint32_t tick = q * kDivision;
    if (q % quarters_per_tempo == 0) {
      const uint32_t tempo = kTempi[(q / quarters_per_tempo) % 6];
      song_tempo(b, tick, tempo);
      song.tempi.push_back({tick, tempo});
    }
    song_note(b, 0, tick, static_cast<uint8_t>(48 + q % 24), 100);
    song_note(b, 0, tick + kDivision / 2, static_cast<uint8_t>(48 + q % 24), 0);
    if (q % 7 == 3) song_controller(b, 0, tick + 5, 1, static_cast<uint8_t>(q % 128));
    song.ticks.push_back(tick);
    if (q % 7 == 3) song.ticks.push_back(tick + 5);
    song.ticks.push_back(tick + kDivision / 2);
  }
  song.image = write_song(b);
  return song;
}

class LongRun : public NullDevicePlayerTest {
 protected:
  // Returns once a refill that saw the scripted device's cursor has finished.
  void settle() {
    ASSERT_TRUE(test::wait_for_refill(device));
  }
  ScriptedDevice device;
};

TEST_F(LongRun, ThreeHourSongPlacesItsLastEventsAsExactlyAsItsFirst) {
  // 25,000 quarters of 0.33 to 0.6 s: over three hours.
  const TimedSong song = timed_song(25000, 2000);
  const std::vector<uint32_t>& ticks = song.ticks;
  const uint64_t song_samples = exact_sample(song.tempi, ticks.back());
  ASSERT_GT(song_samples, uint64_t{3} * 3600 * 44100);

  ASSERT_NE(player_open(player, song.image.data(), nullptr), 0);
  player_play(player);
  std::vector<StereoSample> block(kChunk);
  uint64_t delivered = 0;
  auto pump = [&](uint64_t n) {
    while (n > 0) {
      const uint32_t m = static_cast<uint32_t>(n < kChunk ? n : kChunk);
      render_pump(&player, block.data(), m);
      delivered += m;
      n -= m;
    }
  };
  // The real pump emits an event at the end of the call that reaches its sample
  // (the first one, at sample 0, before anything is rendered).
  auto pump_to_event = [&](size_t i) {
    const uint64_t at = exact_sample(song.tempi, ticks[i]);
    if (i > 0) {
      ASSERT_GT(at, delivered);
      pump(at - 1 - delivered);
      ASSERT_EQ(player.seq.current_tick, ticks[i - 1]) << "event " << i - 1;
    }
    pump(1);
    ASSERT_EQ(player.seq.current_tick, ticks[i]) << "event " << i << " at sample " << at;
  };

  // The first 20 seconds through the real pump.
  size_t i = 0;
  for (; exact_sample(song.tempi, ticks[i]) < kWindow; ++i) pump_to_event(i);

  // Three hours of ticks through the same sequencer and the same interval
  // arithmetic as the pump, without rendering the samples between them.
  uint64_t at = delivered + player.samples_to_next_event;
  for (; at < song_samples - kWindow; ++i) {
    ASSERT_EQ(at, exact_sample(song.tempi, ticks[i])) << "event " << i;
    seq_tick(player.seq, player.song, player.engine);
    ASSERT_EQ(player.seq.current_tick, ticks[i]);
    const Sequencer& s = player.seq;
    at += pump_interval(s.next_event_tick - s.current_tick, s.tempo_factor, player.song.tick_divisor,
                        player.remainder_acc);
  }
  // Back to the real pump, standing right at event i - 1.
  delivered = exact_sample(song.tempi, ticks[i - 1]);
  player.samples_to_next_event = static_cast<uint32_t>(at - delivered);

  for (; i < ticks.size(); ++i) pump_to_event(i);
  EXPECT_EQ(player.song_active.load(), 0u);
}

// Pumps n samples into out (appended when out is given).
void pump_samples(Player& player, uint32_t n, std::vector<StereoSample>* out = nullptr) {
  std::vector<StereoSample> block(kChunk);
  while (n > 0) {
    const uint32_t m = n < kChunk ? n : kChunk;
    render_pump(&player, block.data(), m);
    if (out != nullptr) out->insert(out->end(), block.begin(), block.begin() + m);
    n -= m;
  }
}

TEST_F(LongRun, SongRestartedAThousandTimesSoundsAsTheFirstTime) {
  const TimedSong song = timed_song(8, 3);  // about 3.5 s
  const uint64_t length = exact_sample(song.tempi, song.ticks.back());
  ASSERT_NE(player_open(player, song.image.data(), nullptr), 0);
  player_play(player);
  std::vector<StereoSample> first;
  pump_samples(player, 44100, &first);

  // Restarted while playing, after a stop, and after the song has ended and
  // rung out for a second.
  for (uint32_t n = 0; n < 1000; ++n) {
    player_play(player);
    StereoSample none[1];
    render_pump(&player, none, 0);  // takes the rewind
    ASSERT_EQ(player.start_byte_offset.load(), player.samples_rendered.load() * 4u);
    ASSERT_EQ(player.samples_to_next_event, 0u);
    if (n % 250 == 0) {
      pump_samples(player, static_cast<uint32_t>(length) + 44100);
      ASSERT_EQ(player.song_active.load(), 0u) << n;
    } else {
      pump_samples(player, 1 + n * 7919 % 2000);
      if (n % 3 == 0) player_stop(player);
    }
  }
  player_play(player);
  std::vector<StereoSample> last;
  pump_samples(player, 44100, &last);
  ASSERT_EQ(last.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(last[i].left, first[i].left) << "sample " << i;
    ASSERT_EQ(last[i].right, first[i].right) << "sample " << i;
  }
}

TEST_F(LongRun, CountersWrapPast2To32SamplesAndThePositionStaysExact) {
  const TimedSong song = timed_song(8, 3);
  audio_set_device(&device);
  ASSERT_NE(player_open(player, song.image.data(), nullptr), 0);
  // As if the output had run for 20 hours: 3 x 2^30 samples. A multiple of 2^30
  // leaves samples_rendered x 4 (mod 2^32) where the output's byte count is.
  audio_lock();
  player.samples_rendered.store(3u << 30);
  audio_unlock();

  // Nearly another 2^30 samples, refilled back to back; the output's byte count
  // passes 2^31 on the way. The locks fail, so nothing is converted: only the
  // counting is needed here.
  constexpr uint64_t kAhead = (uint64_t{1} << 32) - 200000;
  device.fail_locks(1 << 30);
  device.run_ahead(65504, kAhead, audio_wake);
  ASSERT_TRUE(device.wait_run_ahead(120000));
  settle();
  device.fail_locks(0);
  EXPECT_EQ(player.samples_rendered.load(), 0u - 200000u / 4);
  EXPECT_EQ(audio_position(), static_cast<int32_t>(static_cast<uint32_t>(kAhead) - 65536));

  // Played from here: within the first two seconds the pump's sample count
  // passes 2^32 and the output's byte count 2^32, and the position and the
  // events keep to the song's time throughout.
  player_play(player);
  EXPECT_EQ(player_position_ms(player), -371);
  const uint32_t cursor = static_cast<uint32_t>(kAhead % kDeviceBufferBytes);
  uint64_t played = 0;
  size_t emitted = 0;
  while (played < 3 * kOutputBytesPerSecond) {
    played += 3528;  // 20 ms
    device.set_cursor((cursor + played) % kDeviceBufferBytes);
    settle();
    const int64_t heard = static_cast<int64_t>(played) - 65536;
    ASSERT_EQ(player_position_ms(player), heard * 1000 / kOutputBytesPerSecond) << played;
    const uint64_t delivered = (played & ~uint64_t{31}) / 4;
    while (emitted < song.ticks.size() && exact_sample(song.tempi, song.ticks[emitted]) <= delivered) {
      ++emitted;
    }
    ASSERT_EQ(player.seq.current_tick, song.ticks[emitted - 1]) << played;
  }
  EXPECT_LT(player.samples_rendered.load(), 200000u);  // it did wrap
  EXPECT_GT(emitted, 10u);
}

}  // namespace
}  // namespace pel
