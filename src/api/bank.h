// Program banks: a song image's programs, global parameters, speech texts and
// the program each channel starts with, kept together for the instrument.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "pelodrine/pelodrine.h"
#include "player/song.h"

// A bank is a checked song image that it owns, read through its layout, so that
// a bank made from a patch text and a song compiled from the same patch give the
// engine the same bytes. Shared by reference count: its maker and every synth
// playing it hold one; the last to let go frees it.
struct pel_bank {
  mutable std::atomic<uint32_t> references{1};
  // A synth that let go of the last reference on a real-time call keeps the
  // bank on a list of its own, through this link, until a call that may free.
  pel_bank* next_retired = nullptr;
  std::vector<uint8_t> image;
  pel::SongLayout layout;  // points into image
  // The program each channel starts with, -1 for none (the engine's program 0).
  int8_t channel_program[pel::kChannels];
};

namespace pel {

// Takes another reference to bank. Real-time safe.
void bank_retain(const pel_bank& bank);
// Lets go of a reference; frees the bank when it was the last. Not real-time safe.
void bank_release(const pel_bank* bank);
// Lets go of a reference unless it is the last; returns false, keeping it, when
// it is: the caller then frees the bank later, off the real-time thread.
bool bank_release_unless_last(const pel_bank& bank);

// Checks image, copies it and reads the channels' starting programs from their
// program changes at tick 0. On failure sets the last error and returns its code.
pel_result bank_from_image(const uint8_t* image, size_t size, pel_bank** out);

// Starts engine over on bank at sample_rate with globals (kGlobalParams bytes) and texts
// (256 slots): what a song's rewind does, then each channel's starting program.
// Allocates nothing.
void bank_start_engine(SynthEngine& engine, const pel_bank& bank, uint32_t sample_rate,
                       const uint8_t* globals, const char* const* texts);

// After a MIDI reset: the globals again and each channel's starting program.
void bank_restore_engine(SynthEngine& engine, const pel_bank& bank, const uint8_t* globals);

}  // namespace pel
