// What a host's controls have changed in the sounds: the global parameters
// and, per channel, the edited copy of one program. The audio thread records
// each edit as it makes it; a session keeps the record as text and puts it
// back on an instrument whose bank has just started, so that a reopened session
// plays the sounds it was saved with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pelodrine/pelodrine.h"

namespace pel {

struct SoundEdits {
  // -1: the bank's value stands.
  std::atomic<int16_t> globals[PEL_GLOBAL_PARAMS];
  // The program number a channel's edited copy belongs to, or -1.
  std::atomic<int16_t> number[16];
  std::atomic<uint8_t> bytes[16][PEL_PROGRAM_PARAMS];
  // The program each channel played when the record was last written, or -1.
  std::atomic<int16_t> playing[16];
};

// Forgets every edit (the bank's sounds stand).
void sound_edits_clear(SoundEdits& e);

// Records global parameter index as the synth plays it now. Real-time safe.
void sound_edits_note_global(SoundEdits& e, const pel_synth* synth, int index);

// Records channel's program as the synth plays it now, edits included.
// Real-time safe.
void sound_edits_note_channel(SoundEdits& e, const pel_synth* synth, int channel);

// Chooses program number on channel as a program change does, at once rather
// than at the synth's next render. Real-time safe.
void sound_edits_choose(pel_synth* synth, int channel, int number);

// Puts the record on synth: each edited channel's program is chosen, edited and
// the channel sent back to the program it played. The synth's queued MIDI is
// applied first. Real-time safe.
void sound_edits_apply(const SoundEdits& e, pel_synth* synth);

// The record as lines of text ("global reverb_time 40", "channel 3 program 5
// plays 5 pan=64 ..."), and back. Reading replaces the whole record and fails,
// leaving it cleared, on a line it does not understand, naming it in *error.
std::string sound_edits_text(const SoundEdits& e);
bool sound_edits_read(SoundEdits& e, const std::string& text, std::string* error);

void sound_edits_copy(SoundEdits& to, const SoundEdits& from);

}  // namespace pel
