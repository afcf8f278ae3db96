// The C++ wrapper: failures arrive as exceptions with the C code and message,
// owners move, and the calls are the C calls.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "pelodrine/pelodrine.hpp"

namespace pel::api_test {
namespace {

TEST(Wrapper, FailuresThrowTheCodeAndMessage) {
  try {
    pelodrine::Bank::from_patch_text("[program a]\nosc1_wave = wobble\n", "w.txt");
    FAIL() << "no exception";
  } catch (const pelodrine::Error& e) {
    EXPECT_EQ(e.code(), PEL_ERROR_PATCH);
    EXPECT_EQ(std::string(e.what()).rfind("w.txt:2:", 0), 0u) << e.what();
  }
  const uint8_t junk[5] = {1, 2, 3, 4, 5};
  EXPECT_THROW(pelodrine::Song(std::span<const uint8_t>(junk)), pelodrine::Error);
  const pelodrine::Bank bank = pelodrine::Bank::builtin();
  // The bank is valid, so the refusal can only come from the 1000, where the other tests pass
  // 44100.
  EXPECT_THROW(pelodrine::Synth(1000, bank), pelodrine::Error);
}

TEST(Wrapper, TheFactoryBankListsItsPrograms) {
  const pelodrine::Bank bank = pelodrine::Bank::factory();
  const BankPtr c_bank = general_midi_bank();
  ASSERT_EQ(bank.program_count(), pel_bank_program_count(c_bank.get()));
  EXPECT_EQ(bank.program_name(48), pel_bank_program_name(c_bank.get(), 48));
  // The count is one past the last index; asking for it gives an empty name, not an exception.
  EXPECT_EQ(bank.program_name(bank.program_count()), "");
}

TEST(Wrapper, RendersAsTheCalls) {
  pelodrine::Bank bank = pelodrine::Bank::from_patch_text(kPatch, "test.txt");
  pelodrine::Synth moved(44100, bank);
  pelodrine::Synth synth = std::move(moved);
  // The moved-from wrapper must hold null, or both destructors would release the same synth.
  EXPECT_EQ(moved.get(), nullptr);
  const BankPtr c_bank = patch_bank();
  SynthPtr c_synth = make_synth(c_bank.get());
  // Two note-ons: key 60 on channel 1 and key 48 on channel 2, hence the two active voices
  // expected after rendering.
  const uint8_t notes[] = {0x90, 60, 100, 0x91, 48, 80};
  ASSERT_EQ(synth.midi(40, notes), PEL_OK);
  ASSERT_EQ(pel_synth_midi(c_synth.get(), 40, notes, sizeof notes), PEL_OK);
  std::vector<float> left(1000), right(1000), interleaved(2000);
  ASSERT_EQ(synth.render(std::span<float>(left), std::span<float>(right)), PEL_OK);
  ASSERT_EQ(pel_synth_render_float(c_synth.get(), interleaved.data(), 1000), PEL_OK);
  // The wrapper filled two separate channels, the C call one buffer of 2000 floats, so frame i
  // sits at 2i and 2i + 1. Exact equality holds only if both synths got the same bytes at the same
  // offset, 40.
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(left[i], interleaved[2 * i]);
    ASSERT_EQ(right[i], interleaved[2 * i + 1]);
  }
  EXPECT_EQ(synth.active_voices(), 2);
  const char* texts[] = {"sIHks "};
  synth.set_speech_texts(texts);
  // Calls on a live object hand back the C code; the throws tested here come from making one.
  EXPECT_EQ(synth.set_global(40, 0), PEL_ERROR_ARGUMENT);

  const std::vector<uint8_t> image = song_image();
  pelodrine::Song song(image);
  std::vector<int16_t> s16(2 * 500);
  ASSERT_EQ(song.render(std::span<int16_t>(s16)), PEL_OK);
  // Positions count stereo frames: the 1000 values rendered are 500 frames.
  EXPECT_EQ(song.position(), 500u);
  EXPECT_FALSE(song.ended());
  ASSERT_EQ(song.rewind(), PEL_OK);
  EXPECT_EQ(song.position(), 0u);
  ASSERT_EQ(song.seek(700), PEL_OK);
  EXPECT_EQ(song.position(), 700u);
  EXPECT_FALSE(song.finished());
  // A Standard MIDI File starts with "MThd", so the last byte spoils the header.
  const uint8_t not_midi[] = {'M', 'T', 'h', 'x'};
  EXPECT_THROW(pelodrine::Song::from_midi(not_midi, &bank), pelodrine::Error);
  EXPECT_EQ(pelodrine::version(), pel_version_string());
}

// A synth made with a bank nobody else keeps plays it safely (a sanitizer build
// sees any read of a freed bank), and copies of a Bank share one bank.
TEST(Wrapper, SynthKeepsATemporaryBank) {
  pelodrine::Synth synth(44100, pelodrine::Bank::builtin());
  const pelodrine::Bank kept = pelodrine::Bank::builtin();
  pelodrine::Bank copy = kept;
  // Self-assignment must not drop the reference it is about to take.
  copy = copy;
  EXPECT_EQ(copy.get(), kept.get());
  pelodrine::Synth reference(44100, copy);
  const uint8_t notes[] = {0x90, 60, 100, 0x99, 36, 120};
  std::vector<float> out(2 * 8000), expected(2 * 8000);
  for (pelodrine::Synth* s : {&synth, &reference}) ASSERT_EQ(s->midi(0, notes), PEL_OK);
  ASSERT_EQ(synth.render(std::span<float>(out)), PEL_OK);
  ASSERT_EQ(reference.render(std::span<float>(expected)), PEL_OK);
  EXPECT_EQ(out, expected);
  // Voices must still sound here, so that the bank is changed under playing notes and the last
  // render covers them after collect_banks.
  EXPECT_GT(synth.active_voices(), 0);
  ASSERT_EQ(synth.use_bank(pelodrine::Bank::from_patch_text(kPatch)), PEL_OK);
  synth.collect_banks();
  ASSERT_EQ(synth.render(std::span<float>(out)), PEL_OK);
}

}  // namespace
}  // namespace pel::api_test
