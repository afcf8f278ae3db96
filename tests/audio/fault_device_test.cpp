// Device faults while streaming: lost buffers, failing locks, refills slower than
// real time and a device that goes away, on the scripted device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "audio/refill_wait.h"
#include "support/scripted_device.h"

namespace pel {
namespace {

// The callback numbers its stream: sample n is (n mod 4096, -(n mod 4096)) in
// 16-bit units, so every value in the device buffer tells where it came from.
struct Stream {
  std::atomic<uint32_t> samples{0};
  std::atomic<int> calls{0};
  std::atomic<int> hold{0};  // 1: the callback waits until it is set to 0
};
Stream stream;

int16_t left_of(uint32_t n) { return static_cast<int16_t>(n % 4096); }

int numbering(void*, StereoSample* buffer, uint32_t count) {
  stream.calls.fetch_add(1);
  const uint32_t first = stream.samples.load();
  for (uint32_t i = 0; i < count; ++i) {
    const float v = static_cast<float>(left_of(first + i)) / 32768.0f;
    buffer[i] = {v, -v};
  }
  stream.samples.store(first + count);
  while (stream.hold.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

class DeviceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    stream.samples = 0;
    stream.calls = 0;
    stream.hold = 0;
    audio_set_device(&device);
    ASSERT_NE(audio_start(numbering, nullptr, nullptr), 0) << audio_error();
  }
  void TearDown() override {
    stream.hold = 0;
    audio_close();
    audio_set_device(nullptr);
  }

  // Moves the cursor and returns once a refill that saw it has finished.
  void play_to(uint32_t cursor) {
    device.set_cursor(cursor);
    ASSERT_TRUE(test::wait_for_refill(device));
  }

  ScriptedDevice device;
};

TEST_F(DeviceFaults, LostBuffersAndFailedLocksMidStreamKeepThePaceAndThePosition) {
  enum Fault { kNone, kLoseCursor, kLoseLock, kFailLock, kLoseCursorFailLock };
  struct Step {
    uint32_t advance;  // bytes the device plays before this refill
    Fault fault;
  };
  // Across three wraps, with short, block-sized and nearly whole-buffer steps.
  static constexpr Step kSteps[] = {
      {3528, kNone},      {3528, kLoseCursor},  {40, kLoseLock},    {7000, kFailLock},
      {12000, kNone},     {3528, kLoseLock},    {16000, kFailLock}, {31, kNone},
      {1, kLoseCursor},   {3528, kFailLock},    {3528, kNone},      {20000, kLoseCursorFailLock},
      {3500, kLoseLock},  {3528, kNone},        {65000, kFailLock}, {100, kNone},
      {3528, kLoseCursor}, {16383, kLoseLock},  {3528, kNone},
  };

  // What the device buffer should hold: the silence of the start, then the
  // stream wherever a lock succeeded; a failed lock leaves a stretch as it was.
  std::vector<int16_t> model(kDeviceBufferBytes / 2, 0);
  uint64_t played = 0;
  uint32_t written_to = 0;  // the output's write cursor
  uint32_t samples = 0;     // what the callback must have produced
  int losses = 0;           // each is restored once
  for (const Step& s : kSteps) {
    SCOPED_TRACE(testing::Message() << "at byte " << played << " + " << s.advance);
    switch (s.fault) {
      case kNone: break;
      case kLoseCursor: device.lose_cursor_reads(1); break;
      case kLoseLock: device.lose_locks(1); break;
      case kFailLock: device.fail_locks(1); break;
      case kLoseCursorFailLock:
        device.lose_cursor_reads(1);
        device.fail_locks(1);
        break;
    }
    losses += s.fault == kLoseCursor || s.fault == kLoseLock || s.fault == kLoseCursorFailLock;
    played += s.advance;
    const uint32_t cursor = static_cast<uint32_t>(played % kDeviceBufferBytes);
    play_to(cursor);

    const uint32_t to = cursor & ~31u;
    const uint32_t bytes = (to - written_to) % kDeviceBufferBytes;
    const bool writes = s.fault != kFailLock && s.fault != kLoseCursorFailLock;
    for (uint32_t b = 0; writes && b < bytes; b += 4) {
      const uint32_t at = (written_to + b) % kDeviceBufferBytes;
      model[at / 2] = left_of(samples + b / 4);
      model[at / 2 + 1] = static_cast<int16_t>(-left_of(samples + b / 4));
    }
    samples += bytes / 4;
    written_to = to;

    // The callback ran for every refill, whether or not its samples got through.
    ASSERT_EQ(stream.samples.load(), samples);
    ASSERT_EQ(audio_position(), static_cast<int32_t>(played - kDeviceBufferBytes));
    for (uint32_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(device.value(2 * i), model[i]) << "byte " << 2 * i;
    }
  }
  EXPECT_EQ(device.restores(), losses);
}

TEST_F(DeviceFaults, RefillSlowerThanRealTimeHoldsThePositionThenCatchesUp) {
  play_to(4000);
  const int32_t before = audio_position();
  ASSERT_EQ(before, -65536 + 4000);

  // The next refill takes far longer than the audio it was asked for: the
  // device plays on by 20,000 bytes while the callback is still at work. The
  // render thread goes on seeing the cursor where its refill found it, so no
  // other pass comes between; this thread sees where the device really is.
  stream.hold = 1;
  device.set_cursor(8000);
  const int calls = stream.calls.load();
  audio_wake();
  while (stream.calls.load() == calls) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  device.set_cursor_for_this_thread(28000);
  stream.hold = 0;
  audio_lock();  // the slow refill has ended
  audio_unlock();

  // It wrote up to 8000; the cursor is 20,000 bytes past that, beyond the
  // 16,384 bytes of slack, so the position keeps the last value it gave.
  EXPECT_EQ(stream.samples.load(), 8000u / 4);
  EXPECT_EQ(audio_position(), before);

  // The next refill asks for everything played meanwhile, in one go, and the
  // position is exact again.
  play_to(28000);
  EXPECT_EQ(stream.samples.load(), 28000u / 4);
  EXPECT_EQ(audio_position(), -65536 + 28000);
  EXPECT_EQ(device.value(8000), left_of(2000));
  EXPECT_EQ(device.value(27996), left_of(6999));
}

TEST_F(DeviceFaults, DeviceThatGoesAwayEndsTheRenderThreadAndKeepsThePosition) {
  play_to(6400);
  const int32_t last = audio_position();
  ASSERT_FALSE(audio_lost());

  device.disappear("USB Audio \"hw:1,0\" was unplugged");
  device.set_cursor(12800);
  const uint32_t reads = device.cursor_reads();
  audio_wake();
  ASSERT_TRUE(device.wait_cursor_reads(reads, 2000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!audio_lost() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(audio_lost());
  EXPECT_STREQ(audio_error(), "USB Audio \"hw:1,0\" was unplugged");

  // Nothing is asked of the callback any more, and the position stands.
  const int calls = stream.calls.load();
  const uint32_t after = device.cursor_reads();
  audio_wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(stream.calls.load(), calls);
  EXPECT_EQ(device.cursor_reads(), after);
  EXPECT_EQ(audio_position(), last);
  EXPECT_EQ(audio_position(), last);

  // The thread has ended, so closing does not wait for it.
  const auto closing = std::chrono::steady_clock::now();
  audio_close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(500));
  EXPECT_TRUE(device.released());

  // A later start on a working device streams again and is not lost.
  ScriptedDevice next;
  audio_set_device(&next);
  ASSERT_NE(audio_start(numbering, nullptr, nullptr), 0) << audio_error();
  EXPECT_FALSE(audio_lost());
  EXPECT_STREQ(audio_error(), "");
  audio_close();
}

}  // namespace
}  // namespace pel
