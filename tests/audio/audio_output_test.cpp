#include "audio/audio_output.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "audio/refill_wait.h"
#include "dsp/fastmath.h"
#include "support/scripted_device.h"

namespace pel {
namespace {

// The callback numbers every sample of its stream: sample n is (n mod 4096, -(n mod 4096))
// in 16-bit units, so each written value tells which stream sample it came from.
struct Recorder {
  static constexpr int kMaxCalls = 4096;
  uint32_t counts[kMaxCalls];
  uint32_t firsts[kMaxCalls];  // stream index of each call's first sample
  int calls;
  uint32_t stream;
  int policy;
  int nice;
};
Recorder rec;
std::atomic<int> entered{0};  // calls begun, for waits that cannot take the lock
std::atomic<int> stuck{0};    // 1: the callback blocks until set to 2

int numbering_callback(void*, StereoSample* buffer, uint32_t count) {
  entered.fetch_add(1);
  if (rec.calls < Recorder::kMaxCalls) {
    rec.counts[rec.calls] = count;
    rec.firsts[rec.calls] = rec.stream;
  }
  ++rec.calls;
  for (uint32_t i = 0; i < count; ++i) {
    const float v = static_cast<float>((rec.stream + i) % 4096) / 32768.0f;
    buffer[i] = {v, -v};
  }
  rec.stream += count;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &rec.policy, &param);
  rec.nice = getpriority(PRIO_PROCESS, gettid());
  while (stuck.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

int16_t stream_left(uint32_t n) { return static_cast<int16_t>(n % 4096); }

class AudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = {};
    entered = 0;
    stuck = 0;
    audio_set_device(&device);
  }

  void TearDown() override {
    stuck = 0;
    audio_close();
    audio_set_device(nullptr);
  }

  void start() {
    ASSERT_NE(audio_start(numbering_callback, nullptr, nullptr), 0) << audio_error();
  }

  // Moves the play cursor and returns once the render thread has finished a
  // refill that saw it (the refill holds the lock from its cursor read on).
  void play_to(uint32_t cursor) {
    device.set_cursor(cursor);
    ASSERT_TRUE(test::wait_for_refill(device));
  }

  ScriptedDevice device;
};

TEST_F(AudioOutputTest, StartsWithASilentBufferOneBufferBeforeTheStream) {
  device.fill_buffer(0xAB);
  start();
  EXPECT_TRUE(device.playing());
  for (uint32_t at = 0; at < kDeviceBufferBytes; at += 2) ASSERT_EQ(device.value(at), 0) << at;
  EXPECT_EQ(audio_position(), -65536);
  play_to(0);
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(audio_position(), -65536);
}

TEST_F(AudioOutputTest, RefillAsksForExactlyWhatPlayedInWholeBlocks) {
  struct Step {
    uint32_t cursor;
    uint32_t samples;  // 0: no callback
    uint32_t lock_offset;
  };
  static constexpr Step kSteps[] = {
      {31, 0, 0},        // still inside the first 32-byte block
      {32, 8, 0},        // one byte into the next block
      {63, 0, 0},
      {65, 8, 32},
      {3700, 904, 64},   // rounded down to 3680
      {3711, 0, 0},
      {20000, 4080, 3680},
  };
  start();
  int calls = 0;
  for (const Step& s : kSteps) {
    play_to(s.cursor);
    SCOPED_TRACE(s.cursor);
    if (s.samples == 0) {
      ASSERT_EQ(rec.calls, calls);
      continue;
    }
    ASSERT_EQ(rec.calls, calls + 1);
    EXPECT_EQ(rec.counts[calls], s.samples);
    const ScriptedDevice::LockCall lock = device.lock_call(device.lock_calls() - 1);
    EXPECT_EQ(lock.offset, s.lock_offset);
    EXPECT_EQ(lock.bytes, s.samples * 4);
    ++calls;
  }
}

TEST_F(AudioOutputTest, WrapLocksTwoRegionsAndFillsTheSecondFromWhereTheFirstStopped) {
  start();
  play_to(65504);
  play_to(100);  // wrapped: 65504 .. 65535, then 0 .. 95
  ASSERT_EQ(rec.calls, 2);
  EXPECT_EQ(rec.counts[1], 32u);
  const ScriptedDevice::LockCall lock = device.lock_call(device.lock_calls() - 1);
  EXPECT_EQ(lock.offset, 65504u);
  EXPECT_EQ(lock.bytes, 128u);
  const uint32_t first = rec.firsts[1];
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(device.value(65504 + 4 * i), stream_left(first + i));
    EXPECT_EQ(device.value(65506 + 4 * i), -stream_left(first + i));
  }
  for (uint32_t i = 0; i < 24; ++i) {
    EXPECT_EQ(device.value(4 * i), stream_left(first + 8 + i));
    EXPECT_EQ(device.value(4 * i + 2), -stream_left(first + 8 + i));
  }
  // The refill before it wrote where the device had just played, from the stream's start.
  EXPECT_EQ(device.value(100), stream_left(25));
  EXPECT_EQ(device.value(65500), stream_left(16375));
}

TEST_F(AudioOutputTest, PositionRisesBy176400BytesPerSecondFromMinusOneBuffer) {
  start();
  // 20 ms steps for one second, wrapping the buffer twice.
  uint32_t played = 0;
  for (int step = 1; step <= 50; ++step) {
    played += 3528;
    play_to(played % kDeviceBufferBytes);
    ASSERT_EQ(audio_position(), -65536 + static_cast<int32_t>(played)) << step;
  }
  EXPECT_EQ(audio_position(), 176400 - 65536);
  // What the callback produced is exactly what the position counts, up to the cursor's block.
  EXPECT_EQ(rec.stream * 4, played & ~31u);
}

TEST_F(AudioOutputTest, PositionHoldsWhenTheRenderThreadIsABlockOfSlackBehind) {
  start();
  play_to(4000);
  const int32_t at_refill = audio_position();
  ASSERT_EQ(at_refill, -65536 + 4000);
  // Only this thread sees the cursor move on; for the render thread it stands still.
  const uint32_t write_cursor = 4000 & ~31u;
  device.set_cursor_for_this_thread(write_cursor + 16383);
  EXPECT_EQ(audio_position(), -65536 + static_cast<int32_t>(write_cursor) + 16383);
  device.set_cursor_for_this_thread(write_cursor + 16384);
  EXPECT_EQ(audio_position(), -65536 + static_cast<int32_t>(write_cursor) + 16383);
  device.set_cursor_for_this_thread((write_cursor + 60000) % kDeviceBufferBytes);
  EXPECT_EQ(audio_position(), -65536 + static_cast<int32_t>(write_cursor) + 16383);
}

TEST_F(AudioOutputTest, VolumeScalesTheNextRefill) {
  start();
  play_to(64);
  audio_set_volume(0.5f);
  play_to(128);
  // Sample 16 of the stream is 16 at full scale, 8 at half.
  EXPECT_EQ(device.value(64), 8);
  EXPECT_EQ(device.value(0), 0);
  EXPECT_EQ(device.value(4), 1);
}

// At 16 times full scale stream sample n reaches the ceiling (32600) from
// n = 2038 on, left above and right below: the output counts each such value.
TEST_F(AudioOutputTest, CountsTheValuesItClipsSinceItStarted) {
  start();
  audio_set_volume(16.0f);
  play_to(4 * 4096);
  uint64_t values = 0, at_ceiling = 0;
  audio_clipping(&values, &at_ceiling);
  EXPECT_EQ(values, 2u * 4096);
  EXPECT_EQ(at_ceiling, 2u * (4096 - 2038));
  EXPECT_EQ(device.value(4 * 2038), 32600);
  EXPECT_EQ(device.value(4 * 2037), 2037 * 16);
  audio_close();
  start();
  audio_clipping(&values, &at_ceiling);
  EXPECT_EQ(values, 0u);
  EXPECT_EQ(at_ceiling, 0u);
}

TEST_F(AudioOutputTest, LostBufferIsRestoredAndTheRefillRetried) {
  start();
  device.lose_cursor_reads(1);
  play_to(640);
  EXPECT_EQ(device.restores(), 1);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.counts[0], 160u);

  device.lose_locks(1);
  play_to(1280);
  EXPECT_EQ(device.restores(), 2);
  // Nothing reached the device on the lost lock, so the retry asks for the whole
  // stretch and the position keeps to the callback's stream.
  ASSERT_EQ(rec.calls, 2);
  EXPECT_EQ(rec.counts[1], 160u);
  EXPECT_EQ(device.value(640), stream_left(160));
  EXPECT_EQ(audio_position(), -65536 + 1280);
  EXPECT_EQ(rec.stream * 4, 1280u);
}

TEST_F(AudioOutputTest, DeviceThatStaysLostIsRetriedOnLaterPasses) {
  start();
  device.lose_locks(1000);
  play_to(320);  // returns: a pass gives up rather than hold the lock
  EXPECT_EQ(rec.calls, 0);
  device.lose_locks(0);
  play_to(320);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.counts[0], 80u);
  EXPECT_EQ(audio_position(), -65536 + 320);
}

TEST_F(AudioOutputTest, FailedLockStillRendersButWritesNothing) {
  device.fill_buffer(0x55);
  start();
  play_to(64);
  device.fail_locks(1);
  play_to(128);
  ASSERT_EQ(rec.calls, 2);
  EXPECT_EQ(rec.counts[1], 16u);
  EXPECT_EQ(device.value(64), 0);  // still the silence written at start
  EXPECT_EQ(audio_position(), -65536 + 128);
  play_to(160);
  EXPECT_EQ(device.value(128), stream_left(32));
}

TEST_F(AudioOutputTest, FailedStartLeavesNothingRunningAndStaysSafeToUse) {
  struct Case {
    const char* name;
    void (*arrange)(ScriptedDevice&);
  };
  static constexpr Case kCases[] = {
      {"open", [](ScriptedDevice& d) { d.fail_open("no such card"); }},
      {"clear lock", [](ScriptedDevice& d) { d.fail_locks(1); }},
      {"lost clear lock", [](ScriptedDevice& d) { d.lose_locks(1); }},
      {"play", [](ScriptedDevice& d) { d.fail_play(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice failing;
    c.arrange(failing);
    audio_set_device(&failing);
    EXPECT_EQ(audio_start(numbering_callback, nullptr, nullptr), 0);
    EXPECT_STRNE(audio_error(), "");
    EXPECT_FALSE(failing.playing());
    if (failing.opened()) {
      EXPECT_TRUE(failing.released());
    }
    EXPECT_EQ(audio_position(), -65536);
    audio_set_volume(1.0f);
    audio_wake();
    audio_lock();
    audio_unlock();
    audio_close();
    EXPECT_EQ(rec.calls, 0);
  }
  ScriptedDevice failing;
  failing.fail_open("no such card");
  audio_set_device(&failing);
  audio_start(numbering_callback, nullptr, nullptr);
  EXPECT_STREQ(audio_error(), "no such card");
  audio_set_device(&device);
  start();
  EXPECT_STREQ(audio_error(), "");
}

TEST_F(AudioOutputTest, RefillsOnItsOwnWithoutAWake) {
  start();
  device.set_cursor(320);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool refilled = false;
  while (!refilled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    audio_lock();
    refilled = rec.calls == 1;
    audio_unlock();
  }
  EXPECT_TRUE(refilled);
}

TEST_F(AudioOutputTest, CloseEndsTheRenderThreadAndReleasesTheDevice) {
  start();
  play_to(320);
  ASSERT_EQ(audio_position(), -65536 + 320);
  audio_close();
  EXPECT_TRUE(device.released());
  const int calls = entered.load();
  device.set_cursor(6400);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(entered.load(), calls);
  EXPECT_EQ(audio_position(), -65536 + 320);
}

TEST_F(AudioOutputTest, CloseGivesUpOnAStuckRenderThreadAfterASecond) {
  start();
  stuck = 1;
  device.set_cursor(320);
  audio_wake();
  while (entered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto before = std::chrono::steady_clock::now();
  audio_close();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(device.released());
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Once free, the thread ends, and a new start waits for it rather than run two.
  stuck = 2;
  ScriptedDevice next;
  audio_set_device(&next);
  ASSERT_NE(audio_start(numbering_callback, nullptr, nullptr), 0) << audio_error();
  audio_close();
}

TEST_F(AudioOutputTest, NullDeviceNeverAsksForSamples) {
  audio_set_device(audio_null_device());
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(audio_position(), -65536);
  audio_lock();
  EXPECT_EQ(rec.calls, 0);
  audio_unlock();
}

TEST_F(AudioOutputTest, RenderThreadRunsAtTheHighestPriorityAllowed) {
  // What a fresh thread may take tells what the render thread should have got.
  bool fifo_allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    fifo_allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  start();
  play_to(64);
  if (fifo_allowed) {
    EXPECT_EQ(rec.policy, SCHED_FIFO);
  } else {
    EXPECT_LE(rec.nice, getpriority(PRIO_PROCESS, gettid()));
  }
}

TEST(AudioConvert, RoundsHalvesToEvenAndClampsInside16Bits) {
  struct Case {
    float x;
    int16_t expected;
  };
  static const Case kCases[] = {
      {0.0f, 0},
      {0.5f / 32768, 0},
      {1.5f / 32768, 2},
      {2.5f / 32768, 2},
      {-0.5f / 32768, 0},
      {-1.5f / 32768, -2},
      {0.25f, 8192},
      {32599.4f / 32768, 32599},
      {32599.5f / 32768, 32600},
      {1.0f, 32600},
      {2.0f, 32600},
      {-32599.5f / 32768, -32600},
      {-1.0f, -32600},
      {-2.0f, -32600},
  };
  for (const Case& c : kCases) EXPECT_EQ(audio_convert(c.x, 32768.0f), c.expected) << c.x;
  EXPECT_EQ(audio_convert(0.5f, 16384.0f), 8192);
}

// What does not fit 32 bits keeps its sign, and NaN is silence: a song gone bad
// must not hold the speaker at full scale.
TEST(AudioConvert, NanIsSilenceAndHugeValuesKeepTheirSign) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    float scale;
    int16_t expected;
  };
  static const Case kCases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 32768.0f, 0},
      {-std::numeric_limits<float>::quiet_NaN(), 32768.0f, 0},
      {std::numeric_limits<float>::signaling_NaN(), 32768.0f, 0},
      {0.0f, kInf, 0},  // 0 x infinity is NaN
      {kInf, 32768.0f, 32600},
      {-kInf, 32768.0f, -32600},
      {65536.0f, 32768.0f, 32600},  // exactly 2^31
      {65535.99f, 32768.0f, 32600},
      {1e30f, 32768.0f, 32600},
      {-65536.0f, 32768.0f, -32600},
      {-1e30f, 32768.0f, -32600},
      {std::numeric_limits<float>::max(), 32768.0f, 32600},
  };
  for (const Case& c : kCases) EXPECT_EQ(audio_convert(c.x, c.scale), c.expected) << c.x << " x " << c.scale;
}

// Every value that fits 32 bits converts as rounding and then clamping did.
TEST(AudioConvert, InRangeValuesConvertAsRoundThenClamp) {
  uint32_t state = 12345;
  std::vector<float> in;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    // Spread over many magnitudes, up to just below 2^31 after scaling.
    const float unit = static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
    in.push_back(unit * std::ldexp(1.0f, static_cast<int>(state >> 27) - 15));
  }
  std::vector<int16_t> out(in.size());
  for (const float volume : {32768.0f, 1000.0f}) {
    audio_convert_block(in.data(), out.data(), static_cast<uint32_t>(in.size()), volume);
    for (size_t i = 0; i < in.size(); ++i) {
      if (!(std::fabs(in[i] * volume) < 2147483648.0f)) continue;
      const int16_t expected = static_cast<int16_t>(std::clamp(round_i32(in[i] * volume), -32600, 32600));
      ASSERT_EQ(out[i], expected) << in[i] << " x " << volume;
    }
  }
}

// Eight at a time and the tail one by one give what one value at a time gives,
// the clamps, halves, infinities, NaN and values beyond 32 bits included.
TEST(AudioConvert, BlocksConvertAsOneValueDoes) {
  std::vector<float> in = {0.0f, -0.0f, 2.5f / 32768, -1.5f / 32768, 32599.5f / 32768, -32599.5f / 32768,
                           1.0f, -1.0f, 0.9999f, 65536.0f, -65536.0f, 1e10f, -1e10f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                           65536.0f, std::numeric_limits<float>::max()};
  for (int i = 0; i < 45; ++i) in.push_back(std::sin(0.37f * static_cast<float>(i)) * 1.2f);
  for (const float volume : {32768.0f, 8192.0f}) {
    for (uint32_t n = 0; n <= in.size(); ++n) {
      std::vector<int16_t> out(n + 1, 0x5555);
      audio_convert_block(in.data(), out.data(), n, volume);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], audio_convert(in[i], volume)) << in[i] << " of " << n;
      EXPECT_EQ(out[n], 0x5555) << "wrote past " << n;
    }
  }
}

}  // namespace
}  // namespace pel
