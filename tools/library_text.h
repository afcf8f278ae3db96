// What the renderer and the song compiler both ask of the library: a text it
// writes into a caller's buffer, and a MIDI file compiled as the command line
// asks, its warnings collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/cli.h"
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

// The compiler's options for the MIDI file name: played on the patch text
// (when patch_name is not null; its bytes, which may be none), quiet or not,
// its channels starting with sends, its warnings appended to *warnings. The
// strings and vectors must outlive the compile.
inline pel_compile_options cli_compile_options(const std::string& name, const std::vector<uint8_t>& patch,
                                               const std::string* patch_name, bool quiet, const CliSends& sends,
                                               std::vector<std::string>* warnings) {
  pel_compile_options options{};
  options.name = name.c_str();
  if (patch_name != nullptr) {
    // A patch text is its bytes: a zero byte in it is for the compiler to refuse.
    static const char kEmpty = 0;
    options.patch_text = patch.empty() ? &kEmpty : reinterpret_cast<const char*>(patch.data());
    options.patch_length = patch.size();
    options.patch_name = patch_name->c_str();
  }
  options.quiet = quiet ? 1 : 0;
  options.set_sends = 1;
  options.reverb = sends.reverb;
  options.chorus = sends.chorus;
  options.on_warning = collect_warning;
  options.context = warnings;
  return options;
}

}  // namespace pel
