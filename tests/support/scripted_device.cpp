/*
 * Acts as a sound device in memory, so a test can script what its user meets. Setters arm
 * failures, losses and cursor moves; the device calls act on them and record themselves for the
 * test to read back. One mutex guards the script and the counters, as the test and a render thread
 * may both call in. Lock and play_cursor also notify read_, on which the two wait methods sleep.
 */
#include "support/scripted_device.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace pel {

bool ScriptedDevice::open(const AudioFormat&, uint32_t buffer_bytes, void*) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The upper limit is the fixed size of buffer_. A refused open leaves size_ and the flags as
  // they were.
  if (fail_open_ || buffer_bytes == 0 || buffer_bytes > kDeviceBufferBytes) return false;
  size_ = buffer_bytes;
  opened_ = true;
  released_ = false;
  return true;
}

DeviceStatus ScriptedDevice::lock(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) {
  void (*after)() = nullptr;
  DeviceStatus status;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The log is a ring of 256 slots, so the 257th call overwrites slot 0.
    locks_[lock_calls_ % kLockLog] = {offset, bytes};
    ++lock_calls_;
    // The cursor moves before lock_status decides, so a failing lock still counts as a refill.
    // With run_ahead(400, 1000, f), run_ahead itself moves 400, the next two locks move 400 and
    // 200, and then the cursor rests.
    if (ahead_left_ > 0) {
      // The refill asking for this stretch is under way; the device plays on.
      const uint32_t step = ahead_left_ < ahead_step_ ? static_cast<uint32_t>(ahead_left_) : ahead_step_;
      cursor_ = (cursor_ + step) % size_;
      ahead_left_ -= step;
      after = after_refill_;
    }
    status = lock_status(offset, bytes, regions);
  }
  read_.notify_all();
  // Called with mutex_ free: the mutex is not recursive, so a callback that used the device would
  // otherwise deadlock.
  if (after != nullptr) after();
  return status;
}

// The caller holds mutex_. A gone device answers first and uses up no counts. Losses come before
// failures: lose_locks(2) with fail_locks(1) gives valid requests kLost, kLost, kFailed, then kOk.
DeviceStatus ScriptedDevice::lock_status(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) {
  if (gone_) return DeviceStatus::kGone;
  if (lose_locks_ > 0) {
    --lose_locks_;
    return DeviceStatus::kLost;
  }
  if (fail_locks_ > 0 || released_ || offset >= size_ || bytes > size_) {
    if (fail_locks_ > 0) --fail_locks_;
    return DeviceStatus::kFailed;
  }
  split_regions(buffer_, size_, offset, bytes, regions);
  return DeviceStatus::kOk;
}

bool ScriptedDevice::unlock(const DeviceRegion*) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++unlock_calls_;
  return !released_;
}

bool ScriptedDevice::play() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fail_play_ || released_) return false;
  playing_ = true;
  return true;
}

DeviceStatus ScriptedDevice::play_cursor(uint32_t& cursor) {
  DeviceStatus status = DeviceStatus::kOk;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before the outcome is chosen, so lost and failed reads also satisfy
    // wait_cursor_reads. The cursor argument is written only with kOk.
    ++reads_;
    if (released_) {
      status = DeviceStatus::kFailed;
    } else if (gone_) {
      status = DeviceStatus::kGone;
    } else if (lose_reads_ > 0) {
      --lose_reads_;
      status = DeviceStatus::kLost;
    } else if (private_reader_ == std::this_thread::get_id()) {
      cursor = private_cursor_;
    } else {
      cursor = cursor_;
    }
  }
  read_.notify_all();
  return status;
}

bool ScriptedDevice::restore() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Armed loss counts stay, so a restored buffer can be lost again at once.
  ++restores_;
  return !gone_;
}

void ScriptedDevice::release() {
  std::lock_guard<std::mutex> guard(mutex_);
  released_ = true;
  playing_ = false;
}

const char* ScriptedDevice::error() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return error_;
}

void ScriptedDevice::fail_open(const char* reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_open_ = true;
  std::snprintf(error_, sizeof error_, "%s", reason);
}

void ScriptedDevice::fail_play() {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_play_ = true;
}

void ScriptedDevice::fail_locks(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_locks_ = count;
}

void ScriptedDevice::lose_locks(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  lose_locks_ = count;
}

void ScriptedDevice::lose_cursor_reads(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  lose_reads_ = count;
}

void ScriptedDevice::disappear(const char* reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  gone_ = true;
  playing_ = false;
  std::snprintf(error_, sizeof error_, "%s", reason);
}

void ScriptedDevice::set_cursor(uint32_t cursor) {
  std::lock_guard<std::mutex> guard(mutex_);
  cursor_ = cursor;
}

// There is one private slot, so a call from a second thread takes it over. Until the first call
// private_reader_ holds the default id, which matches no running thread.
void ScriptedDevice::set_cursor_for_this_thread(uint32_t cursor) {
  std::lock_guard<std::mutex> guard(mutex_);
  private_reader_ = std::this_thread::get_id();
  private_cursor_ = cursor;
}

void ScriptedDevice::run_ahead(uint32_t step, uint64_t bytes, void (*after_refill)()) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ahead_step_ = step;
    ahead_left_ = bytes;
    after_refill_ = after_refill;
    // Zero bytes ends a run under way without moving the cursor or calling back.
    if (bytes == 0) return;
    const uint32_t first = bytes < step ? static_cast<uint32_t>(bytes) : step;
    cursor_ = (cursor_ + first) % size_;
    ahead_left_ -= first;
  }
  if (after_refill != nullptr) after_refill();
}

bool ScriptedDevice::wait_run_ahead(int timeout_ms) const {
  std::unique_lock<std::mutex> guard(mutex_);
  // Waiting frees mutex_, so lock can play the run on. With no run set this returns true at once.
  return read_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return ahead_left_ == 0; });
}

void ScriptedDevice::fill_buffer(uint8_t byte) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::memset(buffer_, byte, sizeof buffer_);
}

uint32_t ScriptedDevice::cursor_reads() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return reads_;
}

bool ScriptedDevice::wait_cursor_reads(uint32_t reads, int timeout_ms) const {
  std::unique_lock<std::mutex> guard(mutex_);
  // Strictly more: given 5, it waits for the sixth read, or returns at once if that has been made.
  return read_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                        [&] { return reads_ > reads; });
}

int ScriptedDevice::lock_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lock_calls_;
}

ScriptedDevice::LockCall ScriptedDevice::lock_call(int index) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return locks_[index % kLockLog];
}

int ScriptedDevice::unlock_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return unlock_calls_;
}

int ScriptedDevice::restores() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return restores_;
}

bool ScriptedDevice::opened() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return opened_;
}

bool ScriptedDevice::playing() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return playing_;
}

bool ScriptedDevice::released() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return released_;
}

int16_t ScriptedDevice::value(uint32_t byte_offset) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int16_t v;
  // Offsets wrap at the opened size, and memcpy reads the value without needing alignment.
  std::memcpy(&v, buffer_ + (byte_offset % size_), sizeof v);
  return v;
}

}  // namespace pel
