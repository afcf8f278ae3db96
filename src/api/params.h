// The instrument's edited sounds: each channel's own copy of the Program it
// plays, which the engine plays in place of the bank's while the channel keeps
// that program number.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "format/format.h"

namespace pel {

// A Program with the most routes its count byte allows.
inline constexpr int kMaxEditedProgramBytes = kProgramFixedBytes + kRouteBytes * 255;

struct ProgramEdit {
  int32_t number = -1;  // the program number bytes is a copy of, -1 for none
  uint8_t bytes[kMaxEditedProgramBytes];
};

// Forgets every edit (a new bank).
void edits_clear(ProgramEdit* edits);

// Hands the engine the edits again after an initialisation, which clears them
// from the engine. Allocates nothing.
void edits_install(SynthEngine& engine, const ProgramEdit* edits);

}  // namespace pel
