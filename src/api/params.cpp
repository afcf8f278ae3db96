// Sound parameters through the library: the parameter table as hosts read it,
// each channel's editable copy of its program, and the edited sounds written
// out as a patch text.
#include "api/params.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/instrument.h"
#include "api/library.h"
#include "format/params.h"
#include "songc/params.h"
#include "songc/patch.h"

namespace pel {

static_assert(PEL_PROGRAM_PARAMS == kProgramParams && PEL_GLOBAL_PARAMS == kGlobalParams);
static_assert(static_cast<int>(ParamGroup::kVoice) == PEL_PARAM_VOICE &&
              static_cast<int>(ParamGroup::kChannel) == PEL_PARAM_CHANNEL &&
              static_cast<int>(ParamGroup::kNoteOn) == PEL_PARAM_NOTE_ON &&
              static_cast<int>(ParamGroup::kGlobal) == PEL_PARAM_GLOBAL);

namespace {

int value_name_count(const ParamEntry& entry) {
  int n = 0;
  while (entry.value_names != nullptr && entry.value_names[n].name != nullptr) ++n;
  return n;
}

pel_result describe(const ParamEntry& entry, pel_param_info* out) {
  out->name = entry.name;
  out->index = entry.index;
  out->group = static_cast<pel_param_group>(entry.group);
  out->minimum = entry.minimum;
  out->maximum = entry.maximum;
  out->default_value = entry.default_value;
  out->unit = entry.unit;
  out->meaning = entry.meaning;
  out->value_names = value_name_count(entry);
  return PEL_OK;
}

// The entry's place in its table, -1 for none.
int table_index(const ParamEntry* table, const ParamEntry* entry) {
  return entry != nullptr ? static_cast<int>(entry - table) : -1;
}

size_t program_bytes(const uint8_t* program) {
  return kProgramFixedBytes + size_t{kRouteBytes} * program[kRouteCountAt];
}

bool same_def(const ProgramDef& a, const ProgramDef& b) {
  if (a.params != b.params || a.routes.size() != b.routes.size()) return false;
  for (size_t r = 0; r < a.routes.size(); ++r) {
    const ModRouteDef &x = a.routes[r], &y = b.routes[r];
    if (x.source != y.source || x.amount != y.amount || x.destination != y.destination) return false;
  }
  return true;
}

// What every patch of a synth's sounds starts with: the globals it plays
// with, all of them written, and the texts it speaks.
Patch synth_patch_start(const pel_synth& s) {
  Patch patch = patch_defaults();
  patch.globals.assign(s.globals, s.globals + kGlobalParams);
  patch.globals_set.fill(true);
  for (int i = 0; i < kMaxSpeechTexts && s.text_table[i] != nullptr; ++i) patch.texts.push_back(s.text_table[i]);
  return patch;
}

// A synth on a bank for MIDI files: the edits as a text that replaces the
// bank's programs it changed, so that it plays on the factory bank as the synth
// does. A program number names one sound in such a text: an edited channel's
// sound becomes its program's for every channel, and two channels that edited
// one program two ways cannot both be written.
bool midi_synth_patch(const pel_synth& s, Patch* patch, std::string* why) {
  *patch = synth_patch_start(s);
  patch->factory = true;
  std::vector<PatchProgram> bank;
  const SongLayout& layout = s.bank->layout;
  if (!patch_programs_from_bank(layout.program_bank, layout.program_bank_size, &bank, why)) return false;
  int editor[kMaxPatchPrograms];  // the first channel that edited each program
  std::fill(editor, editor + kMaxPatchPrograms, -1);
  for (int ch = 0; ch < kChannels; ++ch) {
    if ((s.engine.kit_channels >> ch & 1u) != 0) continue;  // the kit's sounds are not a channel's program
    const uint8_t number = s.engine.channel_state[ch].program;
    const uint8_t* sound = channel_program(s.engine, ch);
    if (sound == nullptr || number >= bank.size() || number >= kMaxPatchPrograms) continue;
    patch->channel_program[ch] = number;
    const ProgramDef def = program_from_bytes(sound);
    if (same_def(def, bank[number].def)) continue;
    if (editor[number] >= 0) {
      if (same_def(program_from_bytes(channel_program(s.engine, editor[number])), def)) continue;
      *why = "channels " + std::to_string(editor[number] + 1) + " and " + std::to_string(ch + 1) +
             " edited program " + std::to_string(number) +
             " two ways, and a patch text for MIDI files has one sound a program";
      return false;
    }
    editor[number] = ch;
    PatchProgram replacement;
    std::string name = number < s.bank->names.size() ? s.bank->names[number] : std::string();
    if (name.empty()) name = "program" + std::to_string(number);
    replacement.name = name + "_edited";
    replacement.replaces = std::to_string(number);
    replacement.def = def;
    patch->programs.push_back(std::move(replacement));
  }
  return true;
}

// The synth's sounds as a patch: the bank's programs, with each edited sound
// either in place of the program it was made from (when no channel plays that
// program as it was) or after them, and every channel on the program that
// holds its sound now.
bool synth_patch(const pel_synth& s, Patch* patch, std::string* why) {
  if (s.bank->midi) return midi_synth_patch(s, patch, why);
  *patch = synth_patch_start(s);
  const SongLayout& layout = s.bank->layout;
  if (!patch_programs_from_bank(layout.program_bank, layout.program_bank_size, &patch->programs, why)) {
    return false;
  }
  const size_t bank_programs = patch->programs.size();
  std::vector<bool> played_as_is(bank_programs, false), replaced(bank_programs, false);
  bool edited[kChannels] = {};
  for (int ch = 0; ch < kChannels; ++ch) {
    const uint8_t number = s.engine.channel_state[ch].program;
    const uint8_t* sound = channel_program(s.engine, ch);
    if (sound == nullptr || number >= bank_programs) continue;  // the channel plays nothing
    patch->channel_program[ch] = number;
    edited[ch] = !same_def(program_from_bytes(sound), patch->programs[number].def);
    if (!edited[ch]) played_as_is[number] = true;
  }
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!edited[ch]) continue;
    const size_t number = static_cast<size_t>(patch->channel_program[ch]);
    const ProgramDef def = program_from_bytes(channel_program(s.engine, ch));
    int holder = -1;
    if (replaced[number] && same_def(patch->programs[number].def, def)) holder = static_cast<int>(number);
    for (size_t p = bank_programs; p < patch->programs.size() && holder < 0; ++p) {
      if (same_def(patch->programs[p].def, def)) holder = static_cast<int>(p);
    }
    if (holder < 0 && !played_as_is[number] && !replaced[number]) {
      patch->programs[number].def = def;
      replaced[number] = true;
      holder = static_cast<int>(number);
    }
    if (holder < 0) {
      if (patch->programs.size() >= kMaxPatchPrograms) {
        *why = "the edited sounds need more than " + std::to_string(kMaxPatchPrograms) + " programs";
        return false;
      }
      PatchProgram extra;
      extra.name = "program" + std::to_string(number) + "_channel" + std::to_string(ch + 1);
      extra.def = def;
      holder = static_cast<int>(patch->programs.size());
      patch->programs.push_back(std::move(extra));
    }
    patch->channel_program[ch] = holder;
  }
  return true;
}

}  // namespace

void edits_clear(ProgramEdit* edits) {
  for (int ch = 0; ch < kChannels; ++ch) edits[ch].number = -1;
}

void edits_install(SynthEngine& engine, const ProgramEdit* edits) {
  for (int ch = 0; ch < kChannels; ++ch) {
    engine.edited_program[ch] = edits[ch].number >= 0 ? edits[ch].bytes : nullptr;
    engine.edited_number[ch] = static_cast<uint8_t>(edits[ch].number >= 0 ? edits[ch].number : 0);
  }
}

}  // namespace pel

using pel::api_fail;

extern "C" {

pel_result pel_program_param_info(int index, pel_param_info* out) {
  if (out == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_program_param_info: out is null");
  if (index < 0 || index >= pel::kProgramParams) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_program_param_info: index is outside 0..84");
  }
  return pel::describe(pel::kProgramParamEntries[index], out);
}

pel_result pel_global_param_info(int index, pel_param_info* out) {
  if (out == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_global_param_info: out is null");
  if (index < 0 || index >= pel::kGlobalParams) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_global_param_info: index is outside 0..21");
  }
  return pel::describe(pel::kGlobalParamEntries[index], out);
}

int pel_program_param_find(const char* name) {
  if (name == nullptr) return -1;
  return pel::table_index(pel::kProgramParamEntries, pel::find_program_param(name));
}

int pel_global_param_find(const char* name) {
  if (name == nullptr) return -1;
  return pel::table_index(pel::kGlobalParamEntries, pel::find_global_param(name));
}

const char* pel_param_value_name(int global, int index, int value) {
  const int count = global != 0 ? pel::kGlobalParams : pel::kProgramParams;
  if (index < 0 || index >= count || value < 0 || value > 127) return nullptr;
  const pel::ParamEntry& entry = global != 0 ? pel::kGlobalParamEntries[index] : pel::kProgramParamEntries[index];
  return pel::param_value_name(entry, static_cast<uint8_t>(value));
}

pel_result pel_synth_set_program_param(pel_synth* synth, int channel, int index, uint8_t value) {
  // The messages are fixed texts: a failure copies them and allocates nothing.
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_program_param: synth is null");
  if (channel < 0 || channel >= pel::kChannels) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_program_param: channel is outside 0..15");
  }
  if (index < 0 || index >= pel::kProgramParams) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_program_param: index is outside 0..84");
  }
  const pel::ParamEntry& entry = pel::kProgramParamEntries[index];
  if (value < entry.minimum || value > entry.maximum) {
    return api_fail(PEL_ERROR_ARGUMENT,
                    "pel_synth_set_program_param: value is outside the parameter's range (pel_program_param_info)");
  }
  pel::SynthEngine& e = synth->engine;
  const uint8_t number = e.channel_state[channel].program;
  pel::ProgramEdit& edit = synth->edits[channel];
  if (edit.number != number) {
    const uint8_t* program = pel::program_lookup(e.program_bank, e.bank_size, number);
    if (program == nullptr) {
      return api_fail(PEL_ERROR_ARGUMENT,
                      "pel_synth_set_program_param: the channel plays a program number its bank does not hold");
    }
    std::memcpy(edit.bytes, program, pel::program_bytes(program));
    edit.number = number;
  }
  edit.bytes[index] = value;
  e.edited_program[channel] = edit.bytes;
  e.edited_number[channel] = number;
  // The engine evaluates again only what routes reach: the channel's voices and
  // its strip start over from the edited bytes at the next frame. Set-up from
  // unchanged values rewrites what the modules already hold, so only the edit
  // is heard.
  for (int v = 0; v < pel::kVoices; ++v) {
    if (e.voice_to_channel[v] == channel) e.voice_params_set[v] = 0;
  }
  e.channel_params_set[channel] = 0;
  return PEL_OK;
}

pel_result pel_synth_get_program_param(const pel_synth* synth, int channel, int index, uint8_t* value) {
  if (synth == nullptr || value == nullptr) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_get_program_param: synth or value is null");
  }
  if (channel < 0 || channel >= pel::kChannels) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_get_program_param: channel is outside 0..15");
  }
  if (index < 0 || index >= pel::kProgramParams) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_get_program_param: index is outside 0..84");
  }
  const uint8_t* program = pel::channel_program(synth->engine, channel);
  if (program == nullptr) {
    return api_fail(PEL_ERROR_ARGUMENT,
                    "pel_synth_get_program_param: the channel plays a program number its bank does not hold");
  }
  *value = program[index];
  return PEL_OK;
}

int pel_synth_channel_program(const pel_synth* synth, int channel) {
  if (synth == nullptr || channel < 0 || channel >= pel::kChannels) return -1;
  return synth->engine.channel_state[channel].program;
}

pel_result pel_synth_get_global(const pel_synth* synth, int index, uint8_t* value) {
  if (synth == nullptr || value == nullptr) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_get_global: synth or value is null");
  }
  if (index < 0 || index >= pel::kGlobalParams) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_get_global: index is outside 0..21");
  }
  *value = synth->globals[index];
  return PEL_OK;
}

pel_result pel_synth_patch_text(const pel_synth* synth, char* buffer, size_t size, size_t* needed) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_patch_text: synth is null");
  if (buffer == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_patch_text: buffer is null");
  return pel::api_guard([&] {
    pel::Patch patch;
    std::string why;
    if (!pel::synth_patch(*synth, &patch, &why)) return api_fail(PEL_ERROR_PATCH, "pel_synth_patch_text: " + why);
    const std::string text = "# The sounds of a pel_synth, as it plays them.\n" + pel::patch_print(patch);
    // What cannot be read back is not handed out: a bank from a song image may
    // hold bytes no patch text can write.
    pel::Patch again;
    if (!pel::patch_parse(text, "the exported patch", &again, &why)) {
      return api_fail(PEL_ERROR_PATCH, "pel_synth_patch_text: " + why);
    }
    return pel::give_text("pel_synth_patch_text", text, buffer, size, needed);
  });
}

pel_result pel_bank_program_text(const pel_bank* bank, int index, char* buffer, size_t size, size_t* needed) {
  if (bank == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_bank_program_text: bank is null");
  if (buffer == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_bank_program_text: buffer is null");
  if (index < 0 || static_cast<size_t>(index) >= bank->names.size()) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_bank_program_text: index is outside the bank's programs");
  }
  return pel::api_guard([&] {
    std::vector<pel::PatchProgram> programs;
    std::string why;
    const pel::SongLayout& layout = bank->layout;
    if (!pel::patch_programs_from_bank(layout.program_bank, layout.program_bank_size, &programs, &why) ||
        static_cast<size_t>(index) >= programs.size()) {
      return api_fail(PEL_ERROR_PATCH, "pel_bank_program_text: " + (why.empty() ? "no such program" : why));
    }
    pel::PatchProgram program = std::move(programs[static_cast<size_t>(index)]);
    const std::string& name = bank->names[static_cast<size_t>(index)];
    program.name = name.empty() ? "program" + std::to_string(index) : name;
    // A bank for MIDI files takes the text as a replacement: a GM program by its
    // number, a drum program by its name.
    if (bank->midi) program.replaces = index < pel::kMaxPatchPrograms ? std::to_string(index) : program.name;
    const std::string text = pel::patch_print_program(program, index);
    pel::Patch again;
    if (!pel::patch_parse(text, "the program's text", &again, &why)) {
      return api_fail(PEL_ERROR_PATCH, "pel_bank_program_text: " + why);
    }
    return pel::give_text("pel_bank_program_text", text, buffer, size, needed);
  });
}

}  // extern "C"
