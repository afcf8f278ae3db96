// The synthesizer engine's entry points, as the song player sees them.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace pel {

struct SynthEngine;  // engine/engine.h

// Resets the whole engine for a program bank at a sample rate. With a known bank
// size, program numbers whose table entry or body would lie outside the bank
// select no program: their channel plays nothing. kTrustedBankSize, for a bank
// whose size is not known (the built-in song), trusts the table.
void synth_init(SynthEngine& e, const uint8_t* program_bank, uint32_t sample_rate,
                uint32_t bank_size = kTrustedBankSize);

// From now on every synth_init of this engine draws its noise seeds from a
// fixed sequence starting at seed, carried on from one init to the next,
// instead of the processor's cycle counter.
void synth_seed_noise(SynthEngine& e, uint32_t seed);

// Makes the channels of the kit's mask play the drum kit (the kit block's
// bytes from its tag on, see format.h) from their next note on, and channel 16
// play without the speech voice when its flags say so; null plays no kit and
// speaks on channel 16. Kept across a MIDI reset, as the bank is; synth_init
// clears it.
void synth_set_kit(SynthEngine& e, const uint8_t* kit);

// Applies a global parameter block of kGlobalParams bytes: reverb, stereo delay, master section.
void synth_set_globals(SynthEngine& e, const uint8_t* globals);

// Hands the speech voice the song's text table (256 entries, null = absent).
void speech_set_texts(SynthEngine& e, const char* const* texts);

// Parses one MIDI byte stream ended by kMidiEnd.
void synth_process_midi(SynthEngine& e, const uint8_t* stream);

// Delivers count samples: interleaved stereo at dest when right is null, otherwise
// count left values at dest and count right values at right, added when add != 0.
void synth_render(SynthEngine& e, float* dest, uint32_t count, float* right = nullptr, int add = 0);

}  // namespace pel
