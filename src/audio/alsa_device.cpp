#include "audio/alsa_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "audio/thread_priority.h"

namespace pel {

namespace {

// The writer keeps at most this much queued in ALSA, and this is also what it
// asks of ALSA as its buffer (devices with a fixed buffer, such as dmix with about
// 370 ms, keep theirs). The writer reads the loop ahead of the cursor by at most
// the queue, while the render thread refills behind the cursor one 21 ms pass
// late, so of the loop's 372 ms some 150 ms are left for a refill that runs late
// before the writer could reach data not yet renewed.
constexpr unsigned kQueueUs = 200000;
// ALSA wakes the writer once this much of the queue has played: ten times a
// second, each wake-up costing the writer and the sound server's client thread
// alike. The cursor moves on by the clock in between.
constexpr unsigned kStepUs = 100000;
// The longest the writer waits for ALSA before it looks again on its own.
constexpr int kWaitMs = 200;
// After an error that recovery could not mend, the writer tries again this late,
// and gives the device up when kGiveUpRetries tries in a row (half a second)
// have failed: a server that has ended or a card that was unplugged does not
// come back, while a passing fault is over long before.
constexpr int kRetryMs = 50;
constexpr int kGiveUpRetries = 10;
constexpr int64_t kNanosPerSecond = 1000000000;

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// Frames played in ns nanoseconds, and nanoseconds taken by frames; split at whole
// seconds so neither overflows in a run of years.
uint64_t frames_in(uint64_t ns, uint32_t rate) {
  return ns / kNanosPerSecond * rate + ns % kNanosPerSecond * rate / kNanosPerSecond;
}
int64_t nanos_of(uint64_t frames, uint32_t rate) {
  return static_cast<int64_t>(frames / rate * kNanosPerSecond + frames % rate * kNanosPerSecond / rate);
}

// The library would print its own diagnostics on stderr; failures are reported
// through error() instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

uint64_t heard_bytes_at(uint64_t heard, int64_t origin_ns, int64_t now_ns, uint64_t written,
                        uint64_t shown, uint32_t frames_per_second, uint32_t bytes_per_frame) {
  uint64_t at = heard;
  if (origin_ns != kStopped && now_ns > origin_ns) {
    const uint64_t played =
        frames_in(static_cast<uint64_t>(now_ns - origin_ns), frames_per_second) * bytes_per_frame;
    at = std::max(at, std::min(played, written));
  }
  return std::max(at, shown);
}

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
                           format.channels, format.samples_per_second, 1, kQueueUs);
  snd_pcm_uframes_t buffer_frames = 0;
  snd_pcm_uframes_t period_frames = 0;
  if (err >= 0) err = snd_pcm_get_params(pcm_, &buffer_frames, &period_frames);
  const snd_pcm_uframes_t queue_frames =
      std::min<snd_pcm_uframes_t>(buffer_frames, frames_in(kQueueUs * 1000ull, format.samples_per_second));
  const snd_pcm_uframes_t step_frames =
      std::min<snd_pcm_uframes_t>(queue_frames / 2, frames_in(kStepUs * 1000ull, format.samples_per_second));
  if (err >= 0 && step_frames == 0) err = -EINVAL;
  if (err >= 0) {
    // Playing starts once the writer has queued what it ever queues, and ALSA
    // wakes it once a step of that has played: when the buffer has room for the
    // part the writer leaves empty and one step more.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    err = snd_pcm_sw_params_current(pcm_, sw);
    if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm_, sw, queue_frames);
    if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm_, sw, buffer_frames - queue_frames + step_frames);
    if (err >= 0) err = snd_pcm_sw_params(pcm_, sw);
  }
  if (err < 0) {
    set_error("cannot set up", err);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return false;
  }
  size_ = buffer_bytes;
  frames_per_second_ = format.samples_per_second;
  bytes_per_frame_ = format.block_align;
  queue_frames_ = queue_frames;
  consumed_ = 0;
  heard_ = 0;
  origin_ns_ = kStopped;
  shown_ = 0;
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
  // Both of the output's threads ask; whichever comes later never sees it go back.
  uint64_t shown = shown_.load(std::memory_order_relaxed);
  const uint64_t at =
      heard_bytes_at(heard_.load(std::memory_order_acquire), origin_ns_.load(std::memory_order_acquire),
                     monotonic_ns(), consumed_.load(std::memory_order_acquire), shown,
                     frames_per_second_, bytes_per_frame_);
  while (at > shown && !shown_.compare_exchange_weak(shown, at, std::memory_order_relaxed)) {
  }
  cursor = static_cast<uint32_t>(std::max(at, shown) % size_);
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

bool AlsaDevice::top_up(int& err) {
  snd_pcm_sframes_t avail = 0;
  snd_pcm_sframes_t delay = 0;
  err = snd_pcm_avail_delay(pcm_, &avail, &delay);
  if (err < 0) return false;
  const int64_t now = monotonic_ns();
  const bool running = snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING;

  uint64_t consumed = consumed_.load(std::memory_order_relaxed);
  const snd_pcm_uframes_t queued = static_cast<snd_pcm_uframes_t>(std::max<snd_pcm_sframes_t>(delay, 0));
  const uint64_t heard =
      std::max(consumed - std::min<uint64_t>(queued * bytes_per_frame_, consumed),
               heard_.load(std::memory_order_relaxed));
  heard_.store(heard, std::memory_order_release);
  origin_ns_.store(running ? now - nanos_of(heard / bytes_per_frame_, frames_per_second_) : kStopped,
                   std::memory_order_release);

  snd_pcm_uframes_t frames = queued < queue_frames_ ? queue_frames_ - queued : 0;
  frames = std::min<snd_pcm_uframes_t>(frames, static_cast<snd_pcm_uframes_t>(std::max<snd_pcm_sframes_t>(avail, 0)));
  generation_.load(std::memory_order_acquire);
  // Straight from the loop, in two pieces where it wraps.
  while (frames > 0) {
    const uint32_t at = static_cast<uint32_t>(consumed % size_);
    const snd_pcm_uframes_t piece = std::min<snd_pcm_uframes_t>(frames, (size_ - at) / bytes_per_frame_);
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, ring_ + at, piece);
    if (written == -EAGAIN) break;
    if (written < 0) {
      err = static_cast<int>(written);
      return false;
    }
    consumed += static_cast<uint64_t>(written) * bytes_per_frame_;
    consumed_.store(consumed, std::memory_order_release);
    frames -= static_cast<snd_pcm_uframes_t>(written);
    if (static_cast<snd_pcm_uframes_t>(written) < piece) break;
  }
  failed_retries_ = 0;
  return true;
}

void AlsaDevice::write_loop() {
  raise_thread_priority();
  while (!quit_.load(std::memory_order_relaxed)) {
    int err = 0;
    if (!top_up(err)) {
      if (!recover(err) && !retry_later(err)) return;
      continue;
    }
    // Until a step of the queue has played, as ALSA tells.
    const int ready = snd_pcm_wait(pcm_, kWaitMs);
    if (ready < 0 && !recover(ready) && !retry_later(ready)) return;
  }
}

}  // namespace pel
