#include "common/instrument.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace pel {

namespace {

inline constexpr uint32_t kEngineRate = PELODRINE_SONG_RATE;

// The engine frame at which a host frame's MIDI applies: the converter feeds on
// ceil(host frames x 44100 / rate) engine frames, so this is the engine frame
// that is heard at that host frame plus the converter's latency.
uint64_t engine_frame_for(const Instrument& inst, uint64_t host_frame) {
  const double rate = inst.host_rate;
  if (rate == std::floor(rate) && rate < 4294967296.0) {
    const uint64_t r = static_cast<uint64_t>(rate);
    return (host_frame * kEngineRate + r - 1) / r;
  }
  return static_cast<uint64_t>(std::ceil(static_cast<long double>(host_frame) * kEngineRate / rate));
}

// Queues one event at frame of the engine's next render call. When the engine's
// queue is full, renders up to the event first, into the interleaved out or, for
// planar output, into left and right; *done counts the frames so rendered.
void queue_event(Instrument& inst, const InstrumentEvent& ev, uint32_t frame, float* out, float* left,
                 float* right, uint32_t* done) {
  pel_synth* synth = inst.synth;
  const uint32_t at = frame > *done ? frame - *done : 0;
  if (pel_synth_midi(synth, at, ev.bytes, ev.size) != PEL_ERROR_QUEUE_FULL) return;
  if (out != nullptr) {
    pel_synth_render_float(synth, out + static_cast<size_t>(*done) * 2, at);
  } else {
    pel_synth_render_planar(synth, left + *done, right + *done, at);
  }
  *done += at;
  pel_synth_midi(synth, 0, ev.bytes, ev.size);
}

void render_direct(Instrument& inst, float* left, float* right, uint32_t frames) {
  uint32_t done = 0;
  for (uint32_t i = 0; i < inst.event_count; ++i) {
    const InstrumentEvent& ev = inst.events[i];
    queue_event(inst, ev, std::min(ev.frame, frames), nullptr, left, right, &done);
  }
  pel_synth_render_planar(inst.synth, left + done, right + done, frames - done);
  inst.engine_position += frames;
}

void render_converted(Instrument& inst, float* left, float* right, uint32_t frames) {
  Resampler* r = inst.resampler;
  const size_t need = resampler_input_for(r, frames);
  const uint64_t start = inst.engine_position;
  uint32_t next_event = 0;
  size_t rendered = 0;  // engine frames of this call
  size_t produced = 0;  // host frames of this call
  float* const host = inst.host_buffer;
  do {
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(kInstrumentChunk, need - rendered));
    const bool last = rendered + k == need;
    uint32_t done = 0;
    for (; next_event < inst.event_count; ++next_event) {
      const InstrumentEvent& ev = inst.events[next_event];
      const uint64_t e = engine_frame_for(inst, inst.host_position + ev.frame) - start;
      if (e >= rendered + k && !last) break;
      // Events past the engine frames of this call wait at the start of the
      // next one, which is where they fall.
      const uint32_t at = k == 0 || e < rendered ? 0 : static_cast<uint32_t>(std::min<uint64_t>(e - rendered, k));
      queue_event(inst, ev, at, inst.engine_buffer, nullptr, nullptr, &done);
    }
    if (k != 0) pel_synth_render_float(inst.synth, inst.engine_buffer + static_cast<size_t>(done) * 2, k - done);
    produced += resampler_process(r, inst.engine_buffer, k, host + produced * 2, frames - produced);
    rendered += k;
  } while (rendered < need);
  // The converter's queue holds its latency in front of the caller, so this
  // cannot happen; silence is the safe answer if it ever did.
  if (produced < frames) std::memset(host + produced * 2, 0, (frames - produced) * 2 * sizeof(float));
  for (uint32_t i = 0; i < frames; ++i) {
    left[i] = host[2 * i];
    right[i] = host[2 * i + 1];
  }
  inst.engine_position += need;
}

}  // namespace

bool instrument_init(Instrument& inst, double host_rate, const pel_bank* bank, std::string* error) {
  std::memset(static_cast<void*>(&inst), 0, sizeof inst);
  inst.host_rate = host_rate;
  if (!(host_rate >= 1000.0 && host_rate <= 1536000.0)) {
    *error = "unsupported sample rate " + std::to_string(host_rate);
    return false;
  }
  if (pel_synth_create(kEngineRate, bank, &inst.synth) != PEL_OK) {
    *error = pel_last_error();
    return false;
  }
  if (host_rate != kEngineRate) {
    inst.resampler = resampler_create(kEngineRate, host_rate, kInstrumentChunk, error);
    inst.engine_buffer = new (std::nothrow) float[kInstrumentChunk * 2];
    inst.host_buffer = new (std::nothrow) float[kInstrumentMaxBlock * 2];
    if (inst.resampler == nullptr || inst.engine_buffer == nullptr || inst.host_buffer == nullptr) {
      if (error->empty()) *error = "out of memory";
      instrument_free(inst);
      return false;
    }
    inst.latency = resampler_latency(inst.resampler);
  }
  return true;
}

void instrument_free(Instrument& inst) {
  if (inst.synth != nullptr) pel_synth_free(inst.synth);
  if (inst.resampler != nullptr) resampler_free(inst.resampler);
  delete[] inst.engine_buffer;
  delete[] inst.host_buffer;
  inst.synth = nullptr;
  inst.resampler = nullptr;
  inst.engine_buffer = inst.host_buffer = nullptr;
}

bool instrument_midi(Instrument& inst, uint32_t frame, const uint8_t* bytes, size_t size) {
  if (size == 0 || size > 3 || inst.event_count == kInstrumentMaxEvents) return false;
  InstrumentEvent& ev = inst.events[inst.event_count++];
  ev.frame = frame;
  ev.size = static_cast<uint8_t>(size);
  std::memcpy(ev.bytes, bytes, size);
  return true;
}

void instrument_render(Instrument& inst, float* left, float* right, uint32_t frames) {
  if (inst.resampler == nullptr) {
    render_direct(inst, left, right, frames);
  } else {
    render_converted(inst, left, right, frames);
  }
  inst.host_position += frames;
  inst.event_count = 0;
}

void instrument_use_bank(Instrument& inst, const pel_bank* bank) { pel_synth_use_bank(inst.synth, bank); }

}  // namespace pel
