// The General MIDI front end: what a MIDI channel message means for a bank made
// for MIDI files, as the engine's own message set (note on and off, controllers
// 1 to 7, program changes). The song compiler maps a file's events through it and
// the instrument a keyboard's, so that both play a message alike.
//
// The engine's programs read their controllers as the factory bank's
// convention has them: 1 brings in vibrato, 2 bends (64 is none, +-2 semitones
// over 0..127), 3 pans, 4 sends to the reverb, 5 to the chorus, 7 sets the
// channel's level. The front end keeps what MIDI adds on top: the bend's range
// (registered parameter 0), volume times expression, the sustain pedal's held
// note-offs, all notes and all sound off, reset all controllers.
//
// Fixed memory, no allocation, no locks: real-time safe as long as the sink is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/common.h"

namespace pel {

struct SynthEngine;  // engine/engine.h

inline constexpr int kGmDrumChannel = 9;     // MIDI channel 10
inline constexpr int kGmSpeechChannel = 15;  // MIDI channel 16

// Why a message had no effect on the engine (or only part of it): the song
// compiler names each kind in its warnings.
enum GmDrop : uint8_t {
  kGmKept = 0,
  kGmPolyPressure,
  kGmChannelPressure,
  kGmController,    // a controller no program reads (raw: one outside 1..7)
  kGmWideBend,      // a bend range above 2 semitones, held at 2 (the message still applies)
  kGmDataEntry,     // data entry for a parameter other than the bend range
  kGmSpeechSend,    // controller 91 or 93 on the speech channel, whose 4 and 5 steer the voice
  kGmDrumKey,       // a key the kit has no drum for
};

// Receives each engine message: status (0x90 | ch with velocity 0 for a note
// off, 0xb0 | ch, 0xc0 | ch, and in raw mode 0xe0 | ch) and its data bytes. A
// program change carries the bank's program number.
using GmSink = void (*)(void* context, uint8_t status, uint8_t a, uint8_t b);

struct GmSettings {
  // A bank with programs of its own (a song's) reads controllers 1 to 7, program
  // changes and pitch bends as they come, as the engine's own messages; only
  // the pedal and the channel-mode controllers act, on notes. Nothing is sent
  // at the start.
  bool raw = false;
  const uint8_t* kit = nullptr;  // the kit bytes (format.h) that kit channels play, or null
  uint32_t kit_channels = 0;     // bit ch: channel ch plays the kit; its program changes are ignored
  bool speech = false;           // channel 16 speaks: its controllers 4 and 5 steer the speech voice
  uint8_t start_program[kChannels] = {};  // the program each channel starts with
};

struct GmChannel {
  uint8_t program;
  uint8_t control[8];          // engine controllers 1..7 as last sent
  uint8_t volume, expression;  // MIDI controllers 7 and 11, folded into controller 7
  uint8_t pedal;
  uint8_t rpn[2];              // selected registered parameter (MSB, LSB); 127 = none
  uint8_t nrpn;
  int32_t bend_cents;          // pitch bend sensitivity
  uint16_t bend;               // the last 14-bit bend
  uint8_t down[128];           // note ons not yet ended
  uint8_t held[128];           // note offs held back by the sustain pedal
};

struct GmFrontEnd {
  GmSettings settings;
  GmSink sink;
  void* context;
  GmChannel channels[kChannels];
  // Byte stream parsing (gm_bytes): running status and a message under way.
  uint8_t status;
  uint8_t data[2];
  uint8_t have;
};

// Sets the front end up for its bank and sink, then starts it (gm_start).
void gm_init(GmFrontEnd& f, const GmSettings& settings, GmSink sink, void* context);

// Every channel back to its start: its program, the controllers' defaults, no
// note down, no pedal; the messages that put the engine there go to the sink
// (every channel's program and controllers, as a song's start sends them).
void gm_start(GmFrontEnd& f);

// One channel message (status 0x80..0xef and its data bytes). Returns what of
// it was dropped.
GmDrop gm_message(GmFrontEnd& f, uint8_t status, uint8_t d0, uint8_t d1);

// A MIDI byte stream as a keyboard sends it: running status, realtime bytes
// anywhere, system messages (a reset is the caller's) and their data skipped.
void gm_bytes(GmFrontEnd& f, const uint8_t* bytes, size_t length);

// The engine's controller 2 for a 14-bit bend at a sensitivity in cents.
uint8_t gm_bend_control(uint16_t bend, int cents);

// The messages that reach the engine at one instant, put in the order a song's
// sequencer sends one tick: channel by channel its program change, its
// controllers 1 to 7 (one value each, the last), then its notes as they came.
// A song compiled from a MIDI file and the same file played live then set the
// engine's voices up alike. Fixed capacity: a full group is sent at once.
inline constexpr int kGmGroupNotes = 1024;

struct GmGroup {
  SynthEngine* engine;
  int16_t program[kChannels];                 // -1: none
  int16_t control[kChannels][7];              // -1: none
  uint16_t notes;
  uint8_t note[kGmGroupNotes][3];             // channel, key, velocity
  uint32_t pending;                           // messages held
  uint8_t bytes[3 * (kChannels * 8 + kGmGroupNotes) + 1];
};

void gm_group_init(GmGroup& g, SynthEngine* engine);
// A GmSink whose context is a GmGroup.
void gm_group_sink(void* context, uint8_t status, uint8_t a, uint8_t b);
// Hands the engine what the group holds and empties it.
void gm_group_flush(GmGroup& g);

}  // namespace pel
