// A sound device driven by a test: the test sets the play cursor, arranges lost
// buffers and failures, and reads back what was written and asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio/sound_device.h"

namespace pel {

class ScriptedDevice final : public SoundDevice {
 public:
  struct LockCall {
    uint32_t offset;
    uint32_t bytes;
  };
  static constexpr int kLockLog = 256;

  bool open(const AudioFormat& format, uint32_t buffer_bytes, void* window) override;
  DeviceStatus lock(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) override;
  bool unlock(const DeviceRegion regions[2]) override;
  bool play() override;
  DeviceStatus play_cursor(uint32_t& cursor) override;
  bool restore() override;
  void release() override;
  const char* error() const override;

  // What the device will do. Counts apply to the next calls of that operation.
  void fail_open(const char* reason);
  void fail_play();
  void fail_locks(int count);
  void lose_locks(int count);
  void lose_cursor_reads(int count);
  // From now on the device is gone: cursor reads and locks report kGone, restore
  // fails and error() gives the reason, as when a device is unplugged.
  void disappear(const char* reason);
  void set_cursor(uint32_t cursor);
  // A cursor seen only by reads from the calling thread, as when the render
  // thread has fallen behind a cursor that has moved on.
  void set_cursor_for_this_thread(uint32_t cursor);
  // Plays as fast as it is refilled, for long runs in little time: from now on
  // every refill (a lock) moves the cursor on by step bytes and calls
  // after_refill (audio_wake makes the next refill come at once), until bytes
  // have been played; then the cursor rests. With failing locks the refills
  // still count and call back but convert nothing, which is quicker still.
  void run_ahead(uint32_t step, uint64_t bytes, void (*after_refill)());
  // Waits until a run ahead has played all its bytes; false on timeout.
  bool wait_run_ahead(int timeout_ms) const;
  // Fills the buffer with one byte, to see what a refill leaves untouched.
  void fill_buffer(uint8_t byte);

  // What the device saw.
  uint32_t cursor_reads() const;
  // Waits until more than `reads` cursor reads have been made; false on timeout.
  bool wait_cursor_reads(uint32_t reads, int timeout_ms) const;
  int lock_calls() const;
  LockCall lock_call(int index) const;  // index < kLockLog, oldest first
  int unlock_calls() const;
  int restores() const;
  bool opened() const;
  bool playing() const;
  bool released() const;
  // The 16-bit value at a byte offset of the buffer.
  int16_t value(uint32_t byte_offset) const;

 private:
  DeviceStatus lock_status(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]);

  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  bool fail_open_ = false;
  bool fail_play_ = false;
  int fail_locks_ = 0;
  int lose_locks_ = 0;
  int lose_reads_ = 0;
  uint32_t cursor_ = 0;
  std::thread::id private_reader_;
  uint32_t private_cursor_ = 0;
  uint32_t reads_ = 0;
  int lock_calls_ = 0;
  LockCall locks_[kLockLog] = {};
  int unlock_calls_ = 0;
  int restores_ = 0;
  bool opened_ = false;
  bool playing_ = false;
  bool released_ = false;
  bool gone_ = false;
  uint32_t ahead_step_ = 0;
  uint64_t ahead_left_ = 0;
  void (*after_refill_)() = nullptr;
  uint32_t size_ = kDeviceBufferBytes;
  char error_[128] = "";
  alignas(16) uint8_t buffer_[kDeviceBufferBytes] = {};
};

}  // namespace pel
