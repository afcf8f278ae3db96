/*
 * Converts between patch text, the Patch structure and the bytes of a program bank. patch_parse
 * reads the text line by line, with the current section deciding how a line is understood, and
 * stops at the first error. The printer writes the same syntax back, sharing the quoting rules,
 * value names and route check with the parser. Names resolve only against programs already read,
 * so programs must come before the channels that use them, and the printer keeps that order. The
 * bank reader rebuilds programs from an offset table that stores no count.
 */
#include "songc/patch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "player/song.h"
#include "songc/params.h"

namespace pel {

static_assert(std::tuple_size_v<decltype(Patch::globals_set)> == kGlobalParams);

namespace {

enum class Section { kNone, kGlobals, kProgram, kChannels, kSpeech };

// Returns a view into the same text. The casts matter because std::isspace is undefined for
// negative char values, which bytes above 127 can give.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The line without its comment; a '#' inside a quoted text is part of the text.
std::string_view strip_comment(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Skips the escaped character so that \" does not end the text: in "a\"#b" the '#' is still
    // inside the quotes and is kept.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '#' && !quoted) {
      return line.substr(0, i);
    }
  }
  return line;
}

// A name cannot start with a digit, so a name and a program number are never confused in a header
// or in [channels].
bool is_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Four digits at most keep v at 9999 or less, so it cannot overflow. Leading zeros are accepted
// ("0036" is 36), signs are not, and *value is written only on success.
bool parse_small_number(std::string_view s, int limit, int* value) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// Splits "a = b" at the first '='; false when there is none.
bool split_assignment(std::string_view line, std::string_view* name, std::string_view* value) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *name = trim(line.substr(0, eq));
  *value = trim(line.substr(eq + 1));
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects s to be trimmed, with the quotes as its first and last characters. The loop stops before
// the closing quote, so a bare quote met inside it is an error. *out may hold part of the text
// after a failure.
bool parse_quoted(std::string_view s, std::string* out, std::string* why) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') {
    *why = "a text is written in double quotes";
    return false;
  }
  out->clear();
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *why = "a double quote inside a text is written \\\"";
      return false;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // Here the backslash is the last character before the closing quote. In "a\" (four characters)
    // it is at i = 2, and 2 + 2 reaches the size, so the final quote is not taken as an escaped
    // one.
    if (i + 2 >= s.size()) {
      *why = "the text ends in the middle of an escape";
      return false;
    }
    c = s[++i];
    if (c == '"' || c == '\\') {
      // i is at the 'x' now, and both digits must lie before the closing quote. In "\x41" (six
      // characters) the 'x' is at 2 and 2 + 3 < 6 holds, giving 4 * 16 + 1 = 65. hex_digit returns
      // -1 for other characters, which rejects them.
      out->push_back(c);
    } else if (c == 'x' && i + 3 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      const int v = hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]);
      if (v == 0) {
        *why = "a text cannot hold a zero byte";
        return false;
      }
      out->push_back(static_cast<char>(v));
      i += 2;
    } else {
      *why = "unknown escape \\" + std::string(1, c) + " (use \\\", \\\\ or \\xHH)";
      return false;
    }
  }
  return true;
}

// The inverse of parse_quoted. Bytes outside printable ASCII become \xHH, always with two digits
// because the parser requires two; buf has room for those four characters and the terminating
// zero.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Why a route from source to destination would have no effect, or empty when it acts.
std::string route_problem(uint8_t source, uint8_t destination) {
  // Used by the parser to refuse a route and by the printer to decide whether one can be written
  // as a route line. Sources 1 to 7 are the ones allowed to reach channel parameters. The table is
  // indexed by destination directly, so its entries must stand in index order.
  if (destination >= kNoteOnParam) {
    return "polyphony is read when a note starts and no route can reach it";
  }
  if (destination >= kFirstChannelParam && (source == 0 || source >= 8)) {
    return std::string(kProgramParamEntries[destination].name) +
           " is a channel parameter, which only controller1 to controller7 can reach (" +
           route_source_name(source) + " belongs to a note)";
  }
  return "";
}

// Counts 4 bytes, 4 more per text, and each text's bytes plus one: "ab" and "c" take 4 + 8 + 3 + 2
// = 17.
size_t speech_block_size(const std::vector<std::string>& texts) {
  size_t size = 4 + 4 * texts.size();
  for (const std::string& t : texts) size += t.size() + 1;
  return size;
}

}  // namespace

ProgramDef patch_default_program() {
  ProgramDef p;
  for (const ParamEntry& info : kProgramParamEntries) p.params[info.index] = info.default_value;
  return p;
}

// channel_program has no initializer in Patch, so the fill with -1 is what marks the channels as
// unassigned; without it patch_parse would read indeterminate values in its "assigned twice"
// check.
Patch patch_defaults() {
  Patch patch;
  patch.globals.assign(kGlobalParams, 0);
  for (const ParamEntry& info : kGlobalParamEntries) patch.globals[info.index] = info.default_value;
  patch.channel_program.fill(-1);
  return patch;
}

bool patch_parse(std::string_view text, const std::string& file, Patch* out, std::string* error,
                 size_t max_programs) {
  // Everything is collected in a local patch and moved to *out at the very end, so a failed parse
  // leaves the caller's patch unchanged.
  Patch patch = patch_defaults();
  Section section = Section::kNone;
  bool globals_seen = false, channels_seen = false, speech_seen = false;
  std::array<bool, kProgramParams> program_set{};
  std::array<bool, kGlobalParams> global_set{};
  int line_number = 0;
  size_t pos = 0;
  std::string why;

  // When no newline is left, end becomes text.size() and pos goes one past it, which ends the
  // loop. The test is <= so that an empty text or one ending in a newline still counts its last,
  // empty line.
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    // Returns false so that a caller can write return fail(...). It is created anew for each line
    // and adds the file and the current line number.
    auto fail = [&](const std::string& what) {
      *error = file + ":" + std::to_string(line_number) + ": " + what;
      return false;
    };
    // Checked on the raw line, so a zero byte inside a comment is refused too.
    if (raw.find('\0') != std::string_view::npos) return fail("the patch text holds a zero byte");
    const std::string_view line = trim(strip_comment(raw));
    if (line.empty()) continue;

    if (line.front() == '[') {
      if (line.back() != ']') return fail("a section header ends with ']'");
      const std::string_view inside = trim(line.substr(1, line.size() - 2));
      // Has already written the error when it returns false, so the callers just return.
      auto once = [&](bool& seen, const char* name) {
        if (seen) return fail(std::string("[") + name + "] appears twice");
        seen = true;
        return true;
      };
      if (inside == "globals") {
        if (!once(globals_seen, "globals")) return false;
        section = Section::kGlobals;
      } else if (inside == "channels") {
        if (!once(channels_seen, "channels")) return false;
        section = Section::kChannels;
      } else if (inside == "speech") {
        if (!once(speech_seen, "speech")) return false;
        section = Section::kSpeech;
      } else if (inside.substr(0, 8) == "program " || inside == "program") {
        // For a bare [program] this gives an empty name, which is_name refuses below.
        std::string_view name = trim(inside.substr(7));
        std::string_view replaces;
        // Two words mean FACTORY NAME and one means NAME. Any further space stays in name and
        // fails the is_name check.
        const size_t space = name.find_first_of(" \t");
        if (space != std::string_view::npos) {
          replaces = name.substr(0, space);
          name = trim(name.substr(space));
          int number;
          if (!is_name(replaces) && !parse_small_number(replaces, 127, &number)) {
            return fail("[program FACTORY NAME] replaces a factory program named by its number 0..127 or its name");
          }
          // Looking at the last program is enough: each header is checked against the kind already
          // in use, so all programs in the list are of one kind.
          if (!patch.programs.empty() && patch.programs.back().replaces.empty()) {
            return fail("this patch text defines programs of its own, so it cannot also replace factory programs");
          }
          // The flag may also have been set by a [channels] section that came before any program,
          // and a plain [program NAME] is then refused as well.
          patch.factory = true;
        } else if (patch.factory) {
          return fail("this patch text replaces factory programs, so its programs name the one they replace: "
                      "[program FACTORY NAME]");
        }
        if (!is_name(name)) {
          return fail("a program needs a name of letters, digits, '_' and '-': [program NAME]");
        }
        for (const PatchProgram& p : patch.programs) {
          if (!replaces.empty() && p.replaces == replaces) {
            return fail("factory program " + std::string(replaces) + " is replaced twice");
          }
        }
        for (const PatchProgram& p : patch.programs) {
          if (p.name == name) return fail("program '" + std::string(name) + "' is defined twice");
        }
        if (patch.programs.size() >= max_programs) {
          return fail("more than 128 programs (program changes reach 0..127)");
        }
        patch.programs.push_back({std::string(name), patch_default_program(), std::string(replaces), line_number});
        // Duplicate settings are tracked per program, so the flags start afresh here. global_set
        // needs no reset because [globals] can appear once only.
        program_set.fill(false);
        section = Section::kProgram;
      } else {
        return fail("unknown section [" + std::string(inside) +
                    "] (sections: [globals], [program NAME], [channels], [speech])");
      }
      continue;
    }

    std::string_view name, value;
    switch (section) {
      case Section::kNone:
        return fail("a setting outside any section (start with [globals], [program NAME], [channels] or [speech])");

      case Section::kGlobals: {
        if (!split_assignment(line, &name, &value)) return fail("expected 'name = value'");
        const ParamEntry* info = find_global_param(name);
        if (info == nullptr) {
          const char* where = find_program_param(name) != nullptr ? " (it is a program parameter)" : "";
          return fail("unknown global parameter '" + std::string(name) + "'" + where);
        }
        if (global_set[info->index]) return fail(std::string(info->name) + " is set twice");
        global_set[info->index] = true;
        // Unlike the local global_set, this flag is part of the result: patch_print uses it to
        // write just the globals a factory patch sets.
        patch.globals_set[info->index] = true;
        uint8_t v;
        if (!param_value_parse(*info, value, &v, &why)) return fail(std::string(info->name) + ": " + why);
        patch.globals[info->index] = v;
        break;
      }

      case Section::kProgram: {
        // This section is entered only after a program has been added, so back() exists.
        ProgramDef& program = patch.programs.back().def;
        // Looked for before '=' because a route line has no '='.
        const size_t arrow = line.find("->");
        if (arrow != std::string_view::npos) {
          const std::string_view source_name = trim(line.substr(0, arrow));
          const std::string_view rest = trim(line.substr(arrow + 2));
          // The amount is what follows the last blank: "env1_gain 127" splits into "env1_gain" and
          // "127", with any run of blanks between them trimmed away.
          const size_t space = rest.find_last_of(" \t");
          if (space == std::string_view::npos) return fail("expected 'source -> destination amount'");
          const std::string_view dest_name = trim(rest.substr(0, space));
          const std::string_view amount_text = trim(rest.substr(space + 1));
          const int source = find_route_source(source_name);
          if (source < 0) {
            return fail("unknown route source '" + std::string(source_name) +
                        "' (velocity, controller1..controller7, env1, env2, lfo1, lfo2, key)");
          }
          const ParamEntry* dest = find_program_param(dest_name);
          if (dest == nullptr) {
            const char* where = find_global_param(dest_name) != nullptr
                                    ? " (global parameters cannot be modulated)" : "";
            return fail("unknown route destination '" + std::string(dest_name) + "'" + where);
          }
          const std::string problem = route_problem(static_cast<uint8_t>(source), dest->index);
          if (!problem.empty()) return fail("route " + std::string(source_name) + " -> " + dest->name + " cannot act: " + problem);
          // Lets the amount go through the same 0..127 parsing as parameter values. By the formula
          // in the patch reference, 64 adds nothing, 127 adds 63/64 of the source and 0 subtracts
          // all of it.
          static const ParamEntry kAmount = {"amount", 0, 64, ParamGroup::kVoice, "", nullptr};
          uint8_t amount;
          if (!param_value_parse(kAmount, amount_text, &amount, &why)) return fail("route amount: " + why);
          // The bank keeps the route count in a single byte, so 255 is the most it can express.
          if (program.routes.size() >= kMaxRoutes) return fail("more than 255 routes in one program");
          program.routes.push_back({static_cast<uint8_t>(source), amount, dest->index});
          break;
        }
        if (!split_assignment(line, &name, &value)) {
          return fail("expected 'name = value' or 'source -> destination amount'");
        }
        const ParamEntry* info = find_program_param(name);
        if (info == nullptr) {
          const char* where = find_global_param(name) != nullptr ? " (it belongs in [globals])" : "";
          return fail("unknown program parameter '" + std::string(name) + "'" + where);
        }
        if (program_set[info->index]) return fail(std::string(info->name) + " is set twice");
        program_set[info->index] = true;
        uint8_t v;
        if (!param_value_parse(*info, value, &v, &why)) return fail(std::string(info->name) + ": " + why);
        // param_value_parse accepts 0 for every parameter, so this lower bound has to be checked
        // separately.
        if (info->index == kNoteOnParam && v == 0) return fail("polyphony: a channel needs at least 1 voice");
        program.params[info->index] = v;
        break;
      }

      case Section::kChannels: {
        if (!split_assignment(line, &name, &value)) return fail("expected 'CHANNEL = PROGRAM'");
        int channel;
        if (!parse_small_number(name, 16, &channel) || channel < 1) {
          return fail("'" + std::string(name) + "' is not a MIDI channel 1..16");
        }
        // Relies on -1 meaning unassigned; program 0 is a valid assignment.
        if (patch.channel_program[channel - 1] >= 0) return fail("channel " + std::to_string(channel) + " is assigned twice");
        int program = -1;
        int number;
        // With no program defined above, the numbers can only mean factory programs, so [channels]
        // alone turns the text into a factory patch.
        if (patch.programs.empty() || patch.factory) {
          // A factory patch: a General MIDI program number, or the name of a
          // replacement above that took one.
          patch.factory = true;
          for (const PatchProgram& p : patch.programs) {
            // The result is the factory number, not the position in patch.programs. A replacement
            // that names its factory program by name has no number here, so its channel must be
            // given the number itself.
            if (p.name == value && parse_small_number(p.replaces, 127, &number)) program = number;
          }
          if (program < 0 && parse_small_number(value, 127, &number)) program = number;
        } else {
          for (size_t i = 0; i < patch.programs.size(); ++i) {
            if (patch.programs[i].name == value) program = static_cast<int>(i);
          }
          // A number counts the patch's own programs from 0 and must refer to one already read:
          // with two programs "1" is the second and "2" is refused.
          if (program < 0 && parse_small_number(value, 127, &number) &&
              number < static_cast<int>(patch.programs.size())) {
            program = number;
          }
        }
        if (program < 0) {
          return fail("channel " + std::to_string(channel) + ": no program '" + std::string(value) +
                      "' is defined above");
        }
        patch.channel_program[channel - 1] = program;
        break;
      }

      case Section::kSpeech: {
        if (!split_assignment(line, &name, &value) || name != "text") return fail("expected 'text = \"...\"'");
        std::string t;
        if (!parse_quoted(value, &t, &why)) return fail(why);
        if (patch.texts.size() >= kMaxSpeechTexts) {
          return fail("more than 63 speech texts (controller 4 selects texts 0..62)");
        }
        // Added before measuring so that the size includes this text; on failure the local patch
        // is dropped anyway.
        patch.texts.push_back(t);
        if (speech_block_size(patch.texts) >= kSpeechBlockLimit) {
          return fail("the speech texts take more than 8191 bytes together");
        }
        break;
      }
    }
  }
  *out = std::move(patch);
  return true;
}

namespace {

// Prefers the value name, which param_value_parse reads back to the same byte as long as a
// parameter's names are distinct.
void put_value(std::string& out, const ParamEntry& info, uint8_t v) {
  out += info.name;
  out += " = ";
  const char* symbolic = param_value_name(info, v);
  out += symbolic != nullptr ? std::string(symbolic) : std::to_string(v);
  out += "\n";
}

}  // namespace

// The number appears only in a comment, for the reader's benefit; the parser numbers programs by
// their order.
std::string patch_print_program(const PatchProgram& program, size_t number) {
  std::string out;
  if (program.replaces.empty()) {
    out += "[program " + program.name + "]  # program " + std::to_string(number) + "\n";
  } else {
    out += "[program " + program.replaces + " " + program.name + "]\n";
  }
  for (const ParamEntry& info : kProgramParamEntries) put_value(out, info, program.def.params[info.index]);
  for (const ModRouteDef& r : program.def.routes) {
    // Tested first, so that a destination outside the table is not used as an index in
    // route_problem or in the route line below.
    const bool named = r.destination < kProgramParams;
    // patch_parse would refuse such a route and with it the whole text, so it is written as a
    // comment. Reading the text back therefore leaves the route out.
    if (!named || !route_problem(r.source, r.destination).empty()) {
      out += "# a route without effect: source " + std::to_string(r.source) + ", amount " +
             std::to_string(r.amount) + ", destination " + std::to_string(r.destination) + "\n";
      continue;
    }
    out += std::string(route_source_name(r.source)) + " -> " + kProgramParamEntries[r.destination].name + " " +
           std::to_string(r.amount) + "\n";
  }
  return out;
}

std::string patch_print(const Patch& patch) {
  std::string out;
  out += "[globals]\n";
  for (const ParamEntry& info : kGlobalParamEntries) {
    // A factory patch lists only the globals it sets, because printing the others would turn them
    // into settings when the text is read again.
    if (!patch.factory || patch.globals_set[info.index]) put_value(out, info, patch.globals[info.index]);
  }
  for (size_t p = 0; p < patch.programs.size(); ++p) out += "\n" + patch_print_program(patch.programs[p], p);
  bool any_channel = false;
  for (int p : patch.channel_program) any_channel = any_channel || p >= 0;
  if (any_channel) {
    out += "\n[channels]\n";
    for (int ch = 0; ch < 16; ++ch) {
      const int p = patch.channel_program[ch];
      if (p >= 0) {
        // Factory assignments are General MIDI numbers and may refer to programs that are not in
        // the list, so they are printed as numbers. In other patches p is an index and must be
        // below programs.size().
        out += std::to_string(ch + 1) + " = " + (patch.factory ? std::to_string(p) : patch.programs[p].name) + "\n";
      }
    }
  }
  if (!patch.texts.empty()) {
    out += "\n[speech]\n";
    for (size_t i = 0; i < patch.texts.size(); ++i) {
      out += "text = " + quote(patch.texts[i]) + "  # text " + std::to_string(i) + "\n";
    }
  }
  return out;
}

// Does no bounds checks; patch_programs_from_bank makes them before calling. A route is stored as
// source, amount, destination, the order in which ModRouteDef is filled.
ProgramDef program_from_bytes(const uint8_t* program) {
  ProgramDef def;
  std::copy(program, program + kProgramParams, def.params.begin());
  const uint8_t* route = program + kProgramFixedBytes;
  for (int r = 0; r < program[kRouteCountAt]; ++r, route += kRouteBytes) {
    def.routes.push_back({route[0], route[1], route[2]});
  }
  return def;
}

// An empty bank is valid and gives no programs. On an error in a later program, *out keeps the
// ones read before it.
bool patch_programs_from_bank(const uint8_t* bank, size_t size, std::vector<PatchProgram>* out,
                              std::string* error) {
  out->clear();
  if (size == 0) return true;
  auto u32 = [bank](size_t at) { return read_u32le(bank + at); };
  if (size < 4) {
    *error = "the program bank is too short for its offset table";
    return false;
  }
  size_t table_end = u32(0);
  // Programs need not be stored in table order, so the end shrinks whenever a lower offset turns
  // up. Offsets 40, 12, 90 start with an end of 40, drop to 12 at the second entry and stop after
  // the third: 12 / 4 = 3 programs. The second condition keeps the reads inside the bank.
  for (size_t i = 0; 4 * i + 4 <= table_end && 4 * i + 4 <= size; ++i) {
    if (u32(4 * i) < table_end) table_end = u32(4 * i);
  }
  if (table_end % 4 != 0 || table_end > size) {
    *error = "the program bank's offset table does not end on a program";
    return false;
  }
  for (size_t p = 0; p < table_end / 4; ++p) {
    const size_t at = u32(4 * p);
    // The fixed part must be known to fit before the route count inside it is read, and the count
    // must be known before the routes can be checked.
    if (at + kProgramFixedBytes > size) {
      *error = "program " + std::to_string(p) + " runs past the end of the bank";
      return false;
    }
    const size_t routes = bank[at + kRouteCountAt];
    if (at + kProgramFixedBytes + kRouteBytes * routes > size) {
      *error = "the routes of program " + std::to_string(p) + " run past the end of the bank";
      return false;
    }
    PatchProgram program;
    // The bank holds no names, so one is made up that is_name accepts and that differs for each
    // program, as patch_parse requires.
    program.name = "program" + std::to_string(p);
    program.def = program_from_bytes(bank + at);
    out->push_back(std::move(program));
  }
  return true;
}

}  // namespace pel
