// Parameter names and values as patch texts write them: lookup by name, value
// names, value parsing and the patch reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/params.h"

namespace pel {

// The parameter tables themselves live with the byte layouts (format/params.h);
// here are what the patch text reader, printer and reference do with them.

// Null when no parameter has that name.
const ParamEntry* find_program_param(std::string_view name);
const ParamEntry* find_global_param(std::string_view name);
// -1 when no source has that name.
int find_route_source(std::string_view name);
// The name a route source byte is written as (every byte from 12 up reads the key).
const char* route_source_name(uint8_t code);

// The symbolic name of value for this parameter, or null when it has none.
const char* param_value_name(const ParamEntry& info, uint8_t value);
// Reads a parameter value: a number 0..127 or one of the parameter's value names.
// On failure says why in *why.
bool param_value_parse(const ParamEntry& info, std::string_view text, uint8_t* value,
                       std::string* why);

// The patch text reference in Markdown, generated from the tables.
std::string patch_reference_markdown();

}  // namespace pel
