// The sound device on ALSA: the looping buffer lives in memory and a writer
// thread streams it, in order and without end, into the "default" PCM. The play
// cursor is the byte of the loop being heard: bytes streamed minus the PCM's delay.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "audio/sound_device.h"

namespace pel {

inline constexpr const char* kAlsaDeviceName = "default";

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
  // Frames the writer hands to ALSA at once.
  static constexpr uint32_t kChunkFrames = 512;

  void write_loop();
  snd_pcm_sframes_t queued_frames(snd_pcm_sframes_t avail) const;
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
  // Bytes of the loop streamed into ALSA, and of those the bytes already heard;
  // both count from open and never step back.
  uint64_t consumed_ = 0;
  std::atomic<uint64_t> heard_{0};
  // Publishes what unlock wrote to the writer thread.
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> underruns_{0};
  uint32_t size_ = kDeviceBufferBytes;
  snd_pcm_uframes_t buffer_frames_ = 0;
  alignas(16) uint8_t ring_[kDeviceBufferBytes];
  alignas(16) uint8_t chunk_[kChunkFrames * 4];
  char error_[256] = "";
};

}  // namespace pel
