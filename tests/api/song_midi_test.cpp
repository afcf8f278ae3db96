// Standard MIDI Files compiled in the library: on a bank or on the factory
// bank, with the compiler's warnings handed to the caller and its refusals.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "app/builtin_song.h"
#include "pelodrine/pelodrine.h"

namespace pel::api_test {
namespace {

std::vector<uint8_t> source_file(const std::string& path) {
  std::ifstream in(std::string(PELODRINE_SOURCE_DIR) + "/" + path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Rendered with the noise seeded alike, so that two renders of one song compare.
std::vector<float> seeded_render(pel_song* s, size_t frames) {
  EXPECT_EQ(pel_song_set_noise_seed(s, 11), PEL_OK);
  return render(s, frames);
}

// The built-in song is compiled at build time from its MIDI file and patch text;
// the same two in the library make the same song.
TEST(SongFromMidi, CompilesAsTheSongCompiler) {
  const std::vector<uint8_t> midi = source_file("songs/lanternfall/lanternfall.mid");
  const std::vector<uint8_t> text = source_file("songs/lanternfall/patches.txt");
  pel_bank* raw = nullptr;
  ASSERT_EQ(pel_bank_from_patch_text(reinterpret_cast<const char*>(text.data()), text.size(), "patches.txt", &raw),
            PEL_OK)
      << pel_last_error();
  const BankPtr bank(raw);
  pel_song* compiled = nullptr;
  ASSERT_EQ(pel_song_from_midi(midi.data(), midi.size(), bank.get(), &compiled), PEL_OK) << pel_last_error();
  SongPtr song(compiled);
  pel_song* opened = nullptr;
  ASSERT_EQ(pel_song_open(kBuiltinSong, kBuiltinSongSize, &opened), PEL_OK);
  SongPtr builtin(opened);
  EXPECT_EQ(pel_song_length(song.get()), pel_song_length(builtin.get()));
  constexpr size_t kFrames = 20 * 44100;
  EXPECT_EQ(seeded_render(song.get(), kFrames), seeded_render(builtin.get(), kFrames));

  // Without a bank it plays on the factory General MIDI bank: other sounds.
  ASSERT_EQ(pel_song_from_midi(midi.data(), midi.size(), nullptr, &compiled), PEL_OK) << pel_last_error();
  SongPtr factory(compiled);
  EXPECT_EQ(pel_song_length(factory.get()), pel_song_length(builtin.get()));
  const std::vector<float> gm = seeded_render(factory.get(), kFrames);
  EXPECT_NE(gm, seeded_render(builtin.get(), kFrames));
  EXPECT_GT(energy(gm), 1.0);
}

TEST(SongFromMidi, WarningsReachTheHandler) {
  const std::vector<uint8_t> midi = tiny_midi();
  struct Seen {
    std::vector<std::string> messages;
  } seen;
  pel_song* s = nullptr;
  ASSERT_EQ(pel_song_compile_midi(
                midi.data(), midi.size(), nullptr, "tiny.mid",
                [](void* context, const char* message) { static_cast<Seen*>(context)->messages.push_back(message); },
                &seen, &s),
            PEL_OK)
      << pel_last_error();
  SongPtr song(s);
  ASSERT_FALSE(seen.messages.empty());
  for (const std::string& m : seen.messages) EXPECT_EQ(m.rfind("tiny.mid: warning: ", 0), 0u) << m;
  EXPECT_GT(pel_song_length(song.get()), 0u);
  // Without a handler the song is the same.
  ASSERT_EQ(pel_song_from_midi(midi.data(), midi.size(), nullptr, &s), PEL_OK);
  SongPtr quiet(s);
  EXPECT_EQ(seeded_render(quiet.get(), 30000), seeded_render(song.get(), 30000));
}

TEST(SongFromMidi, RefusesWhatTheCompilerRefuses) {
  std::vector<uint8_t> cut = tiny_midi();
  cut.resize(cut.size() - 6);
  const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  struct Case {
    const void* bytes;
    size_t size;
  };
  for (const Case& c : {Case{cut.data(), cut.size()}, Case{png, sizeof png}, Case{png, 0}}) {
    pel_song* s = reinterpret_cast<pel_song*>(1);
    EXPECT_EQ(pel_song_compile_midi(c.bytes, c.size, nullptr, "x.mid", nullptr, nullptr, &s), PEL_ERROR_MIDI)
        << c.size;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(std::string(pel_last_error()).rfind("x.mid: ", 0), 0u) << pel_last_error();
  }
  pel_song* s = nullptr;
  EXPECT_EQ(pel_song_from_midi(nullptr, 10, nullptr, &s), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_from_midi(png, sizeof png, nullptr, nullptr), PEL_ERROR_ARGUMENT);
}

// A MIDI file compiled on a bank for MIDI files is compiled on what the bank was
// made from: the factory bank as with no bank, banks/gm.txt as the factory bank
// it is, and a text that replaces a program as that text.
TEST(SongFromMidi, ABankForMidiFilesCompilesAsItsOwnText) {
  const std::vector<uint8_t> midi = tiny_midi();
  auto compiled = [&](const pel_bank* bank) {
    pel_song* s = nullptr;
    EXPECT_EQ(pel_song_from_midi(midi.data(), midi.size(), bank, &s), PEL_OK) << pel_last_error();
    SongPtr song(s);
    return song != nullptr ? seeded_render(song.get(), 30000) : std::vector<float>();
  };
  auto from_text = [](const std::string& text, const char* name) {
    pel_bank* b = nullptr;
    EXPECT_EQ(pel_bank_from_patch_text(text.data(), text.size(), name, &b), PEL_OK) << pel_last_error();
    return BankPtr(b);
  };
  const std::vector<float> plain = compiled(nullptr);
  const BankPtr factory = general_midi_bank();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(compiled(factory.get()), plain);

  const std::vector<uint8_t> gm = source_file("banks/gm.txt");
  const auto gm_bank = from_text(std::string(gm.begin(), gm.end()), "gm.txt");
  ASSERT_NE(gm_bank, nullptr);
  EXPECT_EQ(compiled(gm_bank.get()), plain);

  // Program 0 replaced by a plain sine: the note sounds otherwise.
  const auto replaced = from_text("[program 0 sine]\nosc1_wave = sine\n", "sine.txt");
  ASSERT_NE(replaced, nullptr);
  const std::vector<float> sine = compiled(replaced.get());
  EXPECT_NE(sine, plain);
  EXPECT_GT(energy(sine), 0.0);
}

}  // namespace
}  // namespace pel::api_test
