// The plugin's port indices, shared by its source, the generator of its
// description and the tests. The sound parameters follow the fixed ports in
// the parameter table's order: the globals, then the edit channel's program.
#pragma once

#include <cstdint>

#include "pelodrine/pelodrine.h"

namespace pel {

enum : uint32_t {
  kPortControl = 0,
  kPortNotify,
  kPortOutLeft,
  kPortOutRight,
  kPortGain,
  kPortLatency,
  kPortEditChannel,  // 1..16
  kPortEditProgram,  // 0..127
  kPortFirstGlobal,
  kPortFirstProgram = kPortFirstGlobal + PEL_GLOBAL_PARAMS,
  kPortCount = kPortFirstProgram + PEL_PROGRAM_PARAMS,
};

}  // namespace pel
