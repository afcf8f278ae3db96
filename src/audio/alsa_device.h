// The sound device on ALSA: the looping buffer lives in memory and a writer
// thread streams it, in order and without end, into the "default" PCM. The play
// cursor is the byte of the loop being heard: bytes streamed minus the PCM's delay,
// measured whenever the writer wakes and carried forward by the clock between.
// When the PCM stops, the cursor stops with it, and a restarted PCM plays on from
// the cursor; a PCM that fails for good is closed and opened again for a while
// (a sound server that restarts) before the device counts as gone.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_device.h"

namespace pel {

inline constexpr const char* kAlsaDeviceName = "default";
// The longest PCM name a device takes, terminator included.
inline constexpr size_t kAlsaNameBytes = 128;

// A PCM that ALSA's configuration offers for playback: its name, as
// snd_pcm_open takes it, and its description on one line.
struct AlsaPcmName {
  std::string name;
  std::string description;
};
// Every PCM ALSA names for playback (hints: the cards' devices, the sound
// servers' plugins, what the user's configuration shows), in ALSA's order.
// False, with *error saying why, when ALSA cannot list them.
bool alsa_playback_pcms(std::vector<AlsaPcmName>* out, std::string* error);

// Where the cursor moves between two measurements of the PCM's delay. The writer
// measured `heard` bytes heard and, while the PCM runs, the time `origin_ns` at
// which byte 0 was heard on the clock the sample rate carries forward; `now_ns`
// on that clock gives heard + the bytes played since, but never more than the
// `written` bytes that ALSA has and never less than the `shown` cursor, so the
// cursor neither runs past the data nor steps back when a measurement comes in
// late. kStopped as origin (the PCM is not running) gives the measured bytes.
// Bytes count whole frames of bytes_per_frame.
inline constexpr int64_t kStopped = INT64_MIN;
uint64_t heard_bytes_at(uint64_t heard, int64_t origin_ns, int64_t now_ns, uint64_t written,
                        uint64_t shown, uint32_t frames_per_second, uint32_t bytes_per_frame);

// What the writer makes of one reading of the PCM. The PCM holds buffer_frames,
// of which the writer keeps at most queue_frames filled; avail (room in the
// buffer, as snd_pcm_avail_update counts it) and delay (frames written but not
// yet heard) come from one snd_pcm_avail_delay, written_frames are all the
// writer has handed to the PCM since it was last prepared.
struct AlsaReading {
  int64_t avail;
  int64_t delay;
  bool running;
  uint64_t written_frames;
  int64_t now_ns;
};

// Whether a running PCM moves: the most frames it has taken from its buffer and
// the most it has played out by its delay, each with when it last grew. Either
// one standing still for kAlsaStallNs means the stream has stopped, whatever
// its state says. The watch starts at the first reading of a running PCM.
struct AlsaWatch {
  bool running;
  uint64_t taken;
  int64_t taken_ns;
  uint64_t heard;
  int64_t heard_ns;
};

// Twice the queue: a playing stream takes all it holds twice over meanwhile.
inline constexpr int64_t kAlsaStallNs = 400000000;

struct AlsaStep {
  // The stream has run dry or stands still: restart it rather than write.
  bool underrun;
  // Frames to write now.
  uint64_t write_frames;
  // Frames written but not yet heard, for the cursor: the delay, but never less
  // than the buffer still holds and never more than was written.
  uint64_t queued_frames;
};

// The writer fills what avail says is free, never what the delay implies: a
// delay that stops moving then cannot stop the writing. A running stream whose
// buffer is empty (avail at least the buffer) or whose delay is negative has
// underrun; one that neither takes frames nor plays them out for kAlsaStallNs
// stands still, which is treated the same. The watch follows the readings.
AlsaStep alsa_writer_step(AlsaWatch& watch, const AlsaReading& reading, uint64_t buffer_frames,
                          uint64_t queue_frames);

class AlsaDevice final : public SoundDevice {
 public:
  AlsaDevice() { set_name(kAlsaDeviceName); }
  // The PCM the next open plays on, such as "hw:1,0" or "pulse"; false, and
  // the name kept, when it is empty or kAlsaNameBytes or longer. Not while open.
  bool set_name(const char* name);
  const char* name() const { return name_; }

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
  void write_loop();
  // Opens the PCM and sets it up for the format; stage and err say what failed.
  bool open_pcm(const char*& stage, int& err);
  // Tops ALSA's queue up from the loop and measures where the PCM plays; false
  // when the PCM failed (err says how). wrote tells whether a frame went out.
  bool top_up(int& err, bool& wrote);
  // Stops the cursor where the clock has carried it, until the next measurement.
  void stop_clock();
  // Stops the cursor and makes it the next byte to stream: what ALSA held is
  // dropped with the PCM's queue, so it is streamed again.
  void hold_cursor();
  bool recover(int err);
  // After an error recovery could not mend: waits before the next try; once
  // nothing has worked for a while, closes the PCM and opens it again until it
  // comes back or long enough has passed to give it up. False once it is gone.
  bool retry_later(int err);
  bool reconnect(const char* why);
  // Sleeps in short steps, ending early when the device is released.
  void nap(int ms);
  void set_error(const char* what, const char* why);

  snd_pcm_t* pcm_ = nullptr;
  AudioFormat format_{};
  std::atomic<bool> open_{false};
  // Set by the writer, after error_, when the PCM stopped working for good.
  std::atomic<bool> gone_{false};
  // Failed recoveries in a row, each followed by a wait.
  int failed_retries_ = 0;
  AlsaWatch watch_{};
  // Whether the PCM has taken a frame since it was last restarted: a stream that
  // stands still again straight after a restart is not mended by another.
  bool played_since_restart_ = false;
  // consumed_ when the PCM was last prepared.
  uint64_t restart_at_ = 0;
  // When the writer first had to open the PCM anew since it last played, or
  // kStopped; the device is given up kGiveUpNs after it.
  int64_t failing_since_ns_ = kStopped;
  std::thread writer_;
  std::atomic<bool> quit_{false};
  // Bytes of the loop streamed into ALSA, and of those the bytes heard at the
  // last measurement, with the time the stream started as that measurement puts
  // it (kStopped while the PCM does not run); all count from open, and the
  // cursor last handed out, which never steps back.
  std::atomic<uint64_t> consumed_{0};
  std::atomic<uint64_t> heard_{0};
  std::atomic<int64_t> origin_ns_{kStopped};
  std::atomic<uint64_t> shown_{0};
  uint32_t frames_per_second_ = 0;
  uint32_t bytes_per_frame_ = 4;
  // The PCM's buffer, the most the writer queues in it and the part of it whose
  // playing wakes the writer.
  snd_pcm_uframes_t buffer_frames_ = 0;
  snd_pcm_uframes_t queue_frames_ = 0;
  snd_pcm_uframes_t step_frames_ = 0;
  // Publishes what unlock wrote to the writer thread.
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> underruns_{0};
  uint32_t size_ = kDeviceBufferBytes;
  alignas(16) uint8_t ring_[kDeviceBufferBytes];
  char error_[kAlsaNameBytes + 384] = "";  // room for the reason after the longest name
  char name_[kAlsaNameBytes] = "";
};

}  // namespace pel
