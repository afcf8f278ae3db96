// The ALSA device's cursor between two measurements of the PCM's delay: carried
// forward by the clock, but never past the data ALSA has, never back, and not
// at all while the PCM stands still.
#include <gtest/gtest.h>

#include "audio/alsa_device.h"

namespace pel {
namespace {

constexpr int64_t kSecond = 1000000000;

TEST(AlsaCursor, FollowsTheClockWithinWhatWasWrittenAndNeverStepsBack) {
  struct Case {
    const char* what;
    uint64_t heard;
    int64_t origin_ns;
    int64_t now_ns;
    uint64_t written;
    uint64_t shown;
    uint64_t expected;
  };
  // 44100 frames of 4 bytes a second; byte 0 was heard at time 10 s.
  const Case cases[] = {
      {"one second on from the origin", 100, 10 * kSecond, 11 * kSecond, 1000000, 0, 176400},
      {"whole frames only", 0, 10 * kSecond, 10 * kSecond + 30000, 1000000, 0, 4},  // 1.323 frames
      {"no further than what ALSA has", 0, 10 * kSecond, 12 * kSecond, 200000, 0, 200000},
      {"a measurement ahead of the clock stands", 300000, 10 * kSecond, 11 * kSecond, 400000, 0, 300000},
      {"a later measurement never takes it back", 1000, 10 * kSecond, 10 * kSecond, 400000, 5000, 5000},
      {"the PCM not running: the measured bytes", 1000, kStopped, 50 * kSecond, 400000, 0, 1000},
      {"a clock before the origin", 1000, 10 * kSecond, 9 * kSecond, 400000, 0, 1000},
      // After hours of playing, nanoseconds times the rate exceed 64 bits.
      {"a run of months", 0, 0, 100LL * 24 * 3600 * kSecond, ~0ull, 0, 100ull * 24 * 3600 * 176400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heard_bytes_at(c.heard, c.origin_ns, c.now_ns, c.written, c.shown, 44100, 4), c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace pel
