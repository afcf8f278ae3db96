// The engine as a live instrument at a host's rate: renders at 44,100 Hz, as songs
// are made for, and converts to the host's rate, with MIDI placed on the host's
// frames. Shared by the LV2 plugin and the JACK instrument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/resampler.h"
#include "pelodrine/pelodrine.h"

namespace pel {

// Longest block one instrument_render call takes; callers split longer ones.
inline constexpr uint32_t kInstrumentMaxBlock = 8192;
// Engine frames rendered and converted at a time.
inline constexpr uint32_t kInstrumentChunk = 1024;
// MIDI events held for one instrument_render call.
inline constexpr uint32_t kInstrumentMaxEvents = 1024;

struct InstrumentEvent {
  uint32_t frame;  // host frame in the coming render call
  uint8_t size;    // 1 to 3
  uint8_t bytes[3];
};

// An event whose engine frame lies past the engine frames of the call it came
// with: it waits for the call that renders that frame.
struct InstrumentLateEvent {
  uint64_t engine_frame;
  uint8_t size;
  uint8_t bytes[3];
};

struct Instrument {
  pel_synth* synth;
  Resampler* resampler;  // null at 44,100 Hz: the engine renders straight into the host's buffers
  double host_rate;
  uint64_t host_position;    // host frames rendered since init
  uint64_t engine_position;  // engine frames rendered since init
  uint32_t latency;          // host frames from a MIDI event to its sound
  uint32_t event_count;
  InstrumentEvent events[kInstrumentMaxEvents];
  uint32_t late_count;
  InstrumentLateEvent late[kInstrumentMaxEvents];
  const pel_bank* next_bank;  // offered, not yet playing
  uint64_t swap_at;           // the engine frame it takes over at
  bool bank_changed;          // it has, since the caller last asked
  // Called on the render thread right after an offered bank has taken over,
  // before the engine renders a frame with it: a host puts its edits back on
  // the sounds here. Must be real-time safe; null for none.
  void (*after_bank)(void* data, pel_synth* synth);
  void* after_bank_data;
  float* engine_buffer;  // kInstrumentChunk interleaved engine frames
  float* host_buffer;    // kInstrumentMaxBlock interleaved host frames
};

// Makes the engine with bank and, at a rate other than 44,100 Hz, the primed
// converter. Allocates; not for a real-time thread. On failure names the
// reason in *error and leaves nothing to free.
bool instrument_init(Instrument& inst, double host_rate, const pel_bank* bank, std::string* error);
void instrument_free(Instrument& inst);

// Whether a host's MIDI message is one for the engine: a channel message, or
// the system reset on its own. Clocks, sensing and system exclusive mean
// nothing to it. Real-time safe.
inline bool instrument_takes(const uint8_t* bytes, size_t size) {
  if (size == 0 || size > 3 || bytes[0] < 0x80) return false;
  return bytes[0] < 0xf0 || (bytes[0] == 0xff && size == 1);
}

// Queues one MIDI channel message (1 to 3 bytes) at a host frame of the next
// render call (its frame count at most: the frame just past it); frames must
// not decrease. It takes effect at the engine's next frame boundary, on a grid
// of 128 engine frames from the instrument's first; at another rate than
// 44,100 Hz its sound leaves latency frames after that. Returns false when the queue is full
// (render up to the frame first) or the message is too long.
bool instrument_midi(Instrument& inst, uint32_t frame, const uint8_t* bytes, size_t size);

// Renders frames (at most kInstrumentMaxBlock) host frames, applying the queued
// MIDI. Real-time safe.
void instrument_render(Instrument& inst, float* left, float* right, uint32_t frames);

// Offers bank to start the engine over with. It takes over at the engine's
// next frame boundary (on a grid that starts with the instrument, so that
// when a bank arrives never moves a note); MIDI sent in between waits for it,
// which delays nothing: the engine starts notes on that boundary anyway.
// Returns the bank offered before when it had not yet taken over (it never
// played and is free to go), else null. Real-time safe.
const pel_bank* instrument_use_bank(Instrument& inst, const pel_bank* bank);

// True once after the render call in which the offered bank took over: the
// bank it replaced is free to go. Real-time safe.
bool instrument_bank_changed(Instrument& inst);

}  // namespace pel
