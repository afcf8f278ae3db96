// Waits, in tests, for the render thread to finish a refill with the scripted device.
#pragma once

#include "audio/audio_output.h"
#include "support/scripted_device.h"

namespace pel::test {

// Wakes the render thread and returns once a refill that read the device's
// current cursor has finished (a refill holds the lock from its cursor read on).
// False when no refill came within two seconds.
inline bool wait_for_refill(ScriptedDevice& device) {
  const uint32_t reads = device.cursor_reads();
  audio_wake();
  if (!device.wait_cursor_reads(reads, 2000)) return false;
  audio_lock();
  audio_unlock();
  return true;
}

}  // namespace pel::test
