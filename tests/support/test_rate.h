// What module tests need of an engine: the reference rate's constants and a
// filter bank's scratch.
#pragma once

#include "dsp/fastmath.h"
#include "dsp/filter_bank.h"

namespace pel {

inline const RateConstants kTestRate = rate_constants(kReferenceRate);

// A filter bank's working memory for tests that run the bank by itself.
inline FilterBankScratch& bank_scratch() {
  static FilterBankScratch scratch;
  return scratch;
}

}  // namespace pel
