/*
 * Looks up parameters and route sources by name, turns value texts into bytes and back, and prints
 * the patch reference. The lookups and the reference walk the same tables, so a new table entry
 * shows up in both. The patch reader and printer rely on param_value_parse and param_value_name
 * being inverses for named values.
 */
#include "songc/params.h"

#include <cctype>
#include <cstdlib>


namespace pel {

namespace {

// A linear search for an exact, case-sensitive match.
const ParamEntry* find_in(const ParamEntry* table, int count, std::string_view name) {
  for (int i = 0; i < count; ++i) {
    if (name == table[i].name) return &table[i];
  }
  return nullptr;
}

// Built by appending: GCC 12 misreads `"x" + std::string` as overlapping copies at -O3.
std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(text).append("'");
  return out;
}

// Lists value names for both the reference table and the error text of param_value_parse. The list
// ends at an entry with a null name, and a parameter without names gives an empty string.
std::string value_names_text(const ParamEntry& p) {
  std::string out;
  for (const ValueName* v = p.value_names; v != nullptr && v->name != nullptr; ++v) {
    if (!out.empty()) out += ", ";
    out.append("`").append(v->name).append("` ").append(std::to_string(v->value));
  }
  return out;
}

void append_table(std::string& out, const ParamEntry* table, int count, ParamGroup group) {
  out += "| Name | Byte | Default | Range | Unit | Meaning and scale | Names |\n";
  out += "|---|---|---|---|---|---|---|\n";
  for (int i = 0; i < count; ++i) {
    const ParamEntry& p = table[i];
    if (p.group != group) continue;
    out += "| `" + std::string(p.name) + "` | " + std::to_string(p.index) + " | " +
           std::to_string(p.default_value) + " | " + std::to_string(p.minimum) + ".." + std::to_string(p.maximum) +
           " | " + p.unit + " | " + p.meaning + " | " + value_names_text(p) + " |\n";
  }
}

}  // namespace

const ParamEntry* find_program_param(std::string_view name) {
  return find_in(kProgramParamEntries, kProgramParams, name);
}

const ParamEntry* find_global_param(std::string_view name) {
  return find_in(kGlobalParamEntries, kGlobalParams, name);
}

// The position in the table is the code itself, so reordering the entries would change the byte a
// route is stored with.
int find_route_source(std::string_view name) {
  for (int code = 0; code < kRouteSourceCount; ++code) {
    if (name == kRouteSourceEntries[code].name) return code;
  }
  return -1;
}

// Codes past the end of the table share the last entry's name, so any byte from a bank can be
// printed without reading outside the table.
const char* route_source_name(uint8_t code) {
  return kRouteSourceEntries[code < kRouteSourceCount ? code : kRouteSourceCount - 1].name;
}

const char* param_value_name(const ParamEntry& info, uint8_t value) {
  for (const ValueName* v = info.value_names; v != nullptr && v->name != nullptr; ++v) {
    if (v->value == value) return v->name;
  }
  return nullptr;
}

// A text that starts with a digit is read as a number and is not compared with the value names. On
// failure *value is left as it was and *why is set.
bool param_value_parse(const ParamEntry& info, std::string_view text, uint8_t* value,
                       std::string* why) {
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    unsigned v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        *why = quoted(text) + " is not a number";
        return false;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Stopping at the first value above 127 keeps v from overflowing on long digit strings:
      // "1280" goes 1, 12, 128 and stops. A text such as "128x" is therefore reported as out of
      // range, not as a malformed number.
      if (v > 127) break;
    }
    if (v > 127) {
      *why = std::string("value ").append(text).append(" is outside 0..127");
      return false;
    }
    *value = static_cast<uint8_t>(v);
    return true;
  }
  for (const ValueName* v = info.value_names; v != nullptr && v->name != nullptr; ++v) {
    if (text == v->name) {
      *value = v->value;
      return true;
    }
  }
  // A negative number does not start with a digit, so it gets its range message here, after the
  // names have been tried.
  if (!text.empty() && text[0] == '-') {
    *why = std::string("value ").append(text).append(" is outside 0..127");
  } else if (info.value_names != nullptr) {
    *why = quoted(text) + " is not a value of " + info.name + " (a number 0..127 or " + value_names_text(info) + ")";
  } else {
    *why = quoted(text) + " is not a number 0..127";
  }
  return false;
}

std::string patch_reference_markdown() {
  std::string out;
  out += "#### Program parameters: voice\n\n";
  out += "Evaluated for every sounding note, once per frame of 128 samples. Every route source can reach them.\n\n";
  // Each call picks one group out of the whole table, so the three program sections together need
  // a single table, and a parameter moves between sections by changing its group.
  append_table(out, kProgramParamEntries, kProgramParams, ParamGroup::kVoice);
  out += "\n#### Program parameters: channel\n\n";
  out += "Evaluated once per frame for the channel's effect strip. Only `controller1` to "
         "`controller7` can reach them.\n\n";
  append_table(out, kProgramParamEntries, kProgramParams, ParamGroup::kChannel);
  out += "\n#### Program parameters: note-on\n\n";
  out += "Read when a note starts; no route can reach it.\n\n";
  append_table(out, kProgramParamEntries, kProgramParams, ParamGroup::kNoteOn);
  out += "\n#### Global parameters\n\n";
  out += "Set once when the song starts; no route can reach them.\n\n";
  append_table(out, kGlobalParamEntries, kGlobalParams, ParamGroup::kGlobal);
  out += "\n#### Route sources\n\n";
  out += "A route `SOURCE -> DESTINATION AMOUNT` adds source value x (AMOUNT - 64)/64 to the "
         "destination, which is then kept within 0..128; routes act in the order written.\n\n";
  out += "| Source | Value |\n|---|---|\n";
  for (const RouteSourceEntry& s : kRouteSourceEntries) {
    out += "| `" + std::string(s.name) + "` | " + s.meaning + " |\n";
  }
  return out;
}

}  // namespace pel
