// Bars and beats of ticks under many time signatures, against a plain walk over
// every signature from the start.
#include <gtest/gtest.h>

#include <random>

#include "songc/bars.h"

namespace pel {
namespace {

// One time signature and the tick it starts at. The test keeps these in tick order, hands the same
// ones to bars_add, and then asks walk and bars_locate about the same ticks.
struct Signature {
  uint64_t tick;
  uint32_t numerator, denominator;
};

// Signatures must come in ascending tick order, since the loop stops at the first one later than
// the tick.
BarBeat walk(uint32_t division, const std::vector<Signature>& signatures, uint64_t tick) {
  uint64_t bar = 0, from = 0;
  uint32_t numerator = 4, denominator = 4;
  for (const Signature& s : signatures) {
    if (s.tick > tick) break;
    const uint64_t per_bar = uint64_t{division} * 4 * numerator / denominator;
    // A signature starts a new bar, so a bar it cuts short counts as a whole one: with 384 ticks a
    // bar, a signature at tick 400 adds (400 + 383) / 384 = 2 bars. A second one at the same tick
    // adds none.
    if (per_bar != 0) bar += (s.tick - from + per_bar - 1) / per_bar;
    from = s.tick;
    numerator = s.numerator;
    denominator = s.denominator;
  }
  // At division 1 a denominator of 8 or more divides down to 0 ticks, hence the floor of one.
  const uint64_t per_beat = std::max<uint64_t>(1, uint64_t{division} * 4 / denominator);
  const uint64_t beats = (tick - from) / per_beat;
  return {bar + beats / numerator + 1, beats % numerator + 1};
}

TEST(BarMap, LocatesTicksAsAWalkOverEverySignatureDoes) {
  std::mt19937 random(7);
  for (uint32_t division : {1u, 96u, 480u}) {
    BarMap map;
    map.division = division;
    std::vector<Signature> signatures;
    uint64_t tick = 0;
    for (int i = 0; i < 3000; ++i) {
      // Off the bar line, on it, several at one tick, denominators up to 128.
      tick += random() % 4 == 0 ? 0 : random() % (8 * division + 1);
      const Signature s{tick, 1 + static_cast<uint32_t>(random() % 15), 1u << (random() % 8)};
      signatures.push_back(s);
      bars_add(map, s.tick, s.numerator, s.denominator);
    }
    for (int i = 0; i < 3000; ++i) {
      // Reaches up to ten quarter notes past the last signature, so the open-ended final stretch
      // is covered too.
      const uint64_t t = random() % (tick + 10 * division);
      const BarBeat expected = walk(division, signatures, t);
      const BarBeat got = bars_locate(map, t);
      ASSERT_EQ(got.bar, expected.bar) << "tick " << t << ", division " << division;
      ASSERT_EQ(got.beat, expected.beat) << "tick " << t << ", division " << division;
    }
    for (const Signature& s : signatures) {
      ASSERT_EQ(bars_locate(map, s.tick).beat, 1u) << "a signature starts a bar";
    }
  }
  BarMap empty;
  // 864 ticks are two bars of 384 and one beat of 96, and both counts start at 1.
  EXPECT_EQ(bars_name(empty, 4 * 96 * 2 + 96), "tick 864 (bar 3, beat 2)") << "4/4 before any signature";
}

}  // namespace
}  // namespace pel
