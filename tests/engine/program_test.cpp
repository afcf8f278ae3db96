/*
 * Checks how the routes of a program turn source values into parameter values, and how a program
 * body is found in a bank. Programs are packed into bank bytes, located with program_lookup and
 * evaluated against an array of sources. Evaluation starts from the program's byte and applies the
 * routes in order, for a voice or for a channel depending on the flag. reevaluate_routes works in
 * place, so it needs an array that evaluate_program has filled before.
 */
#include "engine/program.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace pel {
namespace {

using test::ProgramSpec;
using test::Route;

constexpr int kEnv1Gain = kEnv1 + 5;

// Runs a voice evaluation over the parameters from 0 up to kVoiceParams and returns one of them,
// so index must lie below kVoiceParams.
float voice_param_after(const std::vector<Route>& routes, int index, const float* sources, uint8_t base = 0) {
  ProgramSpec program;
  program.p[index] = base;
  program.routes = routes;
  const auto bank = test::make_bank({program});
  float params[kVoiceParams];
  evaluate_program(program_lookup(bank.data(), bank.size(), 0), 0, kVoiceParams, sources, false, params);
  return params[index];
}

TEST(ProgramRoutes, SourcesAmountsAndDestinations) {
  float sources[kRouteSources] = {};
  sources[0] = 127;    // velocity
  sources[3] = 100;    // controller 3
  sources[8] = 64;     // envelope 1
  sources[12] = 24;    // key of note 60
  struct Case {
    const char* what;
    std::vector<Route> routes;
    int index;
    uint8_t base;
    float expected;
  };
  // A route adds source * (amount - 64) / 64. Velocity 127 at amount 127 gives 127 * 63 / 64 =
  // 125.015625, key 24 at amount 96 gives 12 on top of 64, and amount 0 subtracts the source in
  // full, 120 - 100 = 20.
  const Case cases[] = {
      {"no routes keep the byte", {}, kEnv1Gain, 77, 77.0f},
      {"velocity at amount 127", {{0, 127, kEnv1Gain}}, kEnv1Gain, 0, 125.015625f},
      {"amount 64 adds nothing", {{3, 64, kEnv1Gain}}, kEnv1Gain, 50, 50.0f},
      {"amount 0 subtracts the source", {{3, 0, kEnv1Gain}}, kEnv1Gain, 120, 20.0f},
      {"clamped at 128", {{0, 127, kEnv1Gain}, {3, 127, kEnv1Gain}}, kEnv1Gain, 0, 128.0f},
      {"key source, half amount", {{12, 96, kPan}}, kPan, 64, 76.0f},
      {"envelope source", {{8, 96, kPan}}, kPan, 0, 32.0f},
      {"destination 84 and up change nothing", {{0, 127, 84}, {0, 127, 200}}, kEnv1Gain, 5, 5.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(voice_param_after(c.routes, c.index, sources, c.base), c.expected) << c.what;

  // Routes sharing a destination do not commute: from 0, -40 then +30 leaves 30, the reverse 0.
  sources[4] = 40;
  sources[5] = 30;
  // The limits 0 and 128 apply after each route, not once at the end: clamping only the final sum
  // of -10 would give 0 in both orders.
  EXPECT_EQ(voice_param_after({{4, 0, kPan}, {5, 128, kPan}}, kPan, sources), 30.0f);
  EXPECT_EQ(voice_param_after({{5, 128, kPan}, {4, 0, kPan}}, kPan, sources), 0.0f);
}

TEST(ProgramRoutes, ChannelEvaluationSkipsVoiceOnlySourcesAndDestinations) {
  ProgramSpec program;
  program.p[kChannelParamBase + kVolume] = 10;
  program.routes = {{8, 127, kChannelParamBase + kVolume},   // envelope: skipped for a channel
                 {0, 127, kChannelParamBase + kVolume},   // velocity: a channel has none
                 {7, 89, kChannelParamBase + kVolume},    // controller 7
                 {7, 127, kPan}};                          // a voice parameter
  const auto bank = test::make_bank({program});
  float sources[kRouteSources] = {};
  // The sources to be skipped are large on purpose: the velocity or envelope route alone would
  // push the volume to the clamp at 128 instead of the expected 59.609375.
  sources[0] = 127;
  sources[7] = 127;
  sources[8] = 128;
  float c[kChannelParams];
  // The output is indexed from the first parameter evaluated, so the volume is at c[kVolume],
  // without kChannelParamBase.
  evaluate_program(program_lookup(bank.data(), bank.size(), 0), kChannelParamBase, kChannelParams, sources, true, c);
  EXPECT_FLOAT_EQ(c[kVolume], 10.0f + 127.0f * 25.0f / 64.0f);
  // And a voice ignores a route to a channel parameter.
  float v[kVoiceParams];
  // The array holds voice parameters only, so a route to the volume must be skipped rather than
  // written past its end.
  evaluate_program(program_lookup(bank.data(), bank.size(), 0), 0, kVoiceParams, sources, false, v);
  EXPECT_FLOAT_EQ(v[kPan], 127.0f * 63.0f / 64.0f);
}

// Evaluating again in place from new source values gives what a whole
// evaluation gives, and names exactly the parameters that moved.
TEST(ProgramRoutes, ReevaluationEqualsAWholeEvaluation) {
  ProgramSpec program;
  for (int i = 0; i < kProgramParams; ++i) program.p[i] = static_cast<uint8_t>(i + 10);
  program.routes = {{4, 0, kPan},                          // shares pan: the clamps make order matter
                    {5, 128, kPan},
                    {8, 96, kFilter1 + 1},
                    {10, 32, kLfo2 + 6},
                    {0, 127, kChannelParamBase + kVolume},  // a channel parameter: no effect
                    {12, 127, kOscKeySync}};
  const auto bank = test::make_bank({program});
  const uint8_t* p = program_lookup(bank.data(), bank.size(), 0);
  struct Step { float c4, c5, env1, lfo1, key; uint64_t moved; };
  // Bit i of moved stands for parameter i, and each step is compared with the one before. In the
  // second step the source 10 goes from 20 to 21 at amount 32, which moves its destination from
  // -10 to -10.5 relative to the byte.
  const Step steps[] = {
      {40, 30, 64, 20, 24, 0},  // the same sources again: nothing moves
      {40, 30, 64, 21, 24, uint64_t{1} << (kLfo2 + 6)},
      {5, 30, 0, 21, 24, uint64_t{1} << kPan | uint64_t{1} << (kFilter1 + 1)},
      {5, 30, 0, 21, -24, uint64_t{1} << kOscKeySync},
  };
  float sources[kRouteSources] = {};
  const auto fill = [&](const Step& s) {
    sources[4] = s.c4;
    sources[5] = s.c5;
    sources[8] = s.env1;
    sources[10] = s.lfo1;
    sources[12] = s.key;
  };
  fill(steps[0]);
  float params[kVoiceParams];
  // The first step repeats these sources, so its mask must come out empty.
  evaluate_program(p, 0, kVoiceParams, sources, false, params);
  // params is carried from step to step and not evaluated afresh, so a value missed in one step
  // would still be wrong in the comparison.
  for (const Step& s : steps) {
    fill(s);
    const uint64_t moved = reevaluate_routes(p, 0, kVoiceParams, sources, false, params);
    float whole[kVoiceParams];
    evaluate_program(p, 0, kVoiceParams, sources, false, whole);
    EXPECT_EQ(moved, s.moved) << s.c4 << " " << s.lfo1;
    for (int i = 0; i < kVoiceParams; ++i) ASSERT_EQ(params[i], whole[i]) << i;
  }
}

TEST(ProgramLookup, RefusesEntriesAndBodiesOutsideTheBank) {
  ProgramSpec with_routes;
  with_routes.routes = {{0, 64, 0}, {0, 64, 1}};
  const auto bank = test::make_bank({ProgramSpec{}, with_routes});
  const uint32_t size = static_cast<uint32_t>(bank.size());
  // The first body starts at byte 8. It has no routes and takes 86 bytes, which puts the second at
  // 8 + 86 = 94.
  EXPECT_EQ(program_lookup(bank.data(), size, 0), bank.data() + 8);
  EXPECT_EQ(program_lookup(bank.data(), size, 1), bank.data() + 8 + 86);
  // The second body ends with the bank, so a size one byte short refuses it as a whole instead of
  // returning a program with fewer routes.
  EXPECT_EQ(program_lookup(bank.data(), size - 1, 1), nullptr);  // last route cut off
  EXPECT_EQ(program_lookup(bank.data(), size, 127), nullptr);    // no table entry
  EXPECT_EQ(program_lookup(bank.data(), kTrustedBankSize, 1), bank.data() + 8 + 86);
  EXPECT_EQ(program_lookup(nullptr, 0, 0), nullptr);
}

}  // namespace
}  // namespace pel
