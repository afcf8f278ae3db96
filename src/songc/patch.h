// Patch text: the human-readable form of a song's programs, global parameters,
// channel assignments and speech texts.
//
//   # a comment runs to the end of the line
//   [globals]
//   reverb_time = 51
//   [program bass]             programs are numbered 0, 1, 2, ... in order of appearance
//   [program 36 slap]          or: replaces program 36 of the factory bank (by number
//                              or by its name in the bank); the other programs stay
//   osc1_wave = pulse          a parameter: a number 0..127 or one of its value names
//   velocity -> env1_gain 127  a route: source -> destination amount
//   [channels]
//   2 = bass                   the program channel 2 starts with (a name or a number)
//   [speech]
//   text = "!hEH_LOW_"         texts 0, 1, ... in order; escapes \" \\ \xHH
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/song_writer.h"

namespace pel {

inline constexpr int kMaxPatchPrograms = 128;  // program change numbers are 7-bit
// Controller 4 on channel 16 selects texts 0..62.
inline constexpr int kMaxSpeechTexts = 63;
inline constexpr int kMaxRoutes = 255;

struct PatchProgram {
  std::string name;
  ProgramDef def;
  // Empty for a program of the patch's own; otherwise the factory program it
  // replaces (a number 0..127 or a name, checked against the bank by the
  // compiler), and the line of its header for that message.
  std::string replaces;
  int line = 0;
};

struct Patch {
  std::vector<uint8_t> globals;  // kGlobalParams bytes
  std::array<bool, kGlobalParams> globals_set{};  // which globals the text sets (a factory patch keeps the rest)
  std::vector<PatchProgram> programs;
  // A factory patch replaces programs of the factory bank and plays everything
  // else on it; its [channels] name General MIDI program numbers.
  bool factory = false;
  std::array<int, 16> channel_program;  // program number per MIDI channel 1..16, -1 for none
  std::vector<std::string> texts;
};

// A program with every parameter at its default and no routes.
ProgramDef patch_default_program();
// Default globals, no programs, no channel assignments, no texts.
Patch patch_defaults();

// Reads a patch text. file names it in messages; on failure *error is
// "FILE:LINE: what and why". Every check of a value, name and route is made
// here, so a patch that parses compiles. max_programs is raised only for the
// factory bank, whose drum programs lie past the program change numbers.
bool patch_parse(std::string_view text, const std::string& file, Patch* out, std::string* error,
                 size_t max_programs = kMaxPatchPrograms);

// Writes a patch as patch text that patch_parse reads back to the same patch.
std::string patch_print(const Patch& patch);
// One program's section of patch_print's text, the program being the patch's
// program number (named in a comment when it is a program of the patch's own).
std::string patch_print_program(const PatchProgram& program, size_t number);

// A program as the bank stores it: its parameters, then its route count at
// kRouteCountAt and that many routes. The bytes must all be there.
ProgramDef program_from_bytes(const uint8_t* program);

// Reads a program bank block back into programs (named program0, program1, ...).
// The bank stores no count: the lowest table offset marks the end of the table.
bool patch_programs_from_bank(const uint8_t* bank, size_t size, std::vector<PatchProgram>* out,
                              std::string* error);

}  // namespace pel
