// The sound device on ALSA: the looping buffer lives in memory and a writer
// thread streams it, in order and without end, into the "default" PCM. The play
// cursor is the byte of the loop being heard: bytes streamed minus the PCM's delay,
// measured whenever the writer wakes and carried forward by the clock between.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "audio/sound_device.h"

namespace pel {

inline constexpr const char* kAlsaDeviceName = "default";

// Where the cursor moves between two measurements of the PCM's delay. The writer
// measured `heard` bytes heard and, while the PCM runs, the time `origin_ns` at
// which byte 0 was heard on the clock the sample rate carries forward; `now_ns`
// on that clock gives heard + the bytes played since, but never more than the
// `written` bytes that ALSA has and never less than the `shown` cursor, so the
// cursor neither runs past the data nor steps back when a measurement comes in
// late. kStopped as origin (the PCM is not running) gives the measured bytes.
// Bytes count whole frames of bytes_per_frame.
inline constexpr int64_t kStopped = INT64_MIN;
uint64_t heard_bytes_at(uint64_t heard, int64_t origin_ns, int64_t now_ns, uint64_t written,
                        uint64_t shown, uint32_t frames_per_second, uint32_t bytes_per_frame);

class AlsaDevice final : public SoundDevice {
 public:
  bool open(const AudioFormat& format, uint32_t buffer_bytes, void* window) override;
  DeviceStatus lock(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) override;
  bool unlock(const DeviceRegion regions[2]) override;
  bool play() override;
  DeviceStatus play_cursor(uint32_t& cursor) override;
  bool restore() override;
  void release() override;
  const char* error() const override;

  // Underruns recovered since open; the stream goes on after each.
  uint32_t underruns() const { return underruns_.load(std::memory_order_relaxed); }

 private:
  void write_loop();
  // Tops ALSA's queue up from the loop and measures where the PCM plays; false
  // when the PCM failed (err says how).
  bool top_up(int& err);
  bool recover(int err);
  // After an error recovery could not mend: waits before the next try, or gives
  // the device up when nothing has worked for a while. False once it is gone.
  bool retry_later(int err);
  void set_error(const char* what, int err);

  snd_pcm_t* pcm_ = nullptr;
  std::atomic<bool> open_{false};
  // Set by the writer, after error_, when the PCM stopped working for good.
  std::atomic<bool> gone_{false};
  // Failed recoveries in a row, each followed by a wait.
  int failed_retries_ = 0;
  std::thread writer_;
  std::atomic<bool> quit_{false};
  // Bytes of the loop streamed into ALSA, and of those the bytes heard at the
  // last measurement, with the time the stream started as that measurement puts
  // it (kStopped while the PCM does not run); all count from open, and the
  // cursor last handed out, which never steps back.
  std::atomic<uint64_t> consumed_{0};
  std::atomic<uint64_t> heard_{0};
  std::atomic<int64_t> origin_ns_{kStopped};
  std::atomic<uint64_t> shown_{0};
  uint32_t frames_per_second_ = 0;
  uint32_t bytes_per_frame_ = 4;
  // Most frames ever queued in ALSA.
  snd_pcm_uframes_t queue_frames_ = 0;
  // Publishes what unlock wrote to the writer thread.
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> underruns_{0};
  uint32_t size_ = kDeviceBufferBytes;
  alignas(16) uint8_t ring_[kDeviceBufferBytes];
  char error_[256] = "";
};

}  // namespace pel
