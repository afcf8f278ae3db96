/*
 * Pins down the LFO tick by tick. lfo_init and lfo_set build it from seven parameters; lfo_tick
 * then puts out the value at the current phase before advancing it by step, so the first tick
 * shows the start of the cycle. The phase is a 32-bit fraction of a cycle that wraps by overflow,
 * or stops at its top in one-shot mode.
 */
#include "dsp/lfo.h"
#include "support/test_rate.h"

#include <cmath>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"

namespace pel {
namespace {

// The defaults give a free-running saw of 128 ticks per cycle. Amount scales the output, so tests
// that want the bare waveform set it to 1.
struct Settings {
  float wave = 0, key_sync = 0, one_shot = 0, rate = 64, start = 0, polarity = 0, amount = 128;
};

Lfo make_lfo(const Settings& s) {
  Lfo lfo{};
  lfo_init(lfo, 1);
  // lfo_set reads these by position, so the order matters.
  const float values[7] = {s.wave, s.key_sync, s.one_shot, s.rate, s.start, s.polarity, s.amount};
  lfo_set(lfo, values);
  return lfo;
}

TEST(Lfo, RateAndStartPhase) {
  struct Case { float rate; uint32_t step; };
  // The step follows 2^(20 + 10 * rate / 128): rate 64 gives 2^25, and 2^32 / 2^25 = 128 ticks per
  // cycle.
  const Case rates[] = {{0, 1u << 20}, {64, 1u << 25}, {128, 1u << 30}};
  for (const Case& c : rates) {
    Settings s;
    s.rate = c.rate;
    EXPECT_EQ(make_lfo(s).step, c.step) << c.rate;
  }
  struct Start { float value; uint32_t phase; };
  // The start is value / 128 of a cycle, so 32 gives 2^30, a quarter. A value of 128 is a whole
  // cycle and wraps to 0.
  const Start starts[] = {{0, 0u}, {32, 1u << 30}, {64, 1u << 31}, {128, 0u}};
  for (const Start& c : starts) {
    Settings s;
    s.start = c.value;
    EXPECT_EQ(make_lfo(s).start_phase, c.phase) << c.value;
  }
}

TEST(Lfo, SawAtRate64RisesOverOneHundredTwentyEightTicks) {
  Lfo lfo = make_lfo({});
  for (int i = 0; i < 300; ++i) {
    lfo_tick(lfo);
    ASSERT_EQ(lfo.out, static_cast<float>(i % 128)) << i;
  }
}

TEST(Lfo, WaveformShapes) {
  struct Case { float wave; int tick; float w; float tolerance; };
  // The triangle's peak and the square's high level are 1 - 2^-23, not 1.
  const float top = 0.99999988f;
  const Case cases[] = {
      {1, 0, 0.0f, 0.0f},  {1, 32, 0.5f, 0.0f},   {1, 64, top, 0.0f},   {1, 96, 0.49999988f, 0.0f},
      {2, 0, 0.0f, 0.0f},  {2, 63, 0.0f, 0.0f},   {2, 64, top, 0.0f},   {2, 127, top, 0.0f},
      {3, 0, 0.5f, 0.0f},  {3, 32, 1.0f, 1e-5f},  {3, 64, 0.5f, 1e-5f}, {3, 96, 0.0f, 1e-5f},
      {5, 10, 0.0f, 0.0f}, {6, 70, 0.0f, 0.0f},   {7, 100, 0.0f, 0.0f}, {13, 3, 0.0f, 0.0f},
      {8, 5, 5.0f / 128, 0.0f},  // the low three bits: 8 is a saw
  };
  for (const Case& c : cases) {
    Settings s;
    s.wave = c.wave;
    s.amount = 1;
    Lfo lfo = make_lfo(s);
    // Ticks count from 0: this discards c.tick of them, and the next one is compared.
    for (int i = 0; i < c.tick; ++i) lfo_tick(lfo);
    lfo_tick(lfo);
    EXPECT_NEAR(lfo.out, c.w, c.tolerance) << "wave " << c.wave << " tick " << c.tick;
  }
  // The sine starts at 0.5 and rises.
  Settings s;
  s.wave = 3;
  s.amount = 1;
  Lfo sine = make_lfo(s);
  lfo_tick(sine);
  const float first = sine.out;
  lfo_tick(sine);
  EXPECT_GT(sine.out, first);
}

TEST(Lfo, Polarity) {
  struct Case { float polarity; float low, high; };
  // Polarity 1 negates the scaled wave, and 2 lowers it by half the amount: 99.999988 - 50 =
  // 49.999988.
  const Case cases[] = {
      {0, 0.0f, 99.999988f},
      {1, 0.0f, -99.999988f},
      {2, -50.0f, 49.999988f},
      {3, 0.0f, 99.999988f},  // anything else counts as positive
  };
  for (const Case& c : cases) {
    Settings s;
    s.wave = 2;
    s.polarity = c.polarity;
    s.amount = 100;
    Lfo lfo = make_lfo(s);
    for (int i = 0; i < 256; ++i) {
      lfo_tick(lfo);
      ASSERT_FLOAT_EQ(lfo.out, (i / 64) % 2 == 0 ? c.low : c.high) << c.polarity << " @" << i;
    }
  }
  Settings s;
  s.wave = 2;
  s.polarity = 2;
  s.amount = 100;
  Lfo lfo = make_lfo(s);
  // The square is low for 64 ticks, so the 65th is the first high one.
  for (int i = 0; i < 65; ++i) lfo_tick(lfo);
  EXPECT_EQ(lfo.out, 0.99999988f * 100.0f - 50.0f);
}

TEST(Lfo, OneShotHoldsAtTheEndOfTheCycle) {
  Settings s;
  s.one_shot = 1;
  s.rate = 128;  // four ticks per cycle
  s.amount = 4;
  for (float key_sync : {0.0f, 1.0f}) {
    s.key_sync = key_sync;
    Lfo lfo = make_lfo(s);
    // The step is 2^30, so the fifth tick would wrap to 0. The phase stops at 0xffffffff instead,
    // and the saw holds 4 * (1 - 2^-23) = 3.9999995.
    const float expected[8] = {0, 1, 2, 3, 3.9999995f, 3.9999995f, 3.9999995f, 3.9999995f};
    for (float e : expected) {
      lfo_tick(lfo);
      ASSERT_EQ(lfo.out, e);
    }
    EXPECT_EQ(lfo.phase, 0xffffffffu);
    // Only a key-synced note-on restarts the cycle.
    lfo_note_on(lfo);
    lfo_tick(lfo);
    EXPECT_EQ(lfo.out, key_sync != 0.0f ? 0.0f : 3.9999995f) << key_sync;
  }
}

TEST(Lfo, NoteOnRestartsOnlyWithKeySync) {
  Settings s;
  s.start = 32;
  Lfo free_running = make_lfo(s);
  for (int i = 0; i < 10; ++i) lfo_tick(free_running);
  const uint32_t phase = free_running.phase;
  lfo_note_on(free_running);
  EXPECT_EQ(free_running.phase, phase);
  s.key_sync = 1;
  Lfo synced = make_lfo(s);
  for (int i = 0; i < 10; ++i) lfo_tick(synced);
  lfo_note_on(synced);
  EXPECT_EQ(synced.phase, 1u << 30);
  // lfo_set leaves the phase alone.
  const float values[7] = {1, 1, 0, 100, 90, 0, 50};
  // The new start of 90 does not move the phase here; a start takes effect at a key-synced
  // note-on.
  lfo_set(synced, values);
  EXPECT_EQ(synced.phase, 1u << 30);
  lfo_tick(synced);
  EXPECT_EQ(synced.out, 25.0f);  // triangle at a quarter cycle, amount 50
}

TEST(Lfo, SampleAndHoldDrawsOnANewCycle) {
  Settings s;
  s.wave = 4;
  s.rate = 128;
  s.amount = 1;
  Lfo lfo = make_lfo(s);
  // The test tracks the generator with its own copy of the seed, advancing it where a draw is due.
  uint32_t seed = lfo.seed;
  // The first tick after init shows the initial seed: phase 0 is not below last_phase 0.
  lfo_tick(lfo);
  EXPECT_EQ(lfo.out, phase_to_unit(seed));
  for (int cycle = 0; cycle < 3; ++cycle) {
    // The value holds for three more ticks; then the phase wraps from three quarters to 0, below
    // last_phase, and a draw follows.
    for (int i = 1; i < 4; ++i) {
      lfo_tick(lfo);
      ASSERT_EQ(lfo.out, phase_to_unit(seed));
    }
    seed = lcg_next(seed);
    lfo_tick(lfo);
    ASSERT_EQ(lfo.out, phase_to_unit(seed)) << cycle;
  }
  // A key-synced note-on always draws, even at a later phase than the last tick (a quarter).
  s.key_sync = 1;
  s.start = 64;
  const float values[7] = {s.wave, s.key_sync, s.one_shot, s.rate, s.start, s.polarity, s.amount};
  lfo_set(lfo, values);
  // This tick falls at a quarter cycle. The note-on then jumps to a half, which is not below a
  // quarter, so the wrap comparison alone would not draw.
  lfo_tick(lfo);
  ASSERT_EQ(lfo.out, phase_to_unit(seed));
  lfo_note_on(lfo);
  seed = lcg_next(seed);
  lfo_tick(lfo);
  EXPECT_EQ(lfo.out, phase_to_unit(seed));
  // One note-on gives one draw: the tick at three quarters holds the value.
  lfo_tick(lfo);
  EXPECT_EQ(lfo.out, phase_to_unit(seed));
}

}  // namespace
}  // namespace pel
