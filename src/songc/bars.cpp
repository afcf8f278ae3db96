#include "songc/bars.h"

#include <algorithm>

namespace pel {

namespace {

uint64_t ticks_per_bar(uint32_t division, uint32_t numerator, uint32_t denominator) {
  return uint64_t{division} * 4 * numerator / denominator;
}

}  // namespace

void bars_add(BarMap& m, uint64_t tick, uint32_t numerator, uint32_t denominator) {
  uint64_t bars = 0, from = 0;
  uint32_t n = 4, d = 4;  // before the first signature a song is in 4/4
  if (!m.starts.empty()) {
    const BarStart& last = m.starts.back();
    bars = last.bars_before;
    from = last.tick;
    n = last.numerator;
    d = last.denominator;
  }
  // A signature that does not fall on a bar line starts a new bar: the broken
  // bar counts as a whole one.
  const uint64_t per_bar = ticks_per_bar(m.division, n, d);
  if (per_bar != 0) bars += (tick - from + per_bar - 1) / per_bar;
  m.starts.push_back({tick, bars, numerator, denominator});
}

BarBeat bars_locate(const BarMap& m, uint64_t tick) {
  auto after = std::upper_bound(m.starts.begin(), m.starts.end(), tick,
                                [](uint64_t t, const BarStart& s) { return t < s.tick; });
  uint64_t bars = 0, from = 0;
  uint32_t numerator = 4, denominator = 4;
  if (after != m.starts.begin()) {
    const BarStart& s = *(after - 1);
    bars = s.bars_before;
    from = s.tick;
    numerator = s.numerator;
    denominator = s.denominator;
  }
  const uint64_t per_beat = std::max<uint64_t>(1, uint64_t{m.division} * 4 / denominator);
  const uint64_t beats = (tick - from) / per_beat;
  return {bars + beats / numerator + 1, beats % numerator + 1};
}

std::string bars_name(const BarMap& m, uint64_t tick) {
  const BarBeat b = bars_locate(m, tick);
  return "tick " + std::to_string(tick) + " (bar " + std::to_string(b.bar) + ", beat " + std::to_string(b.beat) + ")";
}

}  // namespace pel
