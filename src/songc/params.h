// The named parameters of Programs and of the global block, and the route sources:
// the one table the patch text reader, the printer and the reference share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/format.h"

namespace pel {

inline constexpr int kPatchFirstChannelParam = 59;  // 59..83 are evaluated per channel
inline constexpr int kPatchPolyphony = 84;
inline constexpr int kPatchRouteSources = 13;  // 12 and above all read the key

enum class ParamGroup : uint8_t { kVoice, kChannel, kNoteOn, kGlobal };

// A symbolic value a parameter accepts in place of its number.
struct ValueName {
  const char* name;
  uint8_t value;
};

struct ParamInfo {
  const char* name;
  uint8_t index;          // byte offset in the Program or the global block
  uint8_t default_value;  // what an unset parameter becomes
  ParamGroup group;
  const char* meaning;    // scale and effect, one Markdown sentence or two
  const ValueName* value_names;  // null, or a list ended by a null name
};

// One entry per byte of the Program and of the global block, in byte order;
// params.cpp holds both to the format's sizes at compile time.
extern const ParamInfo kProgramParamInfo[kProgramParams];
extern const ParamInfo kGlobalParamInfo[kGlobalParams];

struct RouteSourceInfo {
  const char* name;
  uint8_t code;
  const char* meaning;
};
extern const RouteSourceInfo kRouteSourceInfo[kPatchRouteSources];

// Null when no parameter has that name.
const ParamInfo* find_program_param(std::string_view name);
const ParamInfo* find_global_param(std::string_view name);
// -1 when no source has that name.
int find_route_source(std::string_view name);
// The name a route source byte is written as (every byte from 12 up reads the key).
const char* route_source_name(uint8_t code);

// The symbolic name of value for this parameter, or null when it has none.
const char* param_value_name(const ParamInfo& info, uint8_t value);
// Reads a parameter value: a number 0..127 or one of the parameter's value names.
// On failure says why in *why.
bool param_value_parse(const ParamInfo& info, std::string_view text, uint8_t* value,
                       std::string* why);

// The patch text reference in Markdown, generated from the tables above.
std::string patch_reference_markdown();

}  // namespace pel
