#include "audio/alsa_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "audio/thread_priority.h"

namespace pel {

namespace {

// Asked of ALSA as its own buffering. Some devices keep a fixed, longer buffer
// (dmix holds about 370 ms); the writer never queues more than kMaxQueuedFrames in
// it, so the loop is always refilled well before the writer reaches it again.
constexpr unsigned kLatencyUs = 50000;
constexpr snd_pcm_sframes_t kMaxQueuedFrames = 4096;  // 93 ms
// The writer wakes at least this often to follow the PCM's delay, so the cursor
// moves in small steps even when ALSA asks for data in large periods.
constexpr int kWaitMs = 5;
// After an error that recovery could not mend, the writer tries again this late,
// and gives the device up when kGiveUpRetries tries in a row (half a second)
// have failed: a server that has ended or a card that was unplugged does not
// come back, while a passing fault is over long before.
constexpr int kRetryMs = 50;
constexpr int kGiveUpRetries = 10;

// The library would print its own diagnostics on stderr; failures are reported
// through error() instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void AlsaDevice::set_error(const char* what, int err) {
  std::snprintf(error_, sizeof error_, "%s ALSA device \"%s\": %s", what, kAlsaDeviceName,
                snd_strerror(err));
}

bool AlsaDevice::open(const AudioFormat& format, uint32_t buffer_bytes, void*) {
  release();
  error_[0] = '\0';
  if (format.format_tag != 1 || format.bits_per_sample != 16 || format.block_align != 4 ||
      buffer_bytes == 0 || buffer_bytes > kDeviceBufferBytes || buffer_bytes % 4 != 0) {
    std::snprintf(error_, sizeof error_, "unsupported sound format");
    return false;
  }
  snd_lib_error_set_handler(quiet);
  int err = snd_pcm_open(&pcm_, kAlsaDeviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) {
    pcm_ = nullptr;
    set_error("cannot open", err);
    return false;
  }
  err = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           format.channels, format.samples_per_second, 1, kLatencyUs);
  snd_pcm_uframes_t buffer_frames = 0;
  snd_pcm_uframes_t period_frames = 0;
  if (err >= 0) err = snd_pcm_get_params(pcm_, &buffer_frames, &period_frames);
  if (err >= 0 && buffer_frames > static_cast<snd_pcm_uframes_t>(kMaxQueuedFrames)) {
    // Playing starts once the writer has queued what it ever queues.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    err = snd_pcm_sw_params_current(pcm_, sw);
    if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm_, sw, kMaxQueuedFrames);
    if (err >= 0) err = snd_pcm_sw_params(pcm_, sw);
  }
  if (err < 0) {
    set_error("cannot set up", err);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return false;
  }
  size_ = buffer_bytes;
  buffer_frames_ = buffer_frames;
  consumed_ = 0;
  heard_ = 0;
  underruns_ = 0;
  failed_retries_ = 0;
  gone_ = false;
  std::memset(ring_, 0, sizeof ring_);
  open_ = true;
  return true;
}

DeviceStatus AlsaDevice::lock(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) {
  if (gone_.load(std::memory_order_acquire)) return DeviceStatus::kGone;
  if (!open_.load(std::memory_order_relaxed) || offset >= size_ || bytes > size_) {
    return DeviceStatus::kFailed;
  }
  split_regions(ring_, size_, offset, bytes, regions);
  return DeviceStatus::kOk;
}

bool AlsaDevice::unlock(const DeviceRegion*) {
  generation_.fetch_add(1, std::memory_order_release);
  return open_.load(std::memory_order_relaxed);
}

bool AlsaDevice::play() {
  if (!open_ || writer_.joinable()) return false;
  quit_ = false;
  try {
    writer_ = std::thread([this] { write_loop(); });
  } catch (const std::system_error&) {
    std::snprintf(error_, sizeof error_, "cannot start the ALSA writer thread");
    return false;
  }
  return true;
}

DeviceStatus AlsaDevice::play_cursor(uint32_t& cursor) {
  if (gone_.load(std::memory_order_acquire)) return DeviceStatus::kGone;
  if (!open_.load(std::memory_order_relaxed)) return DeviceStatus::kFailed;
  cursor = static_cast<uint32_t>(heard_.load(std::memory_order_acquire) % size_);
  return DeviceStatus::kOk;
}

// The loop lives in our own memory and underruns are recovered by the writer, so
// the buffer is never lost.
bool AlsaDevice::restore() {
  return open_.load(std::memory_order_relaxed) && !gone_.load(std::memory_order_acquire);
}

void AlsaDevice::release() {
  open_ = false;
  quit_ = true;
  if (writer_.joinable()) writer_.join();
  if (pcm_ != nullptr) {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
}

const char* AlsaDevice::error() const { return error_; }

bool AlsaDevice::recover(int err) {
  if (err == -EPIPE) underruns_.fetch_add(1, std::memory_order_relaxed);
  const bool recovered = snd_pcm_recover(pcm_, err, 1) >= 0;
  if (recovered) failed_retries_ = 0;
  return recovered;
}

bool AlsaDevice::retry_later(int err) {
  if (++failed_retries_ >= kGiveUpRetries) {
    set_error("lost the", err);
    gone_.store(true, std::memory_order_release);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  return true;
}

// Frames written but not yet heard: the PCM's delay, or where a device cannot
// tell, the filled part of its buffer.
snd_pcm_sframes_t AlsaDevice::queued_frames(snd_pcm_sframes_t avail) const {
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(pcm_, &delay) < 0) {
    delay = avail >= 0 ? static_cast<snd_pcm_sframes_t>(buffer_frames_) - avail : 0;
  }
  return std::max<snd_pcm_sframes_t>(delay, 0);
}

void AlsaDevice::write_loop() {
  raise_thread_priority();
  while (!quit_.load(std::memory_order_relaxed)) {
    const int ready = snd_pcm_wait(pcm_, kWaitMs);
    if (ready < 0) {
      if (!recover(ready) && !retry_later(ready)) return;
      continue;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
    if (avail < 0) {
      if (!recover(static_cast<int>(avail)) && !retry_later(static_cast<int>(avail))) return;
      continue;
    }
    const snd_pcm_sframes_t queued = queued_frames(avail);
    const snd_pcm_sframes_t room = std::max<snd_pcm_sframes_t>(kMaxQueuedFrames - queued, 0);
    const uint32_t frames =
        static_cast<uint32_t>(std::min<snd_pcm_sframes_t>({avail, room, snd_pcm_sframes_t{kChunkFrames}}));
    if (frames > 0) {
      generation_.load(std::memory_order_acquire);
      const uint32_t bytes = frames * 4;
      const uint32_t at = static_cast<uint32_t>(consumed_ % size_);
      const uint32_t first = std::min(bytes, size_ - at);
      std::memcpy(chunk_, ring_ + at, first);
      std::memcpy(chunk_ + first, ring_, bytes - first);
      const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, chunk_, frames);
      if (written < 0) {
        if (written != -EAGAIN && !recover(static_cast<int>(written)) &&
            !retry_later(static_cast<int>(written))) {
          return;
        }
        continue;
      }
      failed_retries_ = 0;
      consumed_ += static_cast<uint64_t>(written) * 4;
    }
    const snd_pcm_sframes_t delay = queued_frames(snd_pcm_avail(pcm_));
    const uint64_t unheard = std::min<uint64_t>(static_cast<uint64_t>(delay) * 4, consumed_);
    const uint64_t heard = std::max(consumed_ - unheard, heard_.load(std::memory_order_relaxed));
    heard_.store(heard, std::memory_order_release);
  }
}

}  // namespace pel
