#include "dsp/envelope.h"

#include <cmath>

#include <gtest/gtest.h>

namespace pel {
namespace {

struct Settings {
  float attack = 0, decay = 0, sustain = 100, slope = 64, release = 0, gain = 128;
};

Envelope make_env(const Settings& s) {
  Envelope env{};
  env_init(env);
  const float values[6] = {s.attack, s.decay, s.sustain, s.slope, s.release, s.gain};
  env_set(env, values);
  return env;
}

TEST(Envelope, SetUpCurves) {
  struct Case { float value, attack_step, decay_factor, sustain_factor; };
  const Case anchors[] = {
      {0, 128.0f, 0.0f, 0.91764f},
      {64, 2.0f, 0.97790f, 1.0f},
      {127, 0.0334f, 0.99948f, 1.08829f},
      {128, 0.03125f, 0.99951f, 1.08975f},
  };
  for (const Case& c : anchors) {
    Settings s;
    s.attack = s.decay = s.slope = s.release = c.value;
    s.gain = 64;
    const Envelope env = make_env(s);
    EXPECT_NEAR(env.attack_step, c.attack_step, 1e-4f) << c.value;
    EXPECT_NEAR(env.decay_factor, c.decay_factor, 1e-5f) << c.value;
    EXPECT_EQ(env.release_factor, env.decay_factor) << c.value;
    EXPECT_NEAR(env.sustain_factor, c.sustain_factor, 1e-5f) << c.value;
    EXPECT_EQ(env.gain, 0.5f);
    EXPECT_EQ(env.state, kEnvOff);
  }
  for (float v = 0.0f; v <= 128.0f; v += 3.25f) {
    Settings s;
    s.attack = s.decay = s.slope = s.release = s.sustain = v;
    const Envelope env = make_env(s);
    EXPECT_FLOAT_EQ(env.attack_step, std::exp2(7.0 - 0.09375 * v)) << v;
    EXPECT_NEAR(env.decay_factor, 1.0 - std::exp2(-11.0 * v / 128.0), 1e-7) << v;
    EXPECT_FLOAT_EQ(env.sustain_factor, std::exp2((v - 64.0) * 0.0019375)) << v;
    EXPECT_EQ(env.sustain_level, v);
  }
  // The held level is exact, not merely close.
  EXPECT_EQ(make_env({}).sustain_factor, 1.0f);
  EXPECT_EQ(make_env({}).decay_factor, 0.0f);
}

TEST(Envelope, InstantAttackAndDecayThenHold) {
  Settings s;
  s.gain = 64;
  Envelope env = make_env(s);
  env_start(env);
  env_tick(env, 1);
  EXPECT_EQ(env.level, 128.0f);
  EXPECT_EQ(env.state, kEnvDecay);
  EXPECT_EQ(env.out, 64.0f);
  env_tick(env, 1);
  EXPECT_EQ(env.level, 100.0f);
  EXPECT_EQ(env.state, kEnvSustain);
  for (int i = 0; i < 1000; ++i) env_tick(env, 1);
  EXPECT_EQ(env.level, 100.0f);
  EXPECT_EQ(env.out, 50.0f);
  // Release 0: silent and off in the very next tick.
  env_tick(env, 0);
  EXPECT_EQ(env.level, 0.0f);
  EXPECT_EQ(env.state, kEnvOff);
  EXPECT_EQ(env.out, 0.0f);
}

TEST(Envelope, Attack64TakesSixtyFourTicks) {
  Settings s;
  s.attack = 64;
  Envelope env = make_env(s);
  env_start(env);
  for (int i = 1; i < 64; ++i) {
    env_tick(env, 1);
    ASSERT_EQ(env.state, kEnvAttack) << i;
    ASSERT_EQ(env.level, 2.0f * i);
  }
  env_tick(env, 1);
  EXPECT_EQ(env.level, 128.0f);
  EXPECT_EQ(env.state, kEnvDecay);
}

TEST(Envelope, GateDecidesTheHandovers) {
  Settings s;
  s.attack = 64;
  s.release = 64;
  Envelope env = make_env(s);
  // A held gate starts the attack from off without env_start.
  env_tick(env, 1);
  EXPECT_EQ(env.state, kEnvAttack);
  EXPECT_EQ(env.level, 2.0f);
  for (int i = 0; i < 9; ++i) env_tick(env, 1);
  EXPECT_EQ(env.level, 20.0f);
  // Key up in attack: release applies in the same tick.
  env_tick(env, 0);
  EXPECT_EQ(env.state, kEnvRelease);
  EXPECT_EQ(env.level, 20.0f * env.release_factor);
  const float released = env.level;
  // Key down in release: the attack resumes from the current level, not from 0.
  env_start(env);
  env_tick(env, 1);
  EXPECT_EQ(env.state, kEnvAttack);
  EXPECT_EQ(env.level, released + 2.0f);
  // Key up in decay and in sustain both release at once.
  for (int state : {kEnvDecay, kEnvSustain}) {
    Envelope e = make_env(s);
    e.state = state;
    e.level = 90.0f;
    env_tick(e, 0);
    EXPECT_EQ(e.state, kEnvRelease) << state;
    EXPECT_EQ(e.level, 90.0f * e.release_factor) << state;
  }
  // Off with the gate off keeps the level at 0.
  Envelope idle = make_env(s);
  idle.level = 3.0f;
  env_tick(idle, 0);
  EXPECT_EQ(idle.level, 0.0f);
  EXPECT_EQ(idle.state, kEnvOff);
}

TEST(Envelope, SustainSlopeFadesToOffOrSwellsToFull) {
  Settings fade;
  fade.attack = 64;
  fade.slope = 0;
  Envelope env = make_env(fade);
  env_start(env);
  int ticks = 0;
  while (env.state != kEnvOff && ticks < 10000) {
    env_tick(env, 1);
    ++ticks;
    if (env.state == kEnvSustain) {
      ASSERT_GT(env.level, 0.0001220703125f);
    }
  }
  ASSERT_EQ(env.state, kEnvOff);
  EXPECT_EQ(env.level, 0.0f);
  // 100 * 0.91764^n falls to 2^-13 after about 158 ticks.
  EXPECT_NEAR(ticks, 64 + 1 + 158, 2);
  // Still held: the next tick starts a new attack from 0.
  env_tick(env, 1);
  EXPECT_EQ(env.state, kEnvAttack);
  EXPECT_EQ(env.level, 2.0f);
  Settings swell;
  swell.sustain = 60;
  swell.slope = 100;
  env = make_env(swell);
  env_start(env);
  for (int i = 0; i < 2000; ++i) env_tick(env, 1);
  EXPECT_EQ(env.state, kEnvSustain);
  EXPECT_EQ(env.level, 128.0f);
}

TEST(Envelope, ZeroSustainReachesOffOnlyThroughUnderflow) {
  Settings s;
  s.decay = 5;  // factor about 0.26, small enough for the level to underflow to 0
  s.sustain = 0;
  Envelope env = make_env(s);
  env_start(env);
  env_tick(env, 1);
  int ticks = 0;
  while (env.state == kEnvDecay && ticks < 1000) {
    env_tick(env, 1);
    ++ticks;
  }
  ASSERT_EQ(env.state, kEnvSustain);
  EXPECT_EQ(env.level, 0.0f);
  EXPECT_GT(ticks, 60);  // well past the end threshold: decay never ends the envelope
  env_tick(env, 1);
  EXPECT_EQ(env.state, kEnvOff);
}

TEST(Envelope, LongReleaseTiming) {
  Settings s;
  s.sustain = 128;
  s.release = 127;
  Envelope env = make_env(s);
  env_start(env);
  env_tick(env, 1);
  env_tick(env, 1);
  ASSERT_EQ(env.level, 128.0f);
  int ticks = 0;
  while (env.state != kEnvOff && ticks < 100000) {
    env_tick(env, 0);
    ++ticks;
  }
  EXPECT_EQ(env.state, kEnvOff);
  // About 26,700 ticks, 78 s.
  EXPECT_NEAR(ticks, 26700, 300);
}

}  // namespace
}  // namespace pel
