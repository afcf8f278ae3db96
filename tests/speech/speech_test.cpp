#include "speech/speech.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"
#include "speech_fixture.h"

namespace pel {
namespace {

using test::make_speech;

struct Triple {
  double a, b1, b2;
};

// The resonator formula in double at 44.1 kHz.
Triple reference_resonator(double freq, double bw, double gain) {
  const double r = std::exp(-M_PI * bw / 44100.0);
  const double b2 = -r * r;
  const double b1 = 2.0 * r * std::cos(2.0 * M_PI * freq / 44100.0);
  return {(1.0 - b1 - b2) * gain, b1, b2};
}

double level_gain(double level) { return std::exp2((level - 70.0) / 6.0); }

// a loses digits to the cancellation in 1 - b1 - b2 at low frequencies.
void expect_triple(const float* got, const Triple& want, const char* what) {
  EXPECT_NEAR(got[0], want.a, std::fabs(want.a) * 2e-3) << what;
  EXPECT_NEAR(got[1], want.b1, 1e-6) << what;
  EXPECT_NEAR(got[2], want.b2, 1e-6) << what;
}

// Ticks until the reader has just started `element` (its first frame).
void tick_until(SpeechSynth& s, int element) {
  for (int i = 0; i < 10000; ++i) {
    const int before = s.voice.cur_element;
    speech_tick(s);
    if (s.voice.cur_element == element && before != element) return;
  }
  FAIL() << "element " << element << " never started";
}

bool same_frame(const SpeechFrame& a, const SpeechFrame& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SpeechVoice, ResetClearsTheVoiceToThePauseElement) {
  auto s = make_speech("ax");
  std::array<const char*, kSongTextSlots> table{};
  table[0] = "ax";
  table[1] = "ih";
  speech_set_texts(*s, table.data());
  StereoSample buf[128] = {};
  for (int f = 0; f < 7; ++f) {
    speech_tick(*s);
    for (auto& x : buf) x = {0.3f, 0.0f};
    speech_render(*s, buf, 128);
  }
  speech_control(*s, 5, 0);  // the pause frame is built with the current formant scale
  speech_control(*s, 4, 1);

  const SpeechVoice& v = s->voice;
  EXPECT_TRUE(same_frame(v.frame, v.target));
  const double scale = std::exp2(-0.5);
  const double pause_gain = level_gain(-16);
  expect_triple(&v.target.v[0], reference_resonator(270 * scale, 100, pause_gain), "resonator 0");
  expect_triple(&v.target.v[3], reference_resonator(490 * scale, 60, pause_gain), "resonator 1");
  expect_triple(&v.target.v[12], reference_resonator(3200 * scale, 200, pause_gain), "resonator 4");
  expect_triple(&v.target.v[18], reference_resonator(6000 * scale, 800, level_gain(-1)), "resonator 6");
  EXPECT_NEAR(v.target.v[kVoiceGain], level_gain(0), 1e-9);
  EXPECT_NEAR(v.target.v[kBypassGain], level_gain(-19), 1e-9);
  for (int k = 0; k < kSpeechResonators; ++k) {
    EXPECT_EQ(v.res[k].coef, &v.frame.v[3 * k]);
    EXPECT_EQ(v.res[k].y1, 0.0f);
    EXPECT_EQ(v.res[k].y2, 0.0f);
  }
  EXPECT_EQ(v.output.coef, s->output_coef);
  EXPECT_EQ(v.output.y1, 0.0f);
  EXPECT_EQ(v.output.y2, 0.0f);
  EXPECT_EQ(v.prev_source, 0.0f);
  EXPECT_EQ(v.noise_state, 0.0f);
  EXPECT_EQ(v.dc1, 0.0f);
  EXPECT_EQ(v.dc2, 0.0f);
  EXPECT_EQ(v.slot, 4);
  EXPECT_EQ(v.ticks_left, 0);
  EXPECT_EQ(v.steps_left, 0);
  EXPECT_EQ(v.prev_element, kPauseElement);
  EXPECT_EQ(v.cur_element, kPauseElement);
  EXPECT_EQ(v.wait_note_on, 0);
  EXPECT_EQ(v.wait_note_off, 0);
  EXPECT_EQ(v.text_start, table[1]);
  EXPECT_EQ(v.text_pos, table[1]);

  // The noise restarts from seed 0: two draws per sample, the first from 907633515.
  buf[0] = {0.0f, 0.0f};
  speech_render(*s, buf, 1);
  const uint32_t first = lcg_next(0), second = lcg_next(first);
  EXPECT_EQ(first, 907633515u);
  EXPECT_EQ(v.noise_seed, second);
  const float state = random_bipolar(first);
  EXPECT_EQ(v.noise_state, random_bipolar(second) + 0.75f * state);
}

TEST(SpeechVoice, InitAndTextsKeepEachOtherApart) {
  auto s = make_speech();
  std::array<const char*, kSongTextSlots> table{};
  for (int i = 0; i < kSongTextSlots; ++i) table[i] = (i % 2 == 0) ? "ax" : nullptr;
  speech_tick(*s);
  const SpeechVoice before = s->voice;
  speech_set_texts(*s, table.data());
  // The voice goes on; only the text pointers move, to entry 0.
  EXPECT_EQ(s->voice.text_start, table[0]);
  EXPECT_EQ(s->voice.text_pos, table[0]);
  EXPECT_EQ(s->voice.cur_element, before.cur_element);
  EXPECT_EQ(s->voice.ticks_left, before.ticks_left);
  EXPECT_TRUE(same_frame(s->voice.target, before.target));
  for (int i = 0; i < kSpeechTexts; ++i) {
    ASSERT_NE(s->texts[i], nullptr) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(s->texts[i], table[i]);
    } else {
      EXPECT_STREQ(s->texts[i], "") << i;
    }
  }

  // A re-initialisation keeps the texts, restarts at entry 0 with default settings.
  speech_control(*s, 4, 70);
  speech_control(*s, 5, 0);
  speech_control(*s, 4, 2);
  speech_init(*s);
  EXPECT_EQ(s->texts[2], table[2]);
  EXPECT_EQ(s->voice.text_start, table[0]);
  EXPECT_EQ(s->frames_per_step, 3);
  EXPECT_EQ(s->formant_scale, 1.0f);
  EXPECT_EQ(s->voice.slot, 4);
  expect_triple(s->output_coef, reference_resonator(12000, 4000, 2), "output");
  expect_triple(&s->voice.frame.v[3], reference_resonator(490, 60, level_gain(-16)), "pause, scale 1");

  // An absent first entry gives the empty text.
  table[0] = nullptr;
  speech_set_texts(*s, table.data());
  EXPECT_STREQ(s->voice.text_start, "");
}

TEST(SpeechVoice, ControllerFourSelectsTextsAndTheRate) {
  auto s = make_speech();
  std::array<const char*, kSongTextSlots> table{};
  table[0] = "ax";
  table[5] = "ih";
  table[62] = "eh";
  table[63] = "uw";
  speech_set_texts(*s, table.data());

  struct TextCase {
    int value;
    const char* text;
  };
  for (const TextCase& c : {TextCase{5, "ih"}, TextCase{62, "eh"}, TextCase{0, "ax"}, TextCase{7, ""}}) {
    speech_control(*s, 4, c.value);
    EXPECT_STREQ(s->voice.text_start, c.text) << c.value;
    EXPECT_EQ(s->voice.text_pos, s->voice.text_start);
  }
  // An absent text plays the pause element for ever.
  for (int f = 0; f < 300; ++f) {
    speech_tick(*s);
    ASSERT_EQ(s->voice.cur_element, kPauseElement);
  }

  struct RateCase {
    int value, frames_per_step;
  };
  speech_control(*s, 4, 5);
  speech_tick(*s);
  const SpeechVoice before = s->voice;
  for (const RateCase& c : {RateCase{66, 3}, RateCase{127, 64}, RateCase{64, 1}, RateCase{63, 0}}) {
    speech_control(*s, 4, c.value);  // text 63 cannot be selected
    EXPECT_EQ(s->frames_per_step, c.frames_per_step) << c.value;
  }
  // A rate change leaves the voice as it is.
  EXPECT_EQ(std::memcmp(&before, &s->voice, sizeof before), 0);

  speech_control(*s, 4, 127);
  auto played = test::play(*s, 2000);
  ASSERT_GE(played.size(), 2u);
  EXPECT_EQ(played[0].element, 25);
  // ih has 6 steps; its first step began at 3 frames and has 2 left, the
  // other 5 steps take the new 64 frames each.
  EXPECT_EQ(played[0].frames, 2 + 5 * 64);
  EXPECT_EQ(played[1].frames, 6 * 64 - 63);  // after the wrap: 1 + 5 x 64

  // Controllers other than 4 and 5 change nothing.
  const SpeechSynth snapshot = *s;
  for (int controller : {1, 2, 3, 6, 7}) speech_control(*s, controller, 100);
  EXPECT_EQ(std::memcmp(&snapshot, s.get(), sizeof snapshot), 0);
}

TEST(SpeechVoice, ControllerFiveScalesEveryResonatorFrequency) {
  struct Case {
    int value;
    float scale;
  };
  // 2^((v - 64) / 128): 0.7071 at 0, 1.4066 at 127.
  for (const Case& c : {Case{0, 0.70710678f}, Case{64, 1.0f}, Case{127, 1.40657604f}}) {
    auto s = make_speech("ax");
    speech_control(*s, 5, c.value);
    EXPECT_FLOAT_EQ(s->formant_scale, c.scale) << c.value;
    for (int f = 0; f < 12; ++f) speech_tick(*s);  // the last frame of ax: no transition left
    ASSERT_EQ(s->voice.cur_element, 0);
    const double scale = s->formant_scale;
    expect_triple(&s->voice.target.v[0], reference_resonator(270 * scale, 100, level_gain(-16)), "res 0");
    expect_triple(&s->voice.target.v[6], reference_resonator(1480 * scale, 90, level_gain(64)), "res 2");
    expect_triple(&s->voice.target.v[15], reference_resonator(4000 * scale, 500, level_gain(-1)), "res 5");
  }
}

TEST(SpeechVoice, TransitionsFollowTheWeights) {
  // Equal weights (ax -> aa, both 2): t = x, a straight glide of freq2 1480 -> 880.
  {
    auto s = make_speech("axaa");
    tick_until(*s, 4);
    const double x = 44.0 / 45.0;  // first of 45 frames
    const double freq2 = 880 + (1480 - 880) * x;
    const double amp2 = 63 + (64 - 63) * x;
    expect_triple(&s->voice.target.v[6], reference_resonator(freq2, 90, level_gain(amp2)), "ax->aa");
  }
  // h (weight 9) -> ax (weight 2): t = x^4.5, so the voicing rises early.
  {
    auto s = make_speech("hax");
    tick_until(*s, 0);
    const double t = std::pow(11.0 / 12.0, 4.5);
    EXPECT_NEAR(s->voice.target.v[kVoiceGain], level_gain(62 + (0 - 62) * t), level_gain(62) * 1e-5);
    EXPECT_NEAR(s->voice.target.v[kAspirationGain], level_gain(0 + (60 - 0) * t), level_gain(60) * 1e-5);
  }
  // Weights more than 8 apart: no transition at all, the first frame of ax is
  // the same as its last. pause (31) and m (11) jump; h (9) glides.
  struct Case {
    const char* text;
    bool jumps;
  };
  for (const Case& c : {Case{" ax", true}, Case{"max", true}, Case{"hax", false}}) {
    auto s = make_speech(c.text);
    tick_until(*s, 0);
    const SpeechFrame first = s->voice.target;
    for (int f = 0; f < 11; ++f) speech_tick(*s);
    ASSERT_EQ(s->voice.cur_element, 0);
    EXPECT_EQ(same_frame(first, s->voice.target), c.jumps) << c.text;
    EXPECT_NEAR(s->voice.target.v[kVoiceGain], level_gain(62), 1e-7);
  }
}

TEST(SpeechVoice, WaitingKeepsTheTarget) {
  auto s = make_speech("ax!ih");
  for (int f = 0; f < 100 && s->voice.wait_note_on == 0; ++f) speech_tick(*s);
  ASSERT_EQ(s->voice.wait_note_on, 1);
  const SpeechFrame held = s->voice.target;
  EXPECT_NEAR(held.v[kVoiceGain], level_gain(62), 1e-7);  // ax at progress 0
  for (int f = 0; f < 20; ++f) {
    speech_tick(*s);
    ASSERT_TRUE(same_frame(held, s->voice.target)) << f;
  }
  speech_note_on(*s);
  speech_tick(*s);
  EXPECT_FALSE(same_frame(held, s->voice.target));
}

TEST(SpeechVoice, RenderGlidesTheFrameOntoTheTarget) {
  for (int n : {128, 37, 1}) {
    auto s = make_speech("axaa");
    tick_until(*s, 4);  // ax -> aa: many values move
    const SpeechFrame start = s->voice.frame;
    std::vector<StereoSample> buf(n, StereoSample{0.2f, 0.0f});
    speech_render(*s, buf.data(), n);
    for (int j = 0; j < kFrameValues; ++j) {
      const float want = s->voice.target.v[j];
      const float bound = std::fmax(std::fabs(want), std::fabs(start.v[j])) * 1.2e-7f * static_cast<float>(n);
      EXPECT_NEAR(s->voice.frame.v[j], want, bound) << "n " << n << " value " << j;
    }
    EXPECT_FALSE(same_frame(start, s->voice.target));
  }
}

// The render steps written out plainly, one sample at a time, on copies of the
// voice's state: the order of the noise draws, the alternating resonator signs
// and the two DC blocks must match exactly.
TEST(SpeechVoice, RenderFollowsTheSignalPathExactly) {
  auto s = make_speech("sax");  // s mixes noise into both sources
  StereoSample buf[64];
  for (int f = 0; f < 3; ++f) {
    speech_tick(*s);
    for (int i = 0; i < 64; ++i) buf[i] = {0.01f * static_cast<float>(i % 13) - 0.05f, 0.0f};
    speech_render(*s, buf, 64);
  }
  tick_until(*s, 0);
  const SpeechVoice& v = s->voice;
  float frame[kFrameValues], y1[8], y2[8];
  std::memcpy(frame, v.frame.v, sizeof frame);
  for (int k = 0; k < kSpeechResonators; ++k) {
    y1[k] = v.res[k].y1;
    y2[k] = v.res[k].y2;
  }
  y1[7] = v.output.y1;
  y2[7] = v.output.y2;
  uint32_t seed = v.noise_seed;
  float noise = v.noise_state, prev = v.prev_source, dc1 = v.dc1, dc2 = v.dc2;
  auto draw = [&] {
    seed = lcg_next(seed);
    noise = random_bipolar(seed) + 0.75f * noise;
    return 0.25f * noise;
  };
  auto tick = [&](int k, const float* c, float x) {
    const float y = (c[2] * y2[k] + c[1] * y1[k]) + c[0] * x;
    y2[k] = y1[k];
    y1[k] = y;
    return y;
  };
  float step[kFrameValues];
  const float inv = 1.0f / 64.0f;
  for (int j = 0; j < kFrameValues; ++j) step[j] = (v.target.v[j] - frame[j]) * inv;
  float expected[64];
  for (int i = 0; i < 64; ++i) {
    buf[i] = {0.3f * std::sin(0.05f * static_cast<float>(i)), 0.5f};
    for (int j = 0; j < kFrameValues; ++j) frame[j] += step[j];
    const float n1 = draw();
    const float e = n1 * frame[22] + buf[i].left * frame[21];
    float sum = tick(0, &frame[0], e) + tick(1, &frame[3], e);
    const float n2 = draw();
    const float f = n2 * frame[23] + e - prev;
    prev = e;
    for (int k = 2; k < 7; ++k) sum = tick(k, &frame[3 * k], f) - sum;
    const float u = f * frame[24] - sum;
    const float h1 = u - dc1;
    dc1 = dc1 + 0.012f * h1;
    const float h2 = h1 - dc2;
    dc2 = dc2 + 0.012f * h2;
    expected[i] = tick(7, s->output_coef, h2) - h2;
  }
  speech_render(*s, buf, 64);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(buf[i].left, expected[i]) << i;
    ASSERT_EQ(buf[i].right, expected[i]) << i;
  }
  EXPECT_EQ(std::memcmp(v.frame.v, frame, sizeof frame), 0);
  EXPECT_EQ(v.noise_seed, seed);
  EXPECT_EQ(v.noise_state, noise);
  EXPECT_EQ(v.prev_source, prev);
  EXPECT_EQ(v.dc1, dc1);
  EXPECT_EQ(v.dc2, dc2);
  EXPECT_EQ(v.output.y1, y1[7]);
  for (int k = 0; k < kSpeechResonators; ++k) {
    EXPECT_EQ(v.res[k].y1, y1[k]) << k;
    EXPECT_EQ(v.res[k].y2, y2[k]) << k;
  }
}

// Level of the speech for a sine of `freq` at the voicing input, in dB, once
// the resonators have settled on the frame of the current element.
double response_db(SpeechSynth& s, double freq) {
  StereoSample buf[128];
  double energy = 0.0;
  for (int b = 0; b < 60; ++b) {
    for (int i = 0; i < 128; ++i) {
      const double phase = 2.0 * M_PI * freq * (b * 128 + i) / 44100.0;
      buf[i] = {static_cast<float>(0.5 * std::sin(phase)), 0.0f};
    }
    speech_render(s, buf, 128);
    if (b >= 30) {
      for (const StereoSample& x : buf) energy += static_cast<double>(x.left) * x.left;
    }
  }
  return 10.0 * std::log10(energy / (30 * 128) / 0.125);
}

TEST(SpeechVoice, VowelFramesShapeTheSpectrum) {
  // aa has F1 790 Hz; iy has F1 250 Hz and F2 2320 Hz.
  auto aa = make_speech("aa");
  for (int f = 0; f < 30; ++f) speech_tick(*aa);
  aa->voice.frame = aa->voice.target;
  EXPECT_GT(response_db(*aa, 790) - response_db(*aa, 1700), 20.0);
  EXPECT_GT(response_db(*aa, 790) - response_db(*aa, 250), 10.0);

  auto iy = make_speech("iy");
  for (int f = 0; f < 15; ++f) speech_tick(*iy);
  iy->voice.frame = iy->voice.target;
  EXPECT_GT(response_db(*iy, 250) - response_db(*iy, 790), 20.0);
  EXPECT_GT(response_db(*iy, 2320) - response_db(*iy, 1300), 20.0);
}

TEST(SpeechVoice, RenderIsMonoFromTheLeftInputAndReplacesIt) {
  auto a = make_speech("aa");
  auto b = make_speech("aa");
  auto c = make_speech("aa");
  for (auto* s : {a.get(), b.get(), c.get()}) {
    for (int f = 0; f < 10; ++f) speech_tick(*s);
  }
  StereoSample ba[128], bb[128], bc[128];
  for (int i = 0; i < 128; ++i) {
    const float saw = static_cast<float>(i % 50) / 25.0f - 1.0f;
    ba[i] = {saw, 0.0f};
    bb[i] = {saw, -saw * 0.7f};  // a different right channel changes nothing
    bc[i] = {0.0f, saw};         // right only: only the noise speaks
  }
  speech_render(*a, ba, 128);
  speech_render(*b, bb, 128);
  speech_render(*c, bc, 128);
  double voiced = 0.0, noise_only = 0.0;
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(ba[i].left, ba[i].right) << i;
    EXPECT_EQ(bc[i].left, bc[i].right) << i;
    EXPECT_EQ(ba[i].left, bb[i].left) << i;
    EXPECT_EQ(ba[i].right, bb[i].right) << i;
    voiced += std::fabs(ba[i].left);
    noise_only += std::fabs(bc[i].left);
  }
  EXPECT_GT(noise_only, 0.0);
  EXPECT_GT(voiced, 100.0 * noise_only);
}

TEST(SpeechVoice, ThePauseIsNearlyButNotQuiteSilent) {
  auto s = make_speech();  // the empty text: the pause element throughout
  StereoSample buf[128];
  float peak = 0.0f;
  for (int b = 0; b < 20; ++b) {
    speech_tick(*s);
    for (int i = 0; i < 128; ++i) buf[i] = {(i / 16) % 2 == 0 ? 1.0f : -1.0f, 0.0f};
    speech_render(*s, buf, 128);
    for (const StereoSample& x : buf) peak = std::fmax(peak, std::fabs(x.left));
  }
  EXPECT_GT(peak, 0.0f);
  EXPECT_LT(peak, 1e-3f);
}

}  // namespace
}  // namespace pel
