/*
 * Counts consecutive quiet samples and carries the count from call to call, so the quiet second
 * may span blocks; a louder sample or a NaN restarts it.
 */
#include "player/ring_out.h"

#include <cmath>

namespace pel {

uint32_t quiet_watch(QuietWatch& w, const StereoSample* samples, uint32_t count) {
  uint32_t run = w.run;
  for (uint32_t i = 0; i < count; ++i) {
    const bool quiet = std::fabs(samples[i].left) < kQuietLevel && std::fabs(samples[i].right) < kQuietLevel;
    run = quiet ? run + 1 : 0;
    if (run == kQuietSamples) {
      w.run = run;
      w.silent = 1;
      return i + 1;
    }
  }
  w.run = run;
  return count;
}

}  // namespace pel
