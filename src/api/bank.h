// Program banks: a song image's programs, global parameters, speech texts and
// the program each channel starts with, kept together for the instrument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "midi/gm.h"
#include "pelodrine/pelodrine.h"
#include "player/song.h"

// A bank is a checked song image that it owns, read through its layout, so that
// a bank made from a patch text and a song compiled from the same patch give the
// engine the same bytes.
struct pel_bank {
  std::vector<uint8_t> image;
  pel::SongLayout layout;  // points into image
  // The program each channel starts with, -1 for none (the engine's program 0).
  int8_t channel_program[pel::kChannels];
  // A bank made for MIDI files (the factory bank, a patch text for MIDI files)
  // plays what a MIDI message means through the General MIDI front end, with
  // these settings (its kit points into image); any other plays the engine's
  // own messages, as a song image does.
  bool midi = false;
  pel::GmSettings gm;
  // Each program's name, by program number ("" where the image names none).
  std::vector<std::string> names;
};

namespace pel {

// Checks image, copies it and reads the channels' starting programs from their
// program changes at tick 0. On failure sets the last error and returns its code.
pel_result bank_from_image(const uint8_t* image, size_t size, pel_bank** out);

struct FactoryBank;  // songc/factory.h
struct Patch;        // songc/patch.h

// A bank for MIDI files from fb's programs, kit and globals, with what patch
// sets (its replacements when it replaces factory programs, its globals, texts
// and [channels]); file names the patch in messages.
pel_result bank_for_midi(const FactoryBank& fb, const Patch& patch, const std::string& file, pel_bank** out);

// Starts engine over on bank at sample_rate with globals (kGlobalParams bytes) and texts
// (256 slots): what a song's rewind does, then each channel's starting program.
// Allocates nothing.
void bank_start_engine(SynthEngine& engine, const pel_bank& bank, uint32_t sample_rate,
                       const uint8_t* globals, const char* const* texts);

// After a MIDI reset: the globals again and each channel's starting program.
void bank_restore_engine(SynthEngine& engine, const pel_bank& bank, const uint8_t* globals);

}  // namespace pel
