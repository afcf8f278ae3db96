// What the renderer and the song compiler both ask of the library: a text it
// writes into a caller's buffer, and the compiler's warnings collected.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pelodrine/pelodrine.h"

namespace pel {

// The text of a library call that writes one (buffer, size, needed), asked for
// its size first.
template <typename Call>
bool library_text(Call call, std::string* text) {
  size_t needed = 0;
  if (call(nullptr, 0, &needed) != PEL_OK) return false;
  std::vector<char> buffer(needed);
  if (call(buffer.data(), buffer.size(), &needed) != PEL_OK) return false;
  text->assign(buffer.data(), needed - 1);
  return true;
}

// A message handler that appends each message to the std::vector<std::string>
// its context points at.
inline void collect_warning(void* context, const char* message) {
  static_cast<std::vector<std::string>*>(context)->push_back(message);
}

}  // namespace pel
