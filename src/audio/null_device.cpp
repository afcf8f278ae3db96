/*
 * Backs the device interface with plain memory: open sets the loop size that lock checks against
 * and splits by, and the other calls keep no state.
 */
#include "audio/null_device.h"

namespace pel {

bool NullDevice::open(const AudioFormat&, uint32_t buffer_bytes, void*) {
  if (buffer_bytes == 0 || buffer_bytes > kDeviceBufferBytes) return false;
  size_ = buffer_bytes;
  return true;
}

DeviceStatus NullDevice::lock(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) {
  // A range may run past the loop's end: with size 65536, offset 65000 and 1000 bytes pass, but
  // offset 65536 fails.
  if (offset >= size_ || bytes > size_) return DeviceStatus::kFailed;
  split_regions(buffer_, size_, offset, bytes, regions);
  return DeviceStatus::kOk;
}

bool NullDevice::unlock(const DeviceRegion*) { return true; }
bool NullDevice::play() { return true; }

DeviceStatus NullDevice::play_cursor(uint32_t& cursor) {
  // Equals the write cursor audio_start sets, so refill gets d == 0 and returns before the
  // callback.
  cursor = 0;
  return DeviceStatus::kOk;
}

bool NullDevice::restore() { return true; }
void NullDevice::release() {}
const char* NullDevice::error() const { return ""; }

}  // namespace pel
