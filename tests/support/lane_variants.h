// Runs a test body on each variant of the lane kernels the processor has: the
// SSE2 baseline, then the AVX2 one. The choice in force before is restored.
#pragma once

#include <gtest/gtest.h>

#include "dsp/fastmath.h"

namespace pel {

template <typename Body>
void for_each_lane_variant(Body body) {
  const bool initial = wide_lanes();
  for (const bool wide : {false, true}) {
    if (wide && !wide_lanes_supported()) continue;
    set_wide_lanes(wide);
    SCOPED_TRACE(wide ? "wide lanes" : "baseline lanes");
    body();
  }
  set_wide_lanes(initial);
}

}  // namespace pel
