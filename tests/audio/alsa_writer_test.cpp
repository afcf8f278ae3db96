// What the ALSA writer makes of a run of readings of the PCM: it writes what
// avail says is free whatever the delay says, and a running stream that has run
// dry, reports a negative delay or stands still is restarted.
#include <gtest/gtest.h>

#include <vector>

#include "audio/alsa_device.h"

namespace pel {
namespace {

constexpr int64_t kMs = 1000000;
constexpr uint64_t kBuffer = 8820;  // 200 ms, as the writer asks of ALSA
constexpr int64_t kDontCare = -1;

struct Reading {
  int64_t now_ms;
  int64_t avail;
  int64_t delay;
  bool running;
  uint64_t written;
  int64_t write;  // expected
  bool underrun;  // expected
  int64_t queued = kDontCare;
};

struct Case {
  const char* what;
  uint64_t buffer;
  uint64_t queue;
  std::vector<Reading> readings;
};

TEST(AlsaWriter, WritesWhatIsFreeAndRestartsAStreamThatStops) {
  const Case cases[] = {
      // Reported from a starved machine: the delay stuck at the whole queue with
      // half of it free. Writing by the delay wrote nothing, for ever.
      {"a delay stuck at the queue does not stop the writing",
       kBuffer, kBuffer, {{1000, 4459, 8820, true, 161029, 4459, false, 8820}}},
      {"a larger fixed buffer is filled only up to the queue",
       16384, kBuffer, {{0, 10000, 7000, true, 50000, 2436, false, 7000}}},
      {"the clock stands still: nothing taken, nothing heard for 400 ms",
       kBuffer, kBuffer,
       {{0, 0, 8820, true, 100000, 0, false},
        {200, 0, 8820, true, 100000, 0, false},
        {399, 0, 8820, true, 100000, 0, false},
        {400, 0, 8820, true, 100000, 0, true}}},
      // Avail moves and the writer fills it, but the delay grows by all it
      // writes: what the delay says is heard stands still.
      {"the delay contradicts avail for 400 ms",
       kBuffer, kBuffer,
       {{0, 4410, 8820, true, 100000, 4410, false},
        {100, 4410, 13230, true, 104410, 4410, false},
        {200, 4410, 17640, true, 108820, 4410, false},
        {300, 4410, 22050, true, 113230, 4410, false},
        {400, 4410, 26460, true, 117640, 0, true}}},
      {"a stream that keeps playing is never restarted",
       kBuffer, kBuffer,
       {{0, 0, 9700, true, 100000, 0, false},
        {100, 4410, 5290, true, 100000, 4410, false},
        {200, 4410, 5290, true, 104410, 4410, false},
        // The writer itself woke a second late, and the stream had gone on.
        {1200, 8000, 1500, true, 108820, 8000, false}}},
      {"a running stream whose buffer is empty has run dry",
       kBuffer, kBuffer, {{0, 0, 8820, true, 90000, 0, false}, {100, 8820, 0, true, 90000, 0, true}}},
      {"a negative delay is an underrun", kBuffer, kBuffer, {{0, 2000, -30, true, 90000, 0, true}}},
      // A prepared stream has not started playing and cannot stand still; the
      // watch starts over when it runs.
      {"a prepared stream waits for its start however long",
       kBuffer, kBuffer,
       {{0, 8820, 0, false, 0, 8820, false, 0},
        {1000, 0, 8820, false, 8820, 0, false, 8820},
        {2000, 0, 8820, true, 8820, 0, false},
        {2399, 0, 8820, true, 8820, 0, false}}},
      // The delay counts at least what the buffer still holds, and at most what
      // was ever written.
      {"the queued frames lie between the buffer's fill and the frames written",
       kBuffer, kBuffer,
       {{0, 1000, 3000, true, 90000, 1000, false, 7820},
        {10, 1000, 9000, true, 8000, 1000, false, 8000}}},
  };
  for (const Case& c : cases) {
    AlsaWatch watch{};
    for (size_t i = 0; i < c.readings.size(); ++i) {
      const Reading& r = c.readings[i];
      const AlsaStep step = alsa_writer_step(
          watch, AlsaReading{r.avail, r.delay, r.running, r.written, r.now_ms * kMs}, c.buffer, c.queue);
      EXPECT_EQ(step.underrun, r.underrun) << c.what << ", reading " << i;
      EXPECT_EQ(static_cast<int64_t>(step.write_frames), r.write) << c.what << ", reading " << i;
      if (r.queued != kDontCare) {
        EXPECT_EQ(static_cast<int64_t>(step.queued_frames), r.queued) << c.what << ", reading " << i;
      }
    }
  }
}

}  // namespace
}  // namespace pel
