// The factory bank: the General MIDI programs and the drum kit that a MIDI file
// plays on when no patch text defines programs of its own.
#pragma once

#include <string>
#include <vector>

#include "format/format.h"

#include "songc/gm_drums.h"
#include "songc/patch.h"

namespace pel {

inline constexpr int kGmPrograms = 128;
// A kit names its programs in a byte, so a bank for MIDI files holds at most 256.
inline constexpr size_t kMaxFactoryPrograms = 256;

struct FactoryBank {
  Patch patch;  // programs 0..127 are the GM programs, in GM order; the drum programs follow
  int drum_group_program[kDrumGroups];  // bank program of each drum group
  int kit_program;
  // Channel 10's kit in the bank's program numbers: each GM percussion key on
  // its group's program, the kit program's strip for the channel.
  uint8_t kit[kKitBlockBytes];
};

// Writes the bank's kit with its programs renumbered: program p becomes
// number[p], and a key whose program has a number below 0 is silent.
void factory_kit(const FactoryBank& bank, const std::vector<int>& number, uint8_t* out);

// The bank built into the compiler, read once. Null, with *error saying why,
// when the build holds no usable bank.
const FactoryBank* factory_bank(std::string* error);

// A bank for MIDI files from a parsed patch text laid out as banks/gm.txt is:
// the 128 GM programs first, then (by name) the drum groups and the kit. Fails,
// naming file and what is missing, for any other patch.
bool factory_bank_from(Patch patch, const std::string& file, FactoryBank* bank, std::string* error);

// The programs a factory patch plays, by program number: the bank's, with the
// patch's replacements. Fails ("line N: ...") on a replacement the bank lacks.
bool factory_programs(const FactoryBank& bank, const Patch& patch, std::vector<const ProgramDef*>* out,
                      std::string* error);

// The family of a GM program number: "Piano", "Bass", ...
const char* gm_family(int program);

// One line per program: number, name, family; then the drum groups with the
// keys each plays, and the kit.
std::string factory_bank_listing(const FactoryBank& bank);

}  // namespace pel
