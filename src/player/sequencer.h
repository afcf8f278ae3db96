// Event sequencer: turns the song's streams into one MIDI buffer per event tick.
#pragma once

#include <cstdint>
#include <type_traits>

#include "player/song.h"

namespace pel {

inline constexpr int kMidiBufferSize = 4096;
inline constexpr uint8_t kMidiEnd = 0xfd;
inline constexpr uint32_t kNoTick = 0xffffffffu;
// 500000 microseconds per quarter (120 beats per minute) times 441.
inline constexpr uint32_t kDefaultTempoFactor = 220500000u;

struct StreamCursor {
  const uint8_t* read_pos;  // the next event's byte in the stream's first plane
  uint32_t events_done;
  uint32_t next_tick;  // valid while events remain
  uint8_t last_values[2];  // running values of the delta-coded data planes
};

// MIDI channel messages with running status, ended by 0xFD.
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
  StreamCursor cursors[kChannels][kStreamsPerChannel];  // in the layout's stream order
  MidiBuffer midi;
};
static_assert(std::is_trivially_copyable_v<Sequencer>);

// The program's one sequencer; it plays g_song.
extern Sequencer g_sequencer;

// Puts every stream back to its start and initialises the engine for the song.
void seq_rewind();
// Emits the events at next_event_tick to the engine and finds the next event
// tick; clears the player's song_active after the last event. Does nothing
// while song_active is clear.
void seq_tick();

}  // namespace pel
