// Bars and beats of a tick under a song's time signatures, for messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pel {

struct BarStart {
  uint64_t tick;
  uint64_t bars_before;  // whole bars from the start to tick, each signature's bars rounded up
  uint32_t numerator;
  uint32_t denominator;
};

// Signatures are added in tick order; locating a tick is a binary search, so a
// song with many signatures and many messages stays linear-logarithmic.
struct BarMap {
  uint32_t division = 96;  // ticks per quarter note
  std::vector<BarStart> starts;
};

void bars_add(BarMap& m, uint64_t tick, uint32_t numerator, uint32_t denominator);

struct BarBeat {
  uint64_t bar;   // 1-based
  uint64_t beat;  // 1-based, in the signature's own note value
};
BarBeat bars_locate(const BarMap& m, uint64_t tick);

// "tick T (bar B, beat N)"
std::string bars_name(const BarMap& m, uint64_t tick);

}  // namespace pel
