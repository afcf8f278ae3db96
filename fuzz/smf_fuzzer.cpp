// Standard MIDI Files from outside: the reader must refuse what it cannot read,
// saying why, and what it reads must compile into an image that the player's
// own check accepts, or be refused by the compiler with a reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "player/song.h"
#include "songc/compile.h"
#include "songc/patch.h"
#include "songc/smf.h"

namespace {

// One program for every channel, so that any channel's notes have something to play.
pel::Patch make_patch() {
  pel::Patch patch = pel::patch_defaults();
  patch.programs.push_back({"lead", pel::patch_default_program()});
  patch.programs.push_back({"pad", pel::patch_default_program()});
  for (int ch = 0; ch < 16; ++ch) patch.channel_program[ch] = ch % 2;
  patch.texts.push_back("!hEH_LOW_");
  return patch;
}

const pel::Patch patch = make_patch();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pel::Smf smf;
  std::string error;
  if (!pel::smf_parse(data, size, &smf, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> image;
  std::vector<std::string> warnings;
  if (!pel::compile_song(smf, patch, "fuzz.mid", &image, &warnings, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (!pel::song_check(image.data(), image.size(), &error)) __builtin_trap();
  return 0;
}
