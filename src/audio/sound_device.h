// The sound device as the audio output sees it: one looping buffer of 16-bit PCM
// that plays on its own, can be locked in one or two regions and reports where
// it is playing.
#pragma once

#include <cstdint>

namespace pel {

// The output format, laid out as a PCM wave format block.
struct AudioFormat {
  uint16_t format_tag;  // 1 = integer PCM
  uint16_t channels;
  uint32_t samples_per_second;
  uint32_t average_bytes_per_second;
  uint16_t block_align;
  uint16_t bits_per_sample;
};

// 16-bit signed little-endian stereo at 44.1 kHz, left first.
inline constexpr AudioFormat kOutputFormat{1, 2, 44100, 176400, 4, 16};
inline constexpr uint32_t kDeviceBufferBytes = 65536;

enum class DeviceStatus {
  kOk,
  kLost,    // the buffer's memory was taken away; restore() gets it back
  kFailed,  // anything else; nothing was done
  kGone,    // the device went away while open (unplugged, its server ended); nothing
            // brings it back, and error() says what happened
};

// A writable stretch of the device buffer; data is null when the stretch is absent.
struct DeviceRegion {
  void* data;
  uint32_t bytes;
};

// Every operation may be called on any one thread at a time; after release()
// every operation fails harmlessly, and region memory handed out earlier stays
// valid, so a render thread that outlived its close cannot crash on it.
// The regions of a looping buffer for bytes bytes from offset, split where the
// stretch wraps past the end; what every device's lock hands out.
inline void split_regions(uint8_t* buffer, uint32_t size, uint32_t offset, uint32_t bytes,
                          DeviceRegion regions[2]) {
  const uint32_t first = bytes < size - offset ? bytes : size - offset;
  regions[0] = {buffer + offset, first};
  regions[1] = bytes > first ? DeviceRegion{buffer, bytes - first} : DeviceRegion{nullptr, 0};
}

class SoundDevice {
 public:
  // Opens the device with one looping buffer of buffer_bytes in the given format,
  // silent and not yet playing. The window is the program's window where the
  // platform needs one. On failure error() says why.
  virtual bool open(const AudioFormat& format, uint32_t buffer_bytes, void* window) = 0;
  // The writable regions for bytes bytes from offset: the first up to the end of
  // the buffer, the second from its start when the stretch wraps.
  virtual DeviceStatus lock(uint32_t offset, uint32_t bytes, DeviceRegion regions[2]) = 0;
  virtual bool unlock(const DeviceRegion regions[2]) = 0;
  // Starts the buffer playing, looping, from offset 0.
  virtual bool play() = 0;
  // Byte offset in the buffer of the sample being heard now.
  virtual DeviceStatus play_cursor(uint32_t& cursor) = 0;
  virtual bool restore() = 0;
  virtual void release() = 0;
  // Why the last operation failed, or an empty text.
  virtual const char* error() const = 0;

 protected:
  ~SoundDevice() = default;
};

}  // namespace pel
