// Event sequencer: turns the song's streams into one MIDI buffer per event tick.
#pragma once

#include <cstdint>
#include <type_traits>

#include "player/song.h"

namespace pel {
struct SynthEngine;  // engine/engine.h
}

namespace pel {

inline constexpr uint32_t kNoTick = 0xffffffffu;
// 500000 microseconds per quarter (120 beats per minute) times 441.
inline constexpr uint32_t kDefaultTempoFactor = 220500000u;

struct StreamCursor {
  const uint8_t* read_pos;  // the next event's byte in the stream's first plane
  uint32_t events_done;
  uint32_t next_tick;  // valid while events remain
  uint8_t last_values[2];  // running values of the delta-coded data planes
};

// MIDI channel messages with running status, ended by kMidiEnd.
struct MidiBuffer {
  uint8_t bytes[kMidiBufferSize];
};

struct Sequencer {
  uint32_t current_tick;
  uint32_t next_event_tick;  // kNoTick: no event left
  uint32_t global_index;
  uint32_t global_next_tick;
  uint32_t tempo_factor;  // microseconds per quarter x 441: samples per quarter x 10000
  uint32_t sig_numerator;
  uint32_t sig_denominator;
  uint32_t sig_third;
  uint32_t ended;  // the last event has gone out; set by seq_tick, cleared by seq_rewind
  StreamCursor cursors[kChannels][kStreamsPerChannel];  // in the layout's stream order
  MidiBuffer midi;
};
static_assert(std::is_trivially_copyable_v<Sequencer>);

// A sequencer plays one layout into one engine; both are passed to every call
// and must be the same from a rewind to the next.

// Puts every stream back to its start and initialises the engine for the song.
void seq_rewind(Sequencer& s, const SongLayout& song, SynthEngine& engine);
// Emits the events at next_event_tick to the engine and finds the next event
// tick. Returns 1 while events remain and 0 once the last one has gone out (the
// song's end); after that it does nothing until the next rewind.
int seq_tick(Sequencer& s, const SongLayout& song, SynthEngine& engine);

}  // namespace pel
