// A sound device that accepts everything and never plays: its play cursor stands
// at 0, so an output on it never asks its callback for samples.
#pragma once

#include "audio/sound_device.h"

namespace pel {

class NullDevice final : public SoundDevice {
 public:
  bool open(const AudioFormat& format, uint32_t buffer_bytes, void* window) override;
  DeviceStatus lock(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) override;
  bool unlock(const DeviceRegion regions[2]) override;
  bool play() override;
  DeviceStatus play_cursor(uint32_t& cursor) override;
  bool restore() override;
  void release() override;
  const char* error() const override;

 private:
  alignas(16) uint8_t buffer_[kDeviceBufferBytes];
  uint32_t size_ = kDeviceBufferBytes;
};

}  // namespace pel
