// Program banks and the library's version: what makes a bank and what refuses.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "app/builtin_song.h"

namespace pel::api_test {
namespace {

TEST(Library, VersionStringAndNumberAgree) {
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", PELODRINE_VERSION_MAJOR, PELODRINE_VERSION_MINOR,
                PELODRINE_VERSION_PATCH);
  EXPECT_STREQ(pel_version_string(), expected);
  EXPECT_EQ(pel_version(), static_cast<uint32_t>(PELODRINE_VERSION_MAJOR << 16 | PELODRINE_VERSION_MINOR << 8 |
                                                 PELODRINE_VERSION_PATCH));
}

// A patch that does not compile gives the compiler's "NAME:LINE: why".
TEST(Bank, PatchErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* name;
    const char* message_starts;
  };
  const Case cases[] = {
      {"[program a]\nosc1_wave = pulse\nosc1_wave = wobble\n", "lead.txt", "lead.txt:3:"},
      {"[globals]\nreverb_time = 300\n", nullptr, "patch:2:"},
      {"[channels]\n1 = missing\n", "x", "x:2:"},
  };
  for (const Case& c : cases) {
    pel_bank* b = reinterpret_cast<pel_bank*>(1);
    EXPECT_EQ(pel_bank_from_patch_text(c.text, std::strlen(c.text), c.name, &b), PEL_ERROR_PATCH) << c.text;
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(std::string(pel_last_error()).rfind(c.message_starts, 0), 0u) << pel_last_error();
  }
  // The length bounds the text: what follows it is not read.
  const std::string text = "[program a]\nosc1_wave = pulse\n";
  pel_bank* b = nullptr;
  EXPECT_EQ(pel_bank_from_patch_text((text + "garbage").data(), text.size(), "t", &b), PEL_OK) << pel_last_error();
  pel_bank_free(b);
  EXPECT_EQ(pel_bank_from_patch_text(nullptr, 0, "empty", &b), PEL_OK);
  pel_bank_free(b);
}

// A name too long for the message is shortened in its middle, never the reason:
// the message ends as a short name's does.
TEST(Bank, LongNamesLeaveTheReason) {
  const char text[] = "[globals]\nreverb_time = 300\n";
  pel_bank* b = nullptr;
  ASSERT_EQ(pel_bank_from_patch_text(text, sizeof text - 1, "short.txt", &b), PEL_ERROR_PATCH);
  const std::string reason = std::string(pel_last_error()).substr(std::strlen("short.txt"));
  // ASCII, and a name of two-byte characters that no cut may split.
  for (const std::string& name : {std::string(5000, 'n') + ".txt", std::string(2000, 'x') + [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "\xc3\xa9";
         return s;
       }()}) {
    ASSERT_EQ(pel_bank_from_patch_text(text, sizeof text - 1, name.c_str(), &b), PEL_ERROR_PATCH);
    const std::string message = pel_last_error();
    EXPECT_LT(message.size(), 400u);
    ASSERT_GE(message.size(), reason.size());
    EXPECT_EQ(message.substr(message.size() - reason.size()), reason);
    const std::string shown = message.substr(0, message.size() - reason.size());
    EXPECT_NE(shown.find("..."), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, 8), name.substr(0, 8));
    EXPECT_EQ(shown.substr(shown.size() - 8), name.substr(name.size() - 8));
    // Every character whole: no continuation byte after an ASCII one.
    for (size_t i = 1; i < shown.size(); ++i) {
      if ((static_cast<unsigned char>(shown[i]) & 0xc0) == 0x80) {
        EXPECT_GE(static_cast<unsigned char>(shown[i - 1]), 0x80) << i;
      }
    }
  }
}

// A bank lives while anyone holds it: its maker may free it at once after
// making a synth, and the synth plays it as if it had kept it.
TEST(Bank, TheSynthHoldsItsBank) {
  const BankPtr kept = patch_bank();
  const uint8_t notes[] = {0x90, 60, 100, 0x91, 48, 80, 0x9f, 57, 90};
  constexpr size_t kFrames = 6000;
  std::vector<float> expected(2 * kFrames), out(2 * kFrames);
  SynthPtr reference = make_synth(kept.get());
  pel_synth_midi(reference.get(), 0, notes, sizeof notes);
  pel_synth_render_float(reference.get(), expected.data(), kFrames);

  SynthPtr orphan;
  {
    BankPtr dropped = patch_bank();
    orphan = make_synth(dropped.get());
  }
  pel_synth_midi(orphan.get(), 0, notes, sizeof notes);
  ASSERT_EQ(pel_synth_render_float(orphan.get(), out.data(), kFrames), PEL_OK);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));

  // Shared by a retain: one free leaves it playing, and the synth's own
  // reference outlives both.
  pel_bank* shared = patch_bank().release();
  ASSERT_EQ(pel_bank_retain(shared), PEL_OK);
  pel_bank_free(shared);
  SynthPtr again = make_synth(shared);
  pel_bank_free(shared);
  ASSERT_EQ(pel_synth_use_bank(again.get(), kept.get()), PEL_OK);
  pel_synth_collect_banks(again.get());
  pel_synth_midi(again.get(), 0, notes, sizeof notes);
  ASSERT_EQ(pel_synth_render_float(again.get(), out.data(), kFrames), PEL_OK);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
  EXPECT_EQ(pel_bank_retain(nullptr), PEL_ERROR_ARGUMENT);
}

// An image the player would refuse makes no bank, with the player's reason.
TEST(Bank, SongImagesAreCheckedAsThePlayerChecksThem) {
  const std::vector<uint8_t> image = song_image();
  pel_bank* b = nullptr;
  ASSERT_EQ(pel_bank_from_song(image.data(), image.size(), &b), PEL_OK) << pel_last_error();
  pel_bank_free(b);
  std::string reason;
  for (const size_t cut : {size_t{0}, size_t{3}, image.size() / 2, image.size() - 1}) {
    ASSERT_FALSE(song_check(image.data(), cut, &reason));
    b = reinterpret_cast<pel_bank*>(1);
    EXPECT_EQ(pel_bank_from_song(image.data(), cut, &b), PEL_ERROR_SONG) << cut;
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pel_last_error(), reason);
  }
  EXPECT_EQ(pel_bank_from_song(nullptr, 10, &b), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_bank_from_song(image.data(), image.size(), nullptr), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_bank_from_patch_text("", 0, "t", nullptr), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_bank_builtin(nullptr), PEL_ERROR_ARGUMENT);
  pel_bank_free(nullptr);
}

// The built-in song's bank plays its channels' programs: a note on each of
// its channels sounds on an instrument at 48 kHz.
TEST(Bank, BuiltinBankPlays) {
  pel_bank* raw = nullptr;
  ASSERT_EQ(pel_bank_builtin(&raw), PEL_OK) << pel_last_error();
  const BankPtr bank(raw);
  SynthPtr s = make_synth(bank.get(), 48000);
  std::vector<float> out(2 * 4800);
  const uint8_t notes[] = {0x90, 60, 100, 0x91, 60, 100, 0x92, 60, 100};
  ASSERT_EQ(pel_synth_midi(s.get(), 0, notes, sizeof notes), PEL_OK);
  ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), 4800), PEL_OK);
  float peak = 0;
  for (float x : out) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.01f);
  EXPECT_LT(peak, 2.0f);
}

}  // namespace
}  // namespace pel::api_test
