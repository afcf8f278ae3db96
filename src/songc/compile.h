// Song compiler: a MIDI file and a patch into one song image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "songc/patch.h"
#include "songc/smf.h"

namespace pel {

inline constexpr uint32_t kMaxTempo = 9739154;  // us per quarter; x 441 must fit 32 bits

// Builds the image. midi_name names the MIDI file in messages. Events the image
// cannot hold are dropped, one warning per kind. Fails, with *error saying where
// and why, on a tempo the player cannot time, a delta of 2^24 ticks or more, a
// tick whose messages would overflow the MIDI buffer, a program change to a
// program the patch lacks, or a channel whose events have no program to play.
// The image passes song_check.
bool compile_song(const Smf& smf, const Patch& patch, const std::string& midi_name,
                  std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error);

struct CompileOptions {
  bool quiet = false;  // leave out the warnings; the image is the same
  // The reverb and chorus sends (controllers 91 and 93, 0..127) every channel
  // of a MIDI file starts with on the factory bank, before the file sets its
  // own: General MIDI players start at 40 and 0.
  uint8_t reverb = 40;
  uint8_t chorus = 0;
};

// Compiles a Standard MIDI File as it arrives from a file: patch_text null plays
// it on the factory General MIDI bank; otherwise the patch text (named
// patch_name in messages) either defines the song's own programs or replaces
// chosen programs of the factory bank. The tools call this for every MIDI file.
bool compile_midi(const uint8_t* midi, size_t size, const std::string& midi_name, const std::string* patch_text,
                  const std::string& patch_name, const CompileOptions& options, std::vector<uint8_t>* image,
                  std::vector<std::string>* warnings, std::string* error);

// Reads a patch back out of an image: globals, programs, the programs the
// channels start with (their program changes at tick 0) and the texts. The
// image must have passed song_check.
bool patch_from_image(const uint8_t* image, size_t size, Patch* out, std::string* error);

// The readable form of an image: header, tempo map and channels as comments,
// then the patch as patch text. Checks the image first.
bool song_dump(const uint8_t* image, size_t size, std::string* out, std::string* error);

}  // namespace pel
