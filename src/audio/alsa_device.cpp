#include "audio/alsa_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// A pass that wrote nothing does not wait on ALSA, which may well call the PCM
// ready again at once, but sleeps this long: the writer never spins.
constexpr int kIdleMs = 10;
// After an error that recovery could not mend, the writer tries again this late;
// once kReopenAfterRetries tries in a row (half a second) have failed, a passing
// fault is over and the PCM is gone (its server ended, its card was unplugged).
// It is then closed and opened again every kReopenMs, since a sound server that
// restarts comes back within seconds, and given up kGiveUpNs later.
constexpr int kRetryMs = 50;
constexpr int kReopenAfterRetries = 10;
constexpr int kReopenMs = 500;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kGiveUpNs = 30 * kNanosPerSecond;
// The longest step of a sleep, which is how late a release may find the writer.
constexpr int kNapStepMs = 50;
// What top_up reports for a running PCM that has run dry or stands still.
constexpr int kUnderrun = -EPIPE;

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

AlsaStep alsa_writer_step(AlsaWatch& watch, const AlsaReading& reading, uint64_t buffer_frames,
                          uint64_t queue_frames) {
  const uint64_t room =
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(reading.avail, 0)), buffer_frames);
  const uint64_t held = std::min(buffer_frames - room, reading.written_frames);
  AlsaStep step{};
  step.queued_frames = std::min(
      std::max(static_cast<uint64_t>(std::max<int64_t>(reading.delay, 0)), held), reading.written_frames);
  // queue_frames is at most the buffer, so this is never more than the room.
  step.write_frames = held < queue_frames ? queue_frames - held : 0;
  const uint64_t taken = reading.written_frames - held;
  const uint64_t heard = reading.written_frames - step.queued_frames;
  if (!reading.running || !watch.running) {
    watch = {reading.running, taken, reading.now_ns, heard, reading.now_ns};
    if (!reading.running) return step;
  }
  if (taken > watch.taken) watch.taken = taken, watch.taken_ns = reading.now_ns;
  if (heard > watch.heard) watch.heard = heard, watch.heard_ns = reading.now_ns;
  // With the default stop threshold ALSA itself calls both of the first two an
  // underrun; plugins that hide underruns report them so instead.
  if (reading.avail >= static_cast<int64_t>(buffer_frames) || reading.delay < 0 ||
      reading.now_ns - std::min(watch.taken_ns, watch.heard_ns) >= kAlsaStallNs) {
    step.underrun = true;
    step.write_frames = 0;
  }
  return step;
}

void AlsaDevice::set_error(const char* what, const char* why) {
  std::snprintf(error_, sizeof error_, "%s ALSA device \"%s\": %s", what, name_, why);
}

bool AlsaDevice::set_name(const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0 || length >= sizeof name_) return false;
  std::memcpy(name_, name, length + 1);
  return true;
}

bool alsa_playback_pcms(std::vector<AlsaPcmName>* out, std::string* error) {
  out->clear();
  void** hints = nullptr;
  const int err = snd_device_name_hint(-1, "pcm", &hints);
  if (err < 0) {
    *error = snd_strerror(err);
    return false;
  }
  for (void** hint = hints; *hint != nullptr; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* description = snd_device_name_get_hint(*hint, "DESC");
    char* io = snd_device_name_get_hint(*hint, "IOID");
    // No IOID means both ways; "Input" alone cannot play.
    if (name != nullptr && (io == nullptr || std::strcmp(io, "Output") == 0)) {
      std::string text = description != nullptr ? description : "";
      for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, ", ");
      out->push_back({name, text});
    }
    std::free(name);
    std::free(description);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return true;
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
  format_ = format;
  const char* stage = "";
  int err = 0;
  // A plugin may start threads of its own as it opens (a sound server's client
  // loop, which carries every frame to the server); they take the scheduling of
  // the thread that opens the PCM, so they are made as the writer will be. The
  // writer opens the PCM anew from its own raised priority.
  const ThreadScheduling caller = current_thread_scheduling();
  raise_thread_priority();
  const bool opened = open_pcm(stage, err);
  restore_thread_scheduling(caller);
  if (!opened) {
    set_error(stage, snd_strerror(err));
    return false;
  }
  size_ = buffer_bytes;
  frames_per_second_ = format.samples_per_second;
  bytes_per_frame_ = format.block_align;
  consumed_ = 0;
  heard_ = 0;
  origin_ns_ = kStopped;
  shown_ = 0;
  underruns_ = 0;
  failed_retries_ = 0;
  watch_ = {};
  played_since_restart_ = false;
  restart_at_ = 0;
  failing_since_ns_ = kStopped;
  gone_ = false;
  std::memset(ring_, 0, sizeof ring_);
  open_ = true;
  return true;
}

bool AlsaDevice::open_pcm(const char*& stage, int& err) {
  stage = "cannot open";
  err = snd_pcm_open(&pcm_, name_, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) {
    pcm_ = nullptr;
    return false;
  }
  stage = "cannot set up";
  err = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           format_.channels, format_.samples_per_second, 1, kQueueUs);
  snd_pcm_uframes_t buffer_frames = 0;
  snd_pcm_uframes_t period_frames = 0;
  if (err >= 0) err = snd_pcm_get_params(pcm_, &buffer_frames, &period_frames);
  const snd_pcm_uframes_t queue_frames =
      std::min<snd_pcm_uframes_t>(buffer_frames, frames_in(kQueueUs * 1000ull, format_.samples_per_second));
  const snd_pcm_uframes_t step_frames =
      std::min<snd_pcm_uframes_t>(queue_frames / 2, frames_in(kStepUs * 1000ull, format_.samples_per_second));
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
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return false;
  }
  buffer_frames_ = buffer_frames;
  queue_frames_ = queue_frames;
  step_frames_ = step_frames;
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

void AlsaDevice::stop_clock() {
  const uint64_t at = heard_bytes_at(heard_.load(std::memory_order_relaxed),
                                     origin_ns_.load(std::memory_order_relaxed), monotonic_ns(),
                                     consumed_.load(std::memory_order_relaxed),
                                     shown_.load(std::memory_order_relaxed), frames_per_second_,
                                     bytes_per_frame_);
  // The clock stops first, so no reader carries the cursor on meanwhile.
  origin_ns_.store(kStopped, std::memory_order_release);
  heard_.store(at, std::memory_order_release);
}

void AlsaDevice::hold_cursor() {
  stop_clock();
  const uint64_t at = heard_.load(std::memory_order_relaxed);
  consumed_.store(at, std::memory_order_release);
  restart_at_ = at;
  watch_ = {};
  played_since_restart_ = false;
}

bool AlsaDevice::recover(int err) {
  bool recovered = false;
  if (err == kUnderrun) {
    underruns_.fetch_add(1, std::memory_order_relaxed);
    hold_cursor();
    // A stream that stands still is still running: it has to be stopped before
    // it can be prepared again.
    snd_pcm_drop(pcm_);
    recovered = snd_pcm_prepare(pcm_) >= 0;
  } else {
    // Nothing can be measured until the PCM works again.
    stop_clock();
    recovered = snd_pcm_recover(pcm_, err, 1) >= 0;
    // A recovery that prepared the PCM dropped what it held; one that did not
    // (a wait cut short by a signal, a resume) keeps it queued.
    if (recovered && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) hold_cursor();
  }
  if (recovered) failed_retries_ = 0;
  return recovered;
}

bool AlsaDevice::retry_later(int err) {
  if (++failed_retries_ >= kReopenAfterRetries) return reconnect(snd_strerror(err));
  nap(kRetryMs);
  return true;
}

bool AlsaDevice::reconnect(const char* why) {
  hold_cursor();
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
  // A PCM that opens but does not play does not put the end off.
  if (failing_since_ns_ == kStopped) failing_since_ns_ = monotonic_ns();
  const int64_t give_up_ns = failing_since_ns_ + kGiveUpNs;
  while (!quit_.load(std::memory_order_relaxed)) {
    nap(kReopenMs);
    if (quit_.load(std::memory_order_relaxed)) break;
    const char* stage = "";
    int err = 0;
    if (open_pcm(stage, err)) {
      failed_retries_ = 0;
      return true;
    }
    if (monotonic_ns() >= give_up_ns) {
      set_error("lost the", why);
      gone_.store(true, std::memory_order_release);
      break;
    }
  }
  return false;
}

void AlsaDevice::nap(int ms) {
  while (ms > 0 && !quit_.load(std::memory_order_relaxed)) {
    const int step = std::min(ms, kNapStepMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    ms -= step;
  }
}

bool AlsaDevice::top_up(int& err, bool& wrote) {
  wrote = false;
  // One call gives the room as snd_pcm_avail_update counts it and the delay,
  // both at the same moment.
  snd_pcm_sframes_t avail = 0;
  snd_pcm_sframes_t delay = 0;
  err = snd_pcm_avail_delay(pcm_, &avail, &delay);
  const snd_pcm_state_t state = snd_pcm_state(pcm_);
  uint64_t consumed = consumed_.load(std::memory_order_relaxed);
  if (err < 0 && state == SND_PCM_STATE_PREPARED) {
    // Some plugins know no delay before the stream has started; nothing written
    // to a prepared PCM has been heard.
    avail = snd_pcm_avail_update(pcm_);
    delay = static_cast<snd_pcm_sframes_t>((consumed - restart_at_) / bytes_per_frame_);
    err = avail < 0 ? static_cast<int>(avail) : 0;
  }
  if (err < 0) return false;
  const int64_t now = monotonic_ns();
  const bool running = state == SND_PCM_STATE_RUNNING;

  const AlsaReading reading{avail, delay, running, (consumed - restart_at_) / bytes_per_frame_, now};
  const AlsaStep step = alsa_writer_step(watch_, reading, buffer_frames_, queue_frames_);
  if (running && watch_.taken > 0) {
    played_since_restart_ = true;
    failing_since_ns_ = kStopped;
  }
  if (step.underrun) {
    err = kUnderrun;
    return false;
  }
  const uint64_t heard = std::max(consumed - step.queued_frames * bytes_per_frame_,
                                  heard_.load(std::memory_order_relaxed));
  heard_.store(heard, std::memory_order_release);
  origin_ns_.store(running ? now - nanos_of(heard / bytes_per_frame_, frames_per_second_) : kStopped,
                   std::memory_order_release);

  uint64_t frames = step.write_frames;
  generation_.load(std::memory_order_acquire);
  // Straight from the loop, in two pieces where it wraps.
  while (frames > 0) {
    const uint32_t at = static_cast<uint32_t>(consumed % size_);
    const uint64_t piece = std::min<uint64_t>(frames, (size_ - at) / bytes_per_frame_);
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, ring_ + at, piece);
    if (written == -EAGAIN) break;
    if (written < 0) {
      err = static_cast<int>(written);
      return false;
    }
    if (written > 0) wrote = true;
    consumed += static_cast<uint64_t>(written) * bytes_per_frame_;
    consumed_.store(consumed, std::memory_order_release);
    frames -= static_cast<uint64_t>(written);
    if (static_cast<uint64_t>(written) < piece) break;
  }
  failed_retries_ = 0;
  return true;
}

void AlsaDevice::write_loop() {
  raise_thread_priority();
  while (!quit_.load(std::memory_order_relaxed)) {
    int err = 0;
    bool wrote = false;
    if (!top_up(err, wrote)) {
      // Standing still again straight after a restart: this PCM will not play,
      // so it is opened anew.
      if (err == kUnderrun && !played_since_restart_) {
        if (!reconnect("the stream stands still")) return;
        continue;
      }
      if (!recover(err) && !retry_later(err)) return;
      continue;
    }
    if (!wrote) {
      nap(kIdleMs);
      continue;
    }
    // Until a step of the queue has played, as ALSA tells.
    const int ready = snd_pcm_wait(pcm_, kWaitMs);
    if (ready < 0 && !recover(ready) && !retry_later(ready)) return;
  }
}

}  // namespace pel
