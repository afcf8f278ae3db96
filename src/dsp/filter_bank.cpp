#include "dsp/filter_bank.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "dsp/common.h"
#include "dsp/fastmath.h"
#include "dsp/lanes.h"

namespace pel {

namespace {

inline constexpr int kFeedRows = kBankFeedRows;

// The input of the lanes beyond a call's count.
const float kSilent[kMaxFrame] = {};

// Four rows of four lanes at a time, by 4x4 transposes; the same SSE code
// serves both widths of the kernel.
template <int kWidth>
void transpose_in(const float* const* in, float* rows, int n) {
  using namespace lanes4;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int g = 0; g < kWidth; g += 4) {
      VF r0 = loadu(in[g] + i);
      VF r1 = loadu(in[g + 1] + i);
      VF r2 = loadu(in[g + 2] + i);
      VF r3 = loadu(in[g + 3] + i);
      transpose(r0, r1, r2, r3);
      float* row = rows + i * kWidth + g;
      storeu(row, r0);
      storeu(row + kWidth, r1);
      storeu(row + 2 * kWidth, r2);
      storeu(row + 3 * kWidth, r3);
    }
  }
  for (; i < n; ++i) {
    for (int l = 0; l < kWidth; ++l) rows[i * kWidth + l] = in[l][i];
  }
}

// A lane that takes its input from other lanes' outputs of the step before.
struct Feed {
  int lane, source, source_b;
  float mix_a, mix_b;
};

// Lane l's n samples from row first_row[l] on into dest[l]; groups of four lanes
// that all start at row 0 go by 4x4 transposes.
template <int kWidth>
void transpose_out(const float* rows, float* const* dest, const int* first_row, int n) {
  using namespace lanes4;
  for (int g = 0; g < kWidth; g += 4) {
    if ((first_row[g] | first_row[g + 1] | first_row[g + 2] | first_row[g + 3]) == 0) {
      int i = 0;
      for (; i + 4 <= n; i += 4) {
        const float* row = rows + i * kWidth + g;
        VF r0 = loadu(row);
        VF r1 = loadu(row + kWidth);
        VF r2 = loadu(row + 2 * kWidth);
        VF r3 = loadu(row + 3 * kWidth);
        transpose(r0, r1, r2, r3);
        storeu(dest[g] + i, r0);
        storeu(dest[g + 1] + i, r1);
        storeu(dest[g + 2] + i, r2);
        storeu(dest[g + 3] + i, r3);
      }
      for (; i < n; ++i) {
        for (int l = g; l < g + 4; ++l) dest[l][i] = rows[i * kWidth + l];
      }
    } else {
      for (int l = g; l < g + 4; ++l) {
        const float* column = rows + first_row[l] * kWidth + l;
        for (int i = 0; i < n; ++i) dest[l][i] = column[i * kWidth];
      }
    }
  }
}

}  // namespace

namespace baseline {
namespace {
// Four lanes in one SSE register; a call's lanes are groups of four whose chains
// run interleaved. Lane-wise IEEE arithmetic, never contracted (-ffp-contract=off).
using namespace lanes4;
#include "dsp/filter_bank_kernel.inc"
}  // namespace
}  // namespace baseline

PEL_BEGIN_WIDE
namespace wide {
namespace {
using namespace lanes8;
#include "dsp/filter_bank_kernel.inc"
}  // namespace
}  // namespace wide
PEL_END_WIDE

void flt_process_bank(FilterBankScratch& scratch, const FilterLane* lanes, int count, const FilterOutput* outputs,
                      int outputs_count, int n) {
  if (count <= 0 || n <= 0) return;
  if (wide_lanes()) {
    wide::process_bank(scratch, lanes, count, outputs, outputs_count, n);
  } else {
    baseline::process_bank(scratch, lanes, count, outputs, outputs_count, n);
  }
}

}  // namespace pel
