/*
 * Sets the lane-width switch from a processor check at start-up.
 */
#include "dsp/lanes.h"

namespace pel {

#if defined(PEL_LANES_SSE2)
// Runs during static initialisation, so the processor data needs explicit set-up first.
bool wide_lanes_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#else
bool wide_lanes_supported() { return false; }
#endif

bool g_wide_lanes = wide_lanes_supported();

void set_wide_lanes(bool wide) { g_wide_lanes = wide && wide_lanes_supported(); }

}  // namespace pel
