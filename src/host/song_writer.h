// Song image writer: builds images from events at absolute ticks, programs and texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/song.h"

namespace pel {


struct ModRouteDef {
  uint8_t source;  // 0 velocity, 1..7 controllers, 8/9 envelopes, 10/11 LFOs, 12 key
  uint8_t amount;  // 64 adds nothing; factor (amount - 64) / 64
  uint8_t destination;
};

struct ProgramDef {
  std::array<uint8_t, kProgramParams> params{};
  std::vector<ModRouteDef> routes;
};

struct TempoEvent {
  uint32_t tick;
  uint32_t us_per_quarter;
  uint8_t numerator;
  uint8_t denominator;  // the note value itself: 4 for quarter notes
  uint8_t third;
};

// One event of a channel stream: its tick and its data bytes (unused ones 0).
struct StreamEvent {
  uint32_t tick;
  uint8_t data[2];
};

struct SongBuilder {
  uint32_t time_division = 128;
  std::optional<uint32_t> song_length;  // default: the tick of the last event
  std::vector<TempoEvent> tempo;
  std::vector<StreamEvent> streams[kChannels][kStreamsPerChannel];
  // The global parameter block as stored; any size, so malformed blocks can be built.
  std::vector<uint8_t> globals = std::vector<uint8_t>(kGlobalParams, 0);
  std::vector<ProgramDef> programs;
  // A raw bank, used instead of programs when set.
  std::optional<std::vector<uint8_t>> raw_bank;
  std::vector<std::string> texts;
  // A raw speech block (its size word is written from its length), used instead
  // of texts when set.
  std::optional<std::vector<uint8_t>> raw_speech_block;
};

// Events at absolute ticks; channels are 0..15 (MIDI channels 1..16). Events of
// one stream at the same tick keep the order in which they were added.
void song_tempo(SongBuilder& b, uint32_t tick, uint32_t us_per_quarter, uint8_t numerator = 4,
                uint8_t denominator = 4, uint8_t third = 8);
void song_note(SongBuilder& b, int channel, uint32_t tick, uint8_t note, uint8_t velocity);
// A note-on at tick and its end (velocity 0) length ticks later.
void song_note_span(SongBuilder& b, int channel, uint32_t tick, uint32_t length, uint8_t note,
                    uint8_t velocity);
void song_program(SongBuilder& b, int channel, uint32_t tick, uint8_t program);
void song_pitch_bend(SongBuilder& b, int channel, uint32_t tick, uint8_t first, uint8_t second);
// number is the controller 1..7.
void song_controller(SongBuilder& b, int channel, uint32_t tick, int number, uint8_t value);
// Returns the program number of the added Program.
int song_add_program(SongBuilder& b, const ProgramDef& program);
// Returns the text's slot.
int song_add_text(SongBuilder& b, const std::string& text);

// The program bank block for a list of Programs: offset table, then the bodies.
std::vector<uint8_t> song_bank_bytes(const std::vector<ProgramDef>& programs);

// Writes the image. Fails, naming the reason, when a channel without notes has
// other events (the format cannot hold them) or a delta exceeds 24 bits.
bool song_write(const SongBuilder& b, std::vector<uint8_t>* image, std::string* error);

}  // namespace pel
