// Program banks and the library's version: what makes a bank and what refuses.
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
