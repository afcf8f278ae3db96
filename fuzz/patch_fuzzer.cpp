// Patch texts from outside: the reader must refuse what it cannot read, saying
// where and why; what it reads, printed and read again, must give the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "songc/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pel::Patch patch;
  std::string error;
  if (!pel::patch_parse(text, "fuzz.txt", &patch, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const std::string printed = pel::patch_print(patch);
  pel::Patch again;
  if (!pel::patch_parse(printed, "printed.txt", &again, &error)) __builtin_trap();
  if (pel::patch_print(again) != printed) __builtin_trap();
  return 0;
}
