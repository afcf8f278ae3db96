/*
 * Turns the bank's patch text, linked into the binary, into a FactoryBank and answers the
 * questions asked of it. The text is parsed, its drum and kit programs are looked up by name, and
 * the kit block is derived from those numbers, so the lookups have to come before the kit is
 * written. The result is held in one static object that later calls share. A song's patch is laid
 * over the bank as a table of pointers, leaving the bank itself unchanged.
 */
#include "songc/factory.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>

#include "songc/gm_drums.h"

extern const char kFactoryBankText[];
extern const size_t kFactoryBankTextSize;

namespace pel {

namespace {

// Returns the index of the first program with this name, or -1, which the callers treat as a
// missing program.
int find_program(const Patch& patch, const char* name) {
  for (size_t i = 0; i < patch.programs.size(); ++i) {
    if (patch.programs[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

bool load(FactoryBank* bank, std::string* error) {
  const std::string_view text(kFactoryBankText, kFactoryBankTextSize);
  Patch patch;
  if (!patch_parse(text, "banks/gm.txt", &patch, error, kMaxFactoryPrograms)) return false;
  return factory_bank_from(std::move(patch), "banks/gm.txt", bank, error);
}

}  // namespace

bool factory_bank_from(Patch patch, const std::string& file, FactoryBank* bank, std::string* error) {
  // The bank is overwritten before the checks, so after a false return its contents are incomplete
  // and must not be used. From here on, read p, as patch has been moved from.
  bank->patch = std::move(patch);
  const Patch& p = bank->patch;
  if (p.factory || p.programs.size() < kGmPrograms || p.programs.size() > kMaxFactoryPrograms) {
    *error = file + ": the factory bank needs the 128 General MIDI programs first; this build has " +
             std::to_string(p.programs.size()) + " programs";
    return false;
  }
  for (int g = 0; g < kDrumGroups; ++g) {
    bank->drum_group_program[g] = find_program(p, kDrumGroupPrograms[g]);
    if (bank->drum_group_program[g] < 0) {
      *error = std::string(file + ": the factory bank has no drum program '") + kDrumGroupPrograms[g] + "'";
      return false;
    }
  }
  bank->kit_program = find_program(p, kDrumKitProgram);
  if (bank->kit_program < 0) {
    *error = std::string(file + ": the factory bank has no drum kit program '") + kDrumKitProgram + "'";
    return false;
  }
  // Identity numbering: program i keeps number i, which gives the kit in the bank's own numbers.
  std::vector<int> same(p.programs.size());
  for (size_t i = 0; i < same.size(); ++i) same[i] = static_cast<int>(i);
  factory_kit(*bank, same, bank->kit);
  return true;
}

namespace {

// Built on first use, then constant: one object, as the library that embeds
// the compiler keeps no other state.
struct LoadedBank {
  FactoryBank bank;
  std::string why;
  bool ok = false;
};

}  // namespace

const FactoryBank* factory_bank(std::string* error) {
  // The initialiser runs once, even with several threads calling. A failure is kept too, so later
  // calls report the same reason without parsing again.
  static const LoadedBank loaded = [] {
    LoadedBank l;
    l.ok = load(&l.bank, &l.why);
    return l;
  }();
  if (!loaded.ok) {
    *error = loaded.why;
    return nullptr;
  }
  return &loaded.bank;
}

// out must have room for kKitBlockBytes, and number needs an entry for the kit program and every
// drum group's program.
void factory_kit(const FactoryBank& bank, const std::vector<int>& number, uint8_t* out) {
  std::fill(out, out + kKitBlockBytes, uint8_t{0});
  std::copy(kKitTag, kKitTag + 4, out + kKitTagAt);
  constexpr uint32_t kChannel10 = 1u << 9;
  // Bit 9 stands for channel 10, counting from 0. The mask is stored low byte first: 0x200 gives
  // 0x00, then 0x02.
  out[kKitMaskAt] = static_cast<uint8_t>(kChannel10);
  out[kKitMaskAt + 1] = static_cast<uint8_t>(kChannel10 >> 8);
  // A negative number becomes program 0 here; cast directly, -1 would turn into 255.
  out[kKitStripAt] = static_cast<uint8_t>(std::max(number[bank.kit_program], 0));
  for (int key = kFirstDrumKey; key <= kLastDrumKey; ++key) {
    // Never null, because the loop covers exactly the keys the map holds.
    const DrumNote* d = gm_drum_note(key);
    const int program = number[bank.drum_group_program[d->group]];
    // The key's entry keeps the zeros from the fill above.
    if (program < 0) continue;
    uint8_t* k = out + kKitKeysAt + kKitKeyBytes * key;
    k[0] = static_cast<uint8_t>(program);
    k[1] = d->note;
    k[2] = d->velocity;
  }
}

// The table points into both bank and patch, so both must outlive it and keep their program
// vectors unchanged. If two entries replace the same slot, the later one wins.
bool factory_programs(const FactoryBank& bank, const Patch& patch, std::vector<const ProgramDef*>* out,
                      std::string* error) {
  const std::vector<PatchProgram>& factory = bank.patch.programs;
  out->clear();
  for (const PatchProgram& p : factory) out->push_back(&p.def);
  for (const PatchProgram& p : patch.programs) {
    int slot = -1;
    // A replacement made only of digits is a program number, so "40" means slot 40 even if a
    // program bears that name. Numbers from 128 up reach the drum programs.
    if (!p.replaces.empty() && std::all_of(p.replaces.begin(), p.replaces.end(), ::isdigit)) {
      // from_chars, not stoi: no exception, whose message would pull stderr into
      // a build without exceptions; a number too large leaves slot at -1.
      std::from_chars(p.replaces.data(), p.replaces.data() + p.replaces.size(), slot);
    } else {
      for (size_t i = 0; i < factory.size(); ++i) {
        if (factory[i].name == p.replaces) slot = static_cast<int>(i);
      }
    }
    if (slot < 0 || slot >= static_cast<int>(factory.size())) {
      *error = "line " + std::to_string(p.line) + ": no factory program '" + p.replaces +
               "' to replace (pelodrine-songc --bank lists them)";
      return false;
    }
    (*out)[slot] = &p.def;
  }
  return true;
}

// Each family spans eight programs: 33 / 8 = 4 gives "Bass". Out of range yields an empty string,
// not null, so the result can go straight to %s.
const char* gm_family(int program) {
  static const char* const kFamilies[16] = {
      "Piano", "Chromatic Percussion", "Organ", "Guitar", "Bass", "Strings", "Ensemble", "Brass",
      "Reed", "Pipe", "Synth Lead", "Synth Pad", "Synth Effects", "Ethnic", "Percussive", "Sound Effects"};
  return program >= 0 && program < kGmPrograms ? kFamilies[program / 8] : "";
}

std::string factory_bank_listing(const FactoryBank& bank) {
  std::string out = "# program  name  family (program change numbers, 0-based)\n";
  char line[200];
  for (int p = 0; p < kGmPrograms; ++p) {
    std::snprintf(line, sizeof line, "%3d  %s  %s\n", p, bank.patch.programs[p].name.c_str(), gm_family(p));
    out += line;
  }
  out += "# drum groups of channel 10: name, the keys each plays\n";
  for (int g = 0; g < kDrumGroups; ++g) {
    std::snprintf(line, sizeof line, "%3d  %s  Drums:", bank.drum_group_program[g], kDrumGroupPrograms[g]);
    out += line;
    // Goes through the whole key range for each group, so keys come out in ascending order; the
    // first group lists 35 and 36.
    for (int key = kFirstDrumKey; key <= kLastDrumKey; ++key) {
      const DrumNote* n = gm_drum_note(key);
      if (n != nullptr && n->group == g) out += " " + std::to_string(key);
    }
    out += "\n";
  }
  std::snprintf(line, sizeof line, "%3d  %s  Drums: channel 10's level, sends and effects while it plays the kit\n",
                bank.kit_program, kDrumKitProgram);
  out += line;
  return out;
}

}  // namespace pel
