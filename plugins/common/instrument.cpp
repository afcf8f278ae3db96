#include "common/instrument.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace pel {

namespace {

inline constexpr uint32_t kEngineRate = PELODRINE_SONG_RATE;
// The engine's frame at that rate: it starts notes and takes MIDI only on
// these boundaries.
inline constexpr uint64_t kEngineFrame = 128;

// The engine frame at which a host frame's MIDI applies: the converter feeds on
// ceil(host frames x 44100 / rate) engine frames, so this is the engine frame
// that is heard at that host frame plus the converter's delay.
uint64_t engine_frame_for(const Instrument& inst, uint64_t host_frame) {
  const double rate = inst.host_rate;
  if (rate == std::floor(rate) && rate < 4294967296.0) {
    const uint64_t r = static_cast<uint64_t>(rate);
    return (host_frame * kEngineRate + r - 1) / r;
  }
  return static_cast<uint64_t>(std::ceil(static_cast<long double>(host_frame) * kEngineRate / rate));
}

// Where an engine render goes: interleaved, or planar into left and right.
struct Target {
  float* interleaved;
  float* left;
  float* right;
};

void engine_out(Instrument& inst, const Target& t, uint32_t offset, uint32_t frames) {
  if (frames == 0) return;
  if (t.interleaved != nullptr) {
    pel_synth_render_float(inst.synth, t.interleaved + static_cast<size_t>(offset) * 2, frames);
  } else {
    pel_synth_render_planar(inst.synth, t.left + offset, t.right + offset, frames);
  }
}

// Walks the events waiting from earlier calls, then this call's, in order.
struct EventCursor {
  uint32_t next_late;
  uint32_t late_count;
  uint32_t next_event;
};

// The engine frame of host frame offset of this call: the same frame at
// 44,100 Hz, else as engine_frame_for says.
uint64_t engine_frame_of(const Instrument& inst, uint32_t offset) {
  if (inst.resampler == nullptr) return inst.host_position + offset;
  return engine_frame_for(inst, inst.host_position + offset);
}

// Hands bytes to the engine at frame at of the current engine chunk, *done
// frames of which are rendered already. When the engine's queue is full, it
// renders up to the event first.
void queue_event(Instrument& inst, const Target& t, const uint8_t* bytes, uint8_t size, uint32_t at,
                 uint32_t* done) {
  const uint32_t rel = at > *done ? at - *done : 0;
  if (pel_synth_midi(inst.synth, rel, bytes, size) != PEL_ERROR_QUEUE_FULL) return;
  engine_out(inst, t, *done, rel);
  *done += rel;
  pel_synth_midi(inst.synth, 0, bytes, size);
}

// The offered bank takes over at inst.swap_at, frame swap_at - chunk_start of
// the chunk: what comes before it is rendered with the bank before.
void swap_bank(Instrument& inst, const Target& t, uint64_t chunk_start, uint32_t* done) {
  const uint32_t at = static_cast<uint32_t>(inst.swap_at - chunk_start);
  if (at > *done) {
    engine_out(inst, t, *done, at - *done);
    *done = at;
  }
  pel_synth_use_bank(inst.synth, inst.next_bank);
  inst.next_bank = nullptr;
  inst.bank_changed = true;
  if (inst.after_bank != nullptr) inst.after_bank(inst.after_bank_data, inst.synth);
}

// Renders k engine frames from engine frame chunk_start into t, applying the
// events that fall among them.
void render_chunk(Instrument& inst, const Target& t, uint64_t chunk_start, uint32_t k, EventCursor& c) {
  const uint64_t chunk_end = chunk_start + k;
  uint32_t done = 0;
  for (;;) {
    const uint8_t* bytes;
    uint8_t size;
    uint64_t e;
    if (c.next_late < c.late_count) {
      const InstrumentLateEvent& w = inst.late[c.next_late];
      bytes = w.bytes;
      size = w.size;
      e = w.engine_frame;
    } else if (c.next_event < inst.event_count) {
      const InstrumentEvent& ev = inst.events[c.next_event];
      bytes = ev.bytes;
      size = ev.size;
      e = engine_frame_of(inst, ev.frame);
    } else {
      break;
    }
    // While a bank waits, what comes before its frame goes with it: the engine
    // starts nothing before its next frame boundary anyway.
    if (inst.next_bank != nullptr && e < inst.swap_at) e = inst.swap_at;
    if (e >= chunk_end) break;
    if (inst.next_bank != nullptr) swap_bank(inst, t, chunk_start, &done);
    // Nothing falls before the chunk (the frames of a call follow those of
    // the call before); the chunk's start is the safe answer if it did.
    const uint32_t at = e < chunk_start ? 0 : static_cast<uint32_t>(e - chunk_start);
    queue_event(inst, t, bytes, size, at, &done);
    if (c.next_late < c.late_count) {
      ++c.next_late;
    } else {
      ++c.next_event;
    }
  }
  if (inst.next_bank != nullptr && inst.swap_at < chunk_end) swap_bank(inst, t, chunk_start, &done);
  engine_out(inst, t, done, k - done);
}

// Keeps what the call did not reach for the calls that render its frames,
// rebuilding the waiting list in place (an entry is written only where one
// has been read).
void keep_late(Instrument& inst, EventCursor& c) {
  uint32_t kept = 0;
  for (; c.next_late < c.late_count; ++c.next_late) inst.late[kept++] = inst.late[c.next_late];
  for (; c.next_event < inst.event_count; ++c.next_event) {
    const InstrumentEvent& ev = inst.events[c.next_event];
    if (kept == kInstrumentMaxEvents) {
      // No room to wait: as near as it gets, at the start of the next call.
      pel_synth_midi(inst.synth, 0, ev.bytes, ev.size);
      continue;
    }
    InstrumentLateEvent& w = inst.late[kept++];
    w.engine_frame = engine_frame_of(inst, ev.frame);
    w.size = ev.size;
    std::memcpy(w.bytes, ev.bytes, ev.size);
  }
  inst.late_count = kept;
}

void render_direct(Instrument& inst, float* left, float* right, uint32_t frames, EventCursor& c) {
  render_chunk(inst, Target{nullptr, left, right}, inst.engine_position, frames, c);
  inst.engine_position += frames;
}

void render_converted(Instrument& inst, float* left, float* right, uint32_t frames, EventCursor& c) {
  Resampler* r = inst.resampler;
  const size_t need = resampler_input_for(r, frames);
  const Target engine{inst.engine_buffer, nullptr, nullptr};
  size_t rendered = 0;  // engine frames of this call
  size_t produced = 0;  // host frames of this call
  float* const host = inst.host_buffer;
  // Once at least: with no engine frames needed, the converter still hands
  // out what it holds.
  do {
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(kInstrumentChunk, need - rendered));
    if (k != 0) render_chunk(inst, engine, inst.engine_position + rendered, k, c);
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
  // An offered bank takes over on the engine's frame grid, which starts at
  // the instrument's first frame: where its notes fall never depends on when
  // the bank came.
  if (inst.next_bank != nullptr) {
    inst.swap_at = (inst.engine_position + kEngineFrame - 1) / kEngineFrame * kEngineFrame;
  }
  EventCursor c{0, inst.late_count, 0};
  if (inst.resampler == nullptr) {
    render_direct(inst, left, right, frames, c);
  } else {
    render_converted(inst, left, right, frames, c);
  }
  keep_late(inst, c);
  inst.host_position += frames;
  inst.event_count = 0;
}

const pel_bank* instrument_use_bank(Instrument& inst, const pel_bank* bank) {
  const pel_bank* unused = inst.next_bank;
  inst.next_bank = bank;
  return unused;
}

bool instrument_bank_changed(Instrument& inst) {
  const bool changed = inst.bank_changed;
  inst.bank_changed = false;
  return changed;
}

}  // namespace pel
