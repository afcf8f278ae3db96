#include "audio/audio_output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "audio/alsa_device.h"
#include "audio/null_device.h"
#include "audio/sound_device.h"
#include "audio/thread_priority.h"

namespace pel {

namespace {

// The most one refill can ask for: the whole buffer, in 4-byte samples.
constexpr uint32_t kRenderSamples = kDeviceBufferBytes / 4;
constexpr uint32_t kBufferMask = kDeviceBufferBytes - 1;
// Refills land on 32-byte boundaries, so every request is a multiple of 8 samples.
constexpr uint32_t kBlockMask = ~31u;
constexpr int kRefillWaitMs = 21;
constexpr int kCloseWaitMs = 1000;
// A cursor this far past the write cursor means the render thread has fallen
// behind (about 93 ms); the position then holds its last value.
constexpr uint32_t kPositionSlack = 16384;
constexpr int32_t kStartPosition = -static_cast<int32_t>(kDeviceBufferBytes);
constexpr float kFullScale = 32768.0f;

static_assert((kDeviceBufferBytes & kBufferMask) == 0, "the buffer size must be a power of two");

// A signal one thread waits for with a timeout; an auto-reset one clears as it
// releases a waiter.
class Event {
 public:
  explicit Event(bool auto_reset) : auto_reset_(auto_reset) {}

  void set() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      signalled_ = true;
    }
    changed_.notify_one();
  }

  void reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = false;
  }

  bool wait_for(int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    const bool got =
        changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return signalled_; });
    if (got && auto_reset_) signalled_ = false;
    return got;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  const bool auto_reset_;
};

struct AudioOutput {
  SoundDevice* device;  // the streaming buffer together with the device that plays it
  FillCallback fill_callback;
  void* context;
  std::atomic<float> volume_scale;  // volume x 32768
  // Values converted since start, and those of them held at the ceiling.
  std::atomic<uint64_t> values_converted;
  std::atomic<uint64_t> values_at_ceiling;
  std::atomic<uint32_t> quit_requested;
  std::thread render_thread;
  DeviceRegion regions[2];
  uint32_t play_cursor;   // read by the render thread
  uint32_t write_cursor;  // written up to here; a multiple of 32
  Event wake_event{true};
  std::mutex lock;
  uint32_t position_cursor;  // read by audio_position
  int32_t bytes_written;     // handed to the device since start, minus one buffer
  int32_t last_position;
  AudioFormat format;
  StereoSample render_buffer[kRenderSamples];

  std::atomic<bool> running;
  // Set by the render thread as it returns, for close's bounded wait.
  Event thread_ended{false};
  // A render thread that outlived its close; the next start waits for it.
  bool thread_lingers;
  // Set by the render thread, after error, when the device has gone away.
  std::atomic<bool> lost;
  char error[256];
};

// Never destroyed: a render thread left running by a timed-out close, or still
// running when the process exits, never meets a destroyed lock or record.
AudioOutput& output() {
  alignas(AudioOutput) static unsigned char storage[sizeof(AudioOutput)];
  static AudioOutput* const instance = [] {
    AudioOutput* out = new (storage) AudioOutput();
    out->bytes_written = kStartPosition;
    out->last_position = kStartPosition;
    out->volume_scale = kFullScale;
    return out;
  }();
  return *instance;
}

SoundDevice* selected_device = nullptr;

// Never destroyed either, for the same render thread.
AlsaDevice& default_device() {
  alignas(AlsaDevice) static unsigned char storage[sizeof(AlsaDevice)];
  static AlsaDevice* const instance = new (storage) AlsaDevice();
  return *instance;
}

void set_error(AudioOutput& out, const char* what, const SoundDevice* device) {
  const char* why = device != nullptr ? device->error() : "";
  if (why[0] != '\0') {
    std::snprintf(out.error, sizeof out.error, "%s", why);
  } else {
    std::snprintf(out.error, sizeof out.error, "%s", what);
  }
}

// Reads the play cursor, restoring a lost buffer once.
DeviceStatus read_cursor(SoundDevice& device, uint32_t& cursor) {
  DeviceStatus status = device.play_cursor(cursor);
  if (status == DeviceStatus::kLost) {
    device.restore();
    status = device.play_cursor(cursor);
  }
  cursor &= kBufferMask;
  return status;
}

// The device has gone: say why once and let the render thread end. Copied by
// hand rather than formatted, as this runs on the render thread. The position
// keeps the last value it reported, since nothing plays any more.
void mark_lost(AudioOutput& out, const SoundDevice& device) {
  const char* why = device.error();
  if (why[0] == '\0') why = "the sound device went away";
  size_t n = 0;
  for (; why[n] != '\0' && n + 1 < sizeof out.error; ++n) out.error[n] = why[n];
  out.error[n] = '\0';
  out.lost.store(true, std::memory_order_release);
}

void convert(AudioOutput& out, const float* in, DeviceRegion region, float scale) {
  auto* values = static_cast<int16_t*>(region.data);
  const uint32_t count = region.bytes / 2;
  audio_convert_block(in, values, count, scale);
  uint64_t at_ceiling = 0;
  for (uint32_t i = 0; i < count; ++i) {
    at_ceiling += static_cast<uint64_t>(values[i] == kConvertCeiling || values[i] == -kConvertCeiling);
  }
  // Only the render thread writes them; readers take them as they stand.
  out.values_converted.store(out.values_converted.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
  out.values_at_ceiling.store(out.values_at_ceiling.load(std::memory_order_relaxed) + at_ceiling,
                              std::memory_order_relaxed);
}

// One refill: exactly what the device has played since the last one, rounded
// down to 32 bytes, is rendered and written where it has just played.
void refill(AudioOutput& out) {
  SoundDevice& device = *out.device;
  out.regions[0] = {nullptr, 0};
  out.regions[1] = {nullptr, 0};
  std::lock_guard<std::mutex> guard(out.lock);
  // A lost buffer is restored and the refill retried; a device that stays lost
  // gives up this pass rather than hold the lock indefinitely.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DeviceStatus cursor = read_cursor(device, out.play_cursor);
    if (cursor == DeviceStatus::kGone) {
      mark_lost(out, device);
      return;
    }
    if (cursor != DeviceStatus::kOk) return;
    const uint32_t pos = out.play_cursor & kBlockMask;
    const uint32_t d = (pos - out.write_cursor) & kBufferMask;
    if (d == 0) return;
    const DeviceStatus status = device.lock(out.write_cursor, d, out.regions);
    if (status == DeviceStatus::kGone) {
      out.regions[0] = {nullptr, 0};
      out.regions[1] = {nullptr, 0};
      mark_lost(out, device);
      return;
    }
    if (status == DeviceStatus::kLost) {
      // Nothing reached the device, so nothing is counted: the retry asks for
      // this stretch again and the position stays that of the callback's stream.
      out.regions[0] = {nullptr, 0};
      out.regions[1] = {nullptr, 0};
      device.restore();
      continue;
    }
    if (status != DeviceStatus::kOk) {
      // The callback still runs, so rendering keeps its pace; nothing is written.
      out.regions[0] = {nullptr, 0};
      out.regions[1] = {nullptr, 0};
    }
    out.bytes_written = static_cast<int32_t>(static_cast<uint32_t>(out.bytes_written) + d);
    out.write_cursor = pos;
    out.fill_callback(out.context, out.render_buffer, d / 4);
    const float scale = out.volume_scale.load(std::memory_order_relaxed);
    const float* values = &out.render_buffer[0].left;
    if (out.regions[0].data != nullptr) {
      convert(out, values, out.regions[0], scale);
      values += out.regions[0].bytes / 2;
    }
    if (out.regions[1].data != nullptr) convert(out, values, out.regions[1], scale);
    if (status == DeviceStatus::kOk) device.unlock(out.regions);
    return;
  }
}

void render_main(AudioOutput* out) {
  raise_thread_priority();
  while (out->quit_requested.load(std::memory_order_relaxed) == 0 &&
         !out->lost.load(std::memory_order_relaxed)) {
    out->wake_event.wait_for(kRefillWaitMs);
    refill(*out);
  }
  out->thread_ended.set();
}

// Waits for a render thread that outlived an earlier close.
bool settle_lingering_thread(AudioOutput& out) {
  if (!out.thread_lingers) return true;
  if (!out.thread_ended.wait_for(kCloseWaitMs)) return false;
  out.thread_lingers = false;
  return true;
}

int fail_start(AudioOutput& out, SoundDevice* device, const char* what) {
  set_error(out, what, device);
  if (device != nullptr) device->release();
  out.device = nullptr;
  return 0;
}

}  // namespace

void audio_set_device(SoundDevice* device) { selected_device = device; }

AlsaDevice& audio_default_device() { return default_device(); }

SoundDevice* audio_null_device() {
  static NullDevice device;
  return &device;
}

int audio_start(FillCallback callback, void* context, void* window) {
  AudioOutput& out = output();
  if (out.running) audio_close();
  if (!settle_lingering_thread(out)) {
    std::snprintf(out.error, sizeof out.error, "the previous render thread has not ended");
    return 0;
  }

  out.device = nullptr;
  out.fill_callback = callback;
  out.context = context;
  out.volume_scale = 0.0f;
  out.quit_requested = 0;
  out.regions[0] = out.regions[1] = {nullptr, 0};
  out.play_cursor = 0;
  out.write_cursor = 0;
  out.position_cursor = 0;
  out.bytes_written = kStartPosition;
  out.last_position = kStartPosition;
  out.format = {};
  std::memset(out.render_buffer, 0, sizeof out.render_buffer);
  out.lost = false;
  out.error[0] = '\0';
  out.values_converted = 0;
  out.values_at_ceiling = 0;

  SoundDevice* device = selected_device != nullptr ? selected_device : &default_device();
  if (!device->open(kOutputFormat, kDeviceBufferBytes, window)) {
    return fail_start(out, device, "cannot open the sound device");
  }
  out.format = kOutputFormat;

  DeviceRegion whole[2];
  if (device->lock(0, kDeviceBufferBytes, whole) != DeviceStatus::kOk) {
    return fail_start(out, device, "cannot lock the sound buffer");
  }
  for (const DeviceRegion& r : whole) {
    if (r.data != nullptr) std::memset(r.data, 0, r.bytes);
  }
  if (!device->unlock(whole)) return fail_start(out, device, "cannot unlock the sound buffer");

  out.wake_event.reset();
  out.thread_ended.reset();
  if (!device->play()) return fail_start(out, device, "cannot start the sound buffer");
  out.volume_scale = kFullScale;
  out.device = device;

  try {
    out.render_thread = std::thread(render_main, &out);
  } catch (const std::system_error&) {
    return fail_start(out, device, "cannot start the render thread");
  }
  out.running = true;
  return ~0;
}

void audio_close() {
  AudioOutput& out = output();
  out.quit_requested = 1;
  if (out.render_thread.joinable()) {
    if (out.thread_ended.wait_for(kCloseWaitMs)) {
      out.render_thread.join();
    } else {
      out.render_thread.detach();
      out.thread_lingers = true;
    }
  }
  if (!out.running) return;
  out.running = false;
  // The device object outlives its release, so a lingering thread stays safe.
  out.device->release();
}

int32_t audio_position() {
  AudioOutput& out = output();
  std::lock_guard<std::mutex> guard(out.lock);
  if (!out.running) return out.last_position;
  uint32_t q = 0;
  if (out.device->play_cursor(q) != DeviceStatus::kOk) return out.last_position;
  out.position_cursor = q & kBufferMask;
  const uint32_t d = (out.position_cursor - out.write_cursor) & kBufferMask;
  if (d < kPositionSlack) {
    out.last_position = static_cast<int32_t>(static_cast<uint32_t>(out.bytes_written) + d);
  }
  return out.last_position;
}

void audio_clipping(uint64_t* values, uint64_t* at_ceiling) {
  AudioOutput& out = output();
  *values = out.values_converted.load(std::memory_order_relaxed);
  *at_ceiling = out.values_at_ceiling.load(std::memory_order_relaxed);
}

void audio_set_volume(float volume) {
  output().volume_scale.store(volume * kFullScale, std::memory_order_relaxed);
}

void audio_wake() { output().wake_event.set(); }

void audio_lock() { output().lock.lock(); }

void audio_unlock() { output().lock.unlock(); }

const char* audio_error() { return output().error; }

bool audio_lost() { return output().lost.load(std::memory_order_acquire); }

}  // namespace pel
