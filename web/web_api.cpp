// What pelodrine.mjs needs beside the C interface, exported from the module
// with it. A JavaScript function cannot be handed to the library as a
// pel_message_handler (that would need the module's function table, which it
// does not export), so the song compiler's warnings are collected here, in C,
// into one buffer the script reads after the call.
#include <cstddef>
#include <string>

#include "pelodrine/pelodrine.h"

// pelodrine.mjs reads pel_param_info at these byte offsets.
static_assert(sizeof(void*) == 4 && sizeof(size_t) == 4, "a wasm32 module");
static_assert(offsetof(pel_param_info, name) == 0 && offsetof(pel_param_info, index) == 4 &&
              offsetof(pel_param_info, group) == 8 && offsetof(pel_param_info, minimum) == 12 &&
              offsetof(pel_param_info, maximum) == 13 && offsetof(pel_param_info, default_value) == 14 &&
              offsetof(pel_param_info, unit) == 16 && offsetof(pel_param_info, meaning) == 20 &&
              offsetof(pel_param_info, value_names) == 24 && sizeof(pel_param_info) == 28);

namespace {

// The last compile's warnings, each ended by a zero byte. The module runs on
// one thread (a page's, a worklet's or node's), so one buffer serves it.
std::string g_warnings;

void collect(void*, const char* message) {
  g_warnings += message;
  g_warnings += '\0';
}

}  // namespace

extern "C" {

// pel_song_compile with its options as arguments (a send outside 0..127 is
// refused there), the warnings kept for pelweb_warnings until the next call,
// also when the file is refused.
pel_result pelweb_compile_midi(const void* bytes, size_t size, const pel_bank* bank, const char* name,
                               const char* patch_text, size_t patch_length, const char* patch_name, int set_sends,
                               int reverb, int chorus, pel_song** out) {
  g_warnings.clear();
  const auto send = [](int value) { return static_cast<uint8_t>(value < 0 || value > 255 ? 255 : value); };
  pel_compile_options options{};
  options.name = name;
  options.patch_text = patch_text;
  options.patch_length = patch_length;
  options.patch_name = patch_name;
  options.set_sends = set_sends;
  options.reverb = send(reverb);
  options.chorus = send(chorus);
  options.on_warning = collect;
  return pel_song_compile(bytes, size, bank, &options, out);
}

// The warnings of the last pelweb_compile_midi, *size bytes of texts each
// ended by a zero byte.
const char* pelweb_warnings(size_t* size) {
  *size = g_warnings.size();
  return g_warnings.data();
}

}  // extern "C"
