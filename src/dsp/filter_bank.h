// Many filters run side by side, one per SIMD lane: all voices' filter chains at once.
#pragma once

#include "dsp/common.h"
#include "dsp/filter.h"

namespace pel {

// The state-variable recurrence is one long chain of dependent multiply-adds per
// sample, so a lone filter leaves the arithmetic units idle; many chains in lanes
// cost about as much as one. Each lane does exactly the float operations of
// flt_process, in the same order.
inline constexpr int kBankLanes = 32;

// A lane follows its source kBankFeedRows samples behind: two, so that the
// stores that hand a sample on have long left the store buffer when the row that
// holds it is loaded (one would make every step wait for them). A chain has at
// most three filters, so a lane runs at most four samples behind the input.
inline constexpr int kBankFeedRows = 2;
inline constexpr int kBankRows = kMaxFrame + 2 * kBankFeedRows;

// The bank's working memory, one per engine: the lanes' samples interleaved, a
// row of all lanes per sample, so that one load fetches a sample of four lanes;
// then each lane's output column by itself.
struct FilterBankScratch {
  alignas(32) float rows[kBankRows * kBankLanes];
  float columns[kBankLanes][kBankRows];
};

// One filter as a lane. It filters a buffer, or the output of an earlier lane of
// the same call (a filter in series after another), or y_a * mix_a + y_b * mix_b
// of two earlier lanes (a filter after parallel ones), which it follows a few
// samples behind, so that they still run side by side. A null filter, or one
// whose response is pass-through, passes its input on and keeps its state, as
// flt_process does. Filters must have stride 1.
struct FilterLane {
  Filter* filter;
  const float* input;  // n samples, when source < 0
  int source;          // index of the lane whose output this lane filters, or -1
  int source_b;        // -1, or the second lane of a mix (as far behind as source)
  float mix_a;
  float mix_b;
};

// Where a filtered signal goes: one lane's output, or y_a * mix_a + y_b * mix_b
// of two lanes that filter the same input (parallel filters). With a ramp, each
// sample i is then multiplied by the ramp's value r_i, r_{i+1} = r_i + ramp_step,
// and the value after the last sample is stored back: the voices' amplitude
// ramps, which are chains of dependent additions too, run in lanes as well.
struct FilterOutput {
  float* buffer;  // n samples
  int lane_a;
  int lane_b;  // -1: lane_a alone
  float mix_a;
  float mix_b;
  float* ramp;  // null: no ramp
  float ramp_step;
};

// Filters n samples (at most kMaxFrame) through count lanes (at most kBankLanes;
// a lane's source comes before it) and writes the outputs. Buffers may be both a
// lane's input and an output.
void flt_process_bank(FilterBankScratch& scratch, const FilterLane* lanes, int count, const FilterOutput* outputs,
                      int outputs_count, int n);

}  // namespace pel
