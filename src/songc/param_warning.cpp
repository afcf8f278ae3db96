/*
 * Builds a one-line warning about parameter bytes above 128 in a song image. It marks the programs
 * that channels with notes can select, scans the marked ones in number order and then the global
 * block, and collects the results in one Finding. The first hit supplies the text and the later
 * ones only raise the count.
 */
#include "songc/param_warning.h"

#include "player/song.h"
#include "songc/params.h"

namespace pel {

namespace {

const char* param_name(const ParamEntry* table, int entries, int index) {
  for (int i = 0; i < entries; ++i) {
    if (table[i].index == index) return table[i].name;
  }
  return "an unnamed parameter";
}

struct Finding {
  uint32_t count = 0;
  std::string first;
};

// Adds to f across calls, so the order of the calls decides which byte is named.
void look_at(Finding& f, const uint8_t* bytes, const ParamEntry* table, int entries,
             const std::string& owner) {
  for (int i = 0; i < entries; ++i) {
    if (bytes[i] <= kMaxPlainParamValue) continue;
    if (f.count++ == 0) {
      f.first = owner + " sets " + param_name(table, entries, i) + " to " + std::to_string(bytes[i]);
    }
  }
}

}  // namespace

std::string song_param_warning(const uint8_t* image) {
  SongLayout song{};
  if (song_parse(image, song) == 0) return "";

  // The programs a channel with notes can select, as song_check finds them:
  // program 0 from the start and every program change value with bit 7 cleared.
  bool selected[128] = {};
  for (const auto& channel : song.channels) {
    if (channel[kNoteStream].count == 0) continue;
    selected[0] = true;
    const StreamRef& changes = channel[kProgramStream];
    uint8_t value = 0;
    for (uint32_t i = 0; i < changes.count; ++i) {
      // The values lie behind the delta planes, one byte per event, each a difference from the
      // last modulo 256: bytes 200 and 100 give 200, then 300 - 256 = 44. Masking 200 with 0x7f
      // marks program 72.
      value = static_cast<uint8_t>(value + changes.data[uint64_t{kDeltaPlanes} * changes.count + i]);
      selected[value & 0x7f] = true;
    }
  }
  Finding f;
  for (int program = 0; program < 128; ++program) {
    if (!selected[program]) continue;
    // The bank starts with a table of offsets counted from the bank's own start.
    const uint8_t* body = song.program_bank + read_u32le(song.program_bank + kBankEntryBytes * program);
    look_at(f, body, kProgramParamEntries, kProgramParams, "program " + std::to_string(program));
  }
  look_at(f, song_globals(song), kGlobalParamEntries, kGlobalParams, "the global block");
  if (f.count == 0) return "";
  std::string line = f.first + ", above " + std::to_string(kMaxPlainParamValue);
  if (f.count > 1) {
    line += " (and " + std::to_string(f.count - 1) + " more parameter byte" + (f.count > 2 ? "s" : "") +
            " above " + std::to_string(kMaxPlainParamValue) + ")";
  }
  return line + "; the song may produce invalid samples";
}

}  // namespace pel
