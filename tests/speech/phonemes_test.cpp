#include "speech/phonemes.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "speech/speech.h"
#include "speech_fixture.h"

namespace pel {
namespace {

using test::elements_of;
using test::kWaitOff;
using test::kWaitOn;
using test::make_speech;
using test::play;
using test::Played;

// Elements in the order they start, the waits in between, for the first
// `frames` frames; the last element is dropped as it may be cut short.
std::vector<int> sequence(const char* text, int frames) {
  auto s = make_speech(text);
  std::vector<int> e = elements_of(play(*s, frames));
  e.pop_back();
  return e;
}

// Reads until `element` sounds; false if it never comes or a wait stops the reader.
bool read_until(SpeechSynth& s, int element) {
  float x;
  for (int f = 0; f < 10000; ++f) {
    if (!speech_read_text(s, x)) return false;
    if (s.voice.cur_element == element) return true;
  }
  return false;
}

// Reads until the reader stops at a wait; false if it never does.
bool read_until_wait(SpeechSynth& s) {
  float x;
  for (int f = 0; f < 10000; ++f) {
    if (!speech_read_text(s, x)) return true;
  }
  return false;
}

std::vector<int> prefix(std::vector<int> v, size_t n) {
  v.resize(std::min(n, v.size()));
  return v;
}

TEST(ElementTable, ExpansionReproducesTheTable) {
  struct Row {
    int element;
    float values[kElementColumns];
  };
  static const Row kRows[] = {
      {0, {490, 60, 1480, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 64, 47, 40, -16, -1, 4, 2}},
      {8, {190, 60, 760, 90, 2500, 150, 270, 62, 0, 0, -19, -16, -16, -16, -16, -16, -1, 0, 26}},
      {18, {490, 60, 1480, 90, 2500, 150, 270, 0, 0, 0, -19, -16, -16, -16, -16, -16, -1, 5, 31}},
      {36, {480, 40, 1000, 170, 2200, 120, 360, 62, 0, 0, -19, 40, 44, 47, -16, 56, -1, 8, 11}},
      {54, {400, 200, 1720, 90, 2620, 220, 270, 0, 32, 60, -19, -16, 42, 42, 54, 50, 45, 12, 18}},
      {68, {280, 60, 1720, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 38, 38, 50, 30, 25, 4, 20}},
  };
  SpeechElement elements[kElements];
  speech_expand_elements(elements);
  for (const Row& r : kRows) {
    for (int c = 0; c < kElementColumns; ++c) {
      EXPECT_EQ(elements[r.element][c], r.values[c]) << "element " << r.element << " column " << c;
    }
  }
  // Weights divide in a transition, so none may be zero.
  for (int e = 0; e < kElements; ++e) EXPECT_GT(elements[e][column::weight], 0.0f) << e;
}

TEST(TextReader, ReadsTheExampleText) {
  const char* text = "!DHAX_ !kwIH_k !br4AH_UHn !fAA_ks !jAH_mps !OW!vER_ !DHAX_ !lEY!zIY_ !dAA_g";
  auto s = make_speech(text);
  const std::vector<Played> played = play(*s, 4000);
  const std::vector<int> expected = {
      kWaitOn, 12, 51, 13, 0, kWaitOff, 18,                   // !DHAX_ " "
      kWaitOn, 31, 32, 33, 63, 25, kWaitOff, 31, 32, 33, 18,  // !kwIH_k " "
      kWaitOn, 6, 7, 8, 52, 60, kWaitOff, 42, 37, 18,         // !br4AH_UHn " "
      kWaitOn, 20, 4, kWaitOff, 31, 32, 33, 54, 18,           // !fAA_ks " "
      kWaitOn, 29, 30, 51, 30, 60, kWaitOff, 36, 47, 48, 49, 54, 18,  // !jAH_mps " "
      kWaitOn, 40, 46, kWaitOn, 62, 51, 62, 19, kWaitOff, 18,        // !OW!vER_ " "
      kWaitOn, 12, 51, 13, 0, kWaitOff, 18,                          // !DHAX_ " "
      kWaitOn, 34, 2, 25, kWaitOn, 66, 51, 68, 17, kWaitOff, 18,     // !lEY!zIY_ " "
      kWaitOn, 11, 14, 15, 4, kWaitOff, 21, 22, 23,                  // !dAA_g
      18, kWaitOn, 12, 51, 13,  // the wrap plays the pause entry once, then waits
  };
  EXPECT_EQ(prefix(elements_of(played), expected.size()), expected);

  // "w" and "r" are the one-letter rows, after "wh" and "rx" fail; AH carries the 4.
  auto s2 = make_speech("kw br4AH");
  ASSERT_TRUE(read_until(*s2, 63));
  EXPECT_EQ(s2->voice.phoneme, 47);
  ASSERT_TRUE(read_until(*s2, 52));
  EXPECT_EQ(s2->voice.phoneme, 46);
  EXPECT_EQ(s2->voice.multiplier, 1);
  ASSERT_TRUE(read_until(*s2, 60));
  EXPECT_EQ(s2->voice.multiplier, 4);
  // 3 frames per step: AH (6 steps) lasts 72 frames in "br4AH", 18 in "jAH".
  std::vector<int> ah_frames;
  for (const Played& p : played) {
    if (p.element == 60) ah_frames.push_back(p.frames);
  }
  ASSERT_GE(ah_frames.size(), 2u);
  EXPECT_EQ(ah_frames[0], 72);
  EXPECT_EQ(ah_frames[1], 18);
}

TEST(TextReader, EmptyAndBlankTextsPlayThePauseForever) {
  struct Case {
    const char* text;
    int first_frames;  // frames of the first pause, before any wrap
  };
  // The empty text wraps at once, so even its first step lasts one frame;
  // " " is read as written first (5 steps x 3 frames) and wraps after.
  for (const Case& c : {Case{"", 13}, Case{" ", 15}, Case{nullptr, 13}}) {
    auto s = make_speech(c.text);
    const std::vector<Played> played = play(*s, 2000);
    ASSERT_GT(played.size(), 100u);
    EXPECT_EQ(played[0].frames, c.first_frames);
    for (size_t i = 0; i + 1 < played.size(); ++i) {
      EXPECT_EQ(played[i].element, kPauseElement) << i;
      if (i > 0) {
        EXPECT_EQ(played[i].frames, 13) << i;
      }
    }
  }
}

TEST(TextReader, NamesAreCaseBlindAndTheFirstMatchWins) {
  struct Case {
    const char* text;
    std::vector<int> elements;
  };
  const Case kCases[] = {
      {"ax", {0}}, {"AX", {0}}, {"Ax", {0}}, {"aX", {0}},
      {"ll", {35}},                       // row 27, not two "l"
      {"l", {34}},
      {"dh", {12, 51, 13}},               // "dh" before "d" then "h"
      {"d", {11, 14, 15}},
      {"Ch", {9, 10}},
      {"j", {29, 30, 51, 30}},            // all four slots
      {"sIl", {50}},                      // a three-letter name
      {"c", {18}},                        // no name begins "c" without "h"
      {"x", {18}},
      {"cx", {18, 18}},                   // one pause per unmatched character
      {"a.", {18, 18}},                   // "a" begins names but none matches here
      {"3!ax", {18, 0}},                  // "!" after digits is a name that matches nothing
      {"2_ax", {18, 0}},
  };
  for (const Case& c : kCases) {
    // One pass of the text, then the wrap's first element.
    std::vector<int> got = sequence(c.text, 400);
    EXPECT_EQ(prefix(got, c.elements.size()), c.elements) << c.text;
  }
}

TEST(TextReader, EveryNameReadsAsItsOwnRow) {
  for (int row = 0; row < kNamedPhonemes; ++row) {
    auto s = make_speech(kPhonemes[row].name);
    float x;
    ASSERT_TRUE(speech_read_text(*s, x));
    EXPECT_EQ(s->voice.phoneme, row) << kPhonemes[row].name;
    EXPECT_EQ(s->voice.cur_element, kPhonemes[row].elements[0]);
  }
  // The pause row is never found by name: a space is just an unmatched character.
  auto s = make_speech("  ");
  float x;
  ASSERT_TRUE(speech_read_text(*s, x));
  EXPECT_EQ(s->voice.text_pos, s->voice.text_start + 1);
}

TEST(TextReader, WaitsAnswerOnlyTheirOwnNoteAndForgetEarlyOnes) {
  auto s = make_speech("ax!ih_eh");
  SpeechVoice& v = s->voice;
  float x;
  speech_note_on(*s);  // before the "!" is reached: not remembered
  speech_note_off(*s);
  ASSERT_TRUE(read_until_wait(*s));
  ASSERT_EQ(v.cur_element, 0);
  ASSERT_EQ(v.wait_note_on, 1);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(speech_read_text(*s, x));
  speech_note_off(*s);  // the wrong event
  EXPECT_FALSE(speech_read_text(*s, x));
  speech_note_on(*s);
  ASSERT_TRUE(speech_read_text(*s, x));
  EXPECT_EQ(v.cur_element, 25);
  EXPECT_EQ(v.prev_element, 0);  // the transition starts from the element before the wait

  ASSERT_TRUE(read_until_wait(*s));
  ASSERT_EQ(v.wait_note_off, 1);
  speech_note_on(*s);
  EXPECT_FALSE(speech_read_text(*s, x));
  speech_note_off(*s);
  ASSERT_TRUE(speech_read_text(*s, x));
  EXPECT_EQ(v.cur_element, 16);
}

TEST(TextReader, ElementTimingAndProgress) {
  struct Case {
    const char* text;
    int multiplier_frames[3];  // frames of the first three elements
  };
  // 3 frames per step. ax: 4 steps; q and b's last element: duration 0, still
  // one step; 2.5 x 5 (ae) rounds half to even, to 12 steps.
  const Case kCases[] = {
      {"ax", {12, 10, 10}},  // after a wrap the first step is one frame: 1 + 3 x 3
      {"q", {3, 1, 1}},
      {"b", {36, 3, 3}},
      {"2ae", {30, 28, 28}},
      {"3ax", {36, 34, 34}},
  };
  for (const Case& c : kCases) {
    auto s = make_speech(c.text);
    const std::vector<Played> played = play(*s, 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(played[i].frames, c.multiplier_frames[i]) << c.text << " " << i;
  }

  // Progress runs (N-1)/N .. 0 over an element of N frames; after a wrap it
  // starts where the one-frame first step leaves it, 9/12 for ax.
  auto s = make_speech("ax");
  const std::vector<Played> played = play(*s, 22);
  ASSERT_EQ(played[0].progress.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(played[0].progress[i], (11.0f - i) / 12.0f) << i;
  ASSERT_EQ(played[1].progress.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(played[1].progress[i], (9.0f - i) / 12.0f) << i;
}

TEST(TextReader, ZeroFramesPerStepActsAsOne) {
  auto zero = make_speech("ax");
  auto one = make_speech("ax");
  speech_control(*zero, 4, 63);
  speech_control(*one, 4, 64);
  EXPECT_EQ(zero->frames_per_step, 0);
  const std::vector<Played> a = play(*zero, 40), b = play(*one, 40);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a[0].frames, 4);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].frames, b[i].frames);
    EXPECT_EQ(a[i].progress, b[i].progress);
  }
  EXPECT_EQ(a[0].progress, (std::vector<float>{0.75f, 0.5f, 0.25f, 0.0f}));
}

TEST(TextReader, DigitsThatEndTheTextWrapWithoutPassingTheZero) {
  struct Case {
    const char* text;
    std::vector<int> elements;
  };
  const Case kCases[] = {
      {"ax5", {0, 0, 0, 0}},   // the dangling digits are dropped at each pass
      {"7", {18, 18, 18}},     // nothing but digits: the pause entry
      {"!9", {kWaitOn, 18, kWaitOn, 18}},
      {"", {18, 18}},
  };
  for (const Case& c : kCases) {
    auto s = make_speech(c.text);
    const char* end = c.text + std::strlen(c.text);
    std::vector<int> got;
    bool element_ended = true;
    for (int f = 0; f < 300; ++f) {
      float x;
      const bool read = speech_read_text(*s, x);
      ASSERT_GE(s->voice.text_pos, c.text) << c.text;
      ASSERT_LE(s->voice.text_pos, end) << c.text;
      if (!read) {
        got.push_back(kWaitOn);
        speech_note_on(*s);
        element_ended = true;
        continue;
      }
      if (element_ended) got.push_back(s->voice.cur_element);
      element_ended = x == 0.0f;
    }
    EXPECT_EQ(prefix(got, c.elements.size()), c.elements) << c.text;
  }
  // After the wrap "ax5" goes straight on with ax, its first step one frame long.
  auto s = make_speech("ax5");
  const std::vector<Played> played = play(*s, 60);
  EXPECT_EQ(played[0].frames, 12);
  EXPECT_EQ(played[1].frames, 10);
}

TEST(TextReader, LongDigitRunsStayBounded) {
  auto s = make_speech("99999999999999999999ax");
  float x;
  ASSERT_TRUE(speech_read_text(*s, x));
  EXPECT_EQ(s->voice.cur_element, 0);
  EXPECT_GT(s->voice.steps_left, 0);
  EXPECT_GT(x, 0.99f);
  EXPECT_LE(x, 1.0f);
}

}  // namespace
}  // namespace pel
