/*
 * Moves a record of sound parameters between a running synth, lines of text and other records. The
 * note functions read values back out of a synth; applying does the reverse, choosing a channel's
 * program before writing its parameters, because these go to the program the channel plays. An
 * entry of -1 has nothing recorded; the parameter bytes have no such mark and count only while the
 * channel's number is 0 or more. All access is relaxed, so each value arrives whole but nothing
 * orders one against another.
 */
#include "common/sound_edits.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace pel {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Applies what has been queued for the synth, as a render of no frames does.
void settle(pel_synth* synth) { pel_synth_render_planar(synth, nullptr, nullptr, 0); }

}  // namespace

// The channel, 0 to 15, fills the low four bits of the program change status: channel 2 and number
// 5 give the bytes c2 05. Settling at once lets a caller read the outcome with
// pel_synth_channel_program straight away, as sound_edits_apply does.
void sound_edits_choose(pel_synth* synth, int channel, int number) {
  const uint8_t change[2] = {static_cast<uint8_t>(0xc0 | channel), static_cast<uint8_t>(number)};
  pel_synth_midi(synth, 0, change, sizeof change);
  settle(synth);
}

void sound_edits_clear(SoundEdits& e) {
  for (auto& g : e.globals) g.store(-1, kRelaxed);
  for (int ch = 0; ch < 16; ++ch) {
    e.number[ch].store(-1, kRelaxed);
    e.playing[ch].store(-1, kRelaxed);
    for (auto& b : e.bytes[ch]) b.store(0, kRelaxed);
  }
}

// Reads the value back from the synth instead of taking the one sent to it; if that fails, the
// earlier entry stays.
void sound_edits_note_global(SoundEdits& e, const pel_synth* synth, int index) {
  uint8_t value = 0;
  if (pel_synth_get_global(synth, index, &value) == PEL_OK) e.globals[index].store(value, kRelaxed);
}

void sound_edits_note_channel(SoundEdits& e, const pel_synth* synth, int channel) {
  const int number = pel_synth_channel_program(synth, channel);
  if (number < 0) return;
  e.playing[channel].store(static_cast<int16_t>(number), kRelaxed);
  for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
    uint8_t value = 0;
    if (pel_synth_get_program_param(synth, channel, i, &value) != PEL_OK) return;
    e.bytes[channel][i].store(value, kRelaxed);
  }
  // Stored after every byte has been read: if a parameter fails on a channel with no earlier
  // record, this stays -1 and the bytes already stored are ignored.
  e.number[channel].store(static_cast<int16_t>(number), kRelaxed);
}

void sound_edits_apply(const SoundEdits& e, pel_synth* synth) {
  // A program change still in the queue would otherwise make the comparisons below see the old
  // program.
  settle(synth);
  for (int i = 0; i < PEL_GLOBAL_PARAMS; ++i) {
    const int value = e.globals[i].load(kRelaxed);
    if (value >= 0) pel_synth_set_global(synth, i, static_cast<uint8_t>(value));
  }
  for (int ch = 0; ch < 16; ++ch) {
    const int number = e.number[ch].load(kRelaxed);
    if (number >= 0) {
      if (pel_synth_channel_program(synth, ch) != number) sound_edits_choose(synth, ch, number);
      // A channel that cannot play that program (the drum channel keeps its
      // kit) keeps the bank's sound rather than another program's edits.
      if (pel_synth_channel_program(synth, ch) == number) {
        for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
          pel_synth_set_program_param(synth, ch, i, e.bytes[ch][i].load(kRelaxed));
        }
      }
    }
    // With number 5 and playing 9, the channel goes to 5 for its edits and returns to 9 here; -1
    // leaves it where it is.
    const int playing = e.playing[ch].load(kRelaxed);
    if (playing >= 0 && pel_synth_channel_program(synth, ch) != playing) sound_edits_choose(synth, ch, playing);
  }
}

std::string sound_edits_text(const SoundEdits& e) {
  std::ostringstream out;
  for (int i = 0; i < PEL_GLOBAL_PARAMS; ++i) {
    const int value = e.globals[i].load(kRelaxed);
    pel_param_info info;
    if (value >= 0 && pel_global_param_info(i, &info) == PEL_OK) out << "global " << info.name << ' ' << value << '\n';
  }
  for (int ch = 0; ch < 16; ++ch) {
    const int number = e.number[ch].load(kRelaxed);
    const int playing = e.playing[ch].load(kRelaxed);
    if (number < 0 && playing < 0) continue;
    // Index 2 with playing 9 and number 5 starts the line "channel 3 plays 9 program 5";
    // sound_edits_read expects the words in this order.
    out << "channel " << ch + 1 << " plays " << playing;
    if (number >= 0) {
      out << " program " << number;
      for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
        pel_param_info info;
        pel_program_param_info(i, &info);
        // Without the cast the stream would print the byte as a character.
        out << ' ' << info.name << '=' << static_cast<int>(e.bytes[ch][i].load(kRelaxed));
      }
    }
    out << '\n';
  }
  return out.str();
}

bool sound_edits_read(SoundEdits& e, const std::string& text, std::string* error) {
  sound_edits_clear(e);
  std::istringstream lines(text);
  std::string line;
  int line_number = 0;
  auto refuse = [&](const std::string& why) {
    sound_edits_clear(e);
    *error = "line " + std::to_string(line_number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++line_number;
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    if (kind == "global") {
      std::string name;
      int value = -1;
      if (!(words >> name >> value)) return refuse("a global needs a name and a value");
      const int index = pel_global_param_find(name.c_str());
      pel_param_info info;
      if (index < 0 || pel_global_param_info(index, &info) != PEL_OK) return refuse("no global parameter " + name);
      if (value < info.minimum || value > info.maximum) return refuse(name + " is outside its range");
      e.globals[index].store(static_cast<int16_t>(value), kRelaxed);
    } else if (kind == "channel") {
      int channel = 0, playing = -1;
      std::string word;
      if (!(words >> channel >> word >> playing) || word != "plays" || channel < 1 || channel > 16 || playing < -1 ||
          playing > 255) {
        return refuse("a channel needs its number, 1..16, and the program it plays");
      }
      const int ch = channel - 1;
      e.playing[ch].store(static_cast<int16_t>(playing), kRelaxed);
      if (!(words >> word)) continue;
      int number = -1;
      if (word != "program" || !(words >> number) || number < 0 || number > 255) {
        return refuse("an edited channel needs the program its edits belong to");
      }
      bool seen[PEL_PROGRAM_PARAMS] = {};
      int count = 0;
      while (words >> word) {
        // A word without = gets index -1 and is refused before eq serves as an offset. In pan=64,
        // eq is 3, so the name is pan and the number starts at offset 4.
        const size_t eq = word.find('=');
        const int index = eq == std::string::npos ? -1 : pel_program_param_find(word.substr(0, eq).c_str());
        pel_param_info info;
        if (index < 0 || pel_program_param_info(index, &info) != PEL_OK) return refuse("no program parameter " + word);
        char* end = nullptr;
        const long value = std::strtol(word.c_str() + eq + 1, &end, 10);
        // The first test catches a missing number, as in pan=, and the second trailing characters,
        // as in pan=6x.
        if (end == word.c_str() + eq + 1 || *end != 0 || value < info.minimum || value > info.maximum) {
          return refuse(word + " is outside its range");
        }
        // Counts distinct parameters: pan=1 pan=2 adds one and the later value wins, so a repeat
        // cannot hide a missing name.
        if (!seen[index]) ++count;
        seen[index] = true;
        e.bytes[ch][index].store(static_cast<uint8_t>(value), kRelaxed);
      }
      // A copy with holes would take bytes from whatever program was there.
      if (count != PEL_PROGRAM_PARAMS) return refuse("an edited program needs every parameter");
      e.number[ch].store(static_cast<int16_t>(number), kRelaxed);
    } else {
      return refuse("unknown line \"" + kind + "\"");
    }
  }
  return true;
}

// A struct of atomics has no copy assignment, so each value is loaded and stored by itself.
void sound_edits_copy(SoundEdits& to, const SoundEdits& from) {
  for (int i = 0; i < PEL_GLOBAL_PARAMS; ++i) to.globals[i].store(from.globals[i].load(kRelaxed), kRelaxed);
  for (int ch = 0; ch < 16; ++ch) {
    to.number[ch].store(from.number[ch].load(kRelaxed), kRelaxed);
    to.playing[ch].store(from.playing[ch].load(kRelaxed), kRelaxed);
    for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) to.bytes[ch][i].store(from.bytes[ch][i].load(kRelaxed), kRelaxed);
  }
}

}  // namespace pel
