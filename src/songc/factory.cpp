#include "songc/factory.h"

#include <cstdio>

#include "songc/gm_drums.h"

extern const char kFactoryBankText[];
extern const size_t kFactoryBankTextSize;

namespace pel {


namespace {

int find_program(const Patch& patch, const char* name) {
  for (size_t i = 0; i < patch.programs.size(); ++i) {
    if (patch.programs[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

bool load(FactoryBank* bank, std::string* error) {
  const std::string_view text(kFactoryBankText, kFactoryBankTextSize);
  if (!patch_parse(text, "banks/gm.txt", &bank->patch, error, 256)) return false;
  const Patch& p = bank->patch;
  if (p.factory || p.programs.size() < kGmPrograms) {
    *error = "banks/gm.txt: the factory bank needs the 128 General MIDI programs first; this build has " +
             std::to_string(p.programs.size()) + " programs";
    return false;
  }
  for (int g = 0; g < kDrumGroups; ++g) {
    bank->drum_group_program[g] = find_program(p, kDrumGroupPrograms[g]);
    if (bank->drum_group_program[g] < 0) {
      *error = std::string("banks/gm.txt: the factory bank has no drum program '") + kDrumGroupPrograms[g] + "'";
      return false;
    }
  }
  bank->kit_program = find_program(p, kDrumKitProgram);
  if (bank->kit_program < 0) {
    *error = std::string("banks/gm.txt: the factory bank has no drum kit program '") + kDrumKitProgram + "'";
    return false;
  }
  return true;
}

}  // namespace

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
    for (int key = kFirstDrumKey; key <= kLastDrumKey; ++key) {
      const DrumNote* n = gm_drum_note(key);
      if (n != nullptr && n->group == g) out += " " + std::to_string(key);
    }
    out += "\n";
  }
  std::snprintf(line, sizeof line, "%3d  %s  Drums: every key, when channel 10 has no free channels to spread over\n",
                bank.kit_program, kDrumKitProgram);
  out += line;
  return out;
}

}  // namespace pel
