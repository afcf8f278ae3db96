// Standard MIDI Files compiled in the library: on a bank or on the factory
// bank, with the compiler's warnings handed to the caller and its refusals.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/builtin_song.h"
#include "pelodrine/pelodrine.h"

namespace {

struct SongCloser {
  void operator()(pel_song* s) const { pel_song_close(s); }
};
using SongPtr = std::unique_ptr<pel_song, SongCloser>;
struct BankFree {
  void operator()(pel_bank* b) const { pel_bank_free(b); }
};

std::vector<uint8_t> source_file(const std::string& path) {
  std::ifstream in(std::string(PELODRINE_SOURCE_DIR) + "/" + path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> render(pel_song* s, size_t frames) {
  std::vector<float> out(2 * frames);
  EXPECT_EQ(pel_song_set_noise_seed(s, 11), PEL_OK);
  EXPECT_EQ(pel_song_render_float(s, out.data(), frames), PEL_OK);
  return out;
}

// One track at 96 ticks a quarter: a note on channel 1 and a controller on
// channel 3, which has no notes (a warning), then the end of the track.
std::vector<uint8_t> tiny_midi() {
  std::vector<uint8_t> track = {0x00, 0x90, 60,   100, 0x00, 0xb2, 7,    90,
                                0x60, 0x80, 60,   0,   0x00, 0xff, 0x2f, 0x00};
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                               static_cast<uint8_t>(track.size())};
  for (const uint8_t b : track) file.push_back(b);
  return file;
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
  std::unique_ptr<pel_bank, BankFree> bank(raw);
  pel_song* compiled = nullptr;
  ASSERT_EQ(pel_song_from_midi(midi.data(), midi.size(), bank.get(), &compiled), PEL_OK) << pel_last_error();
  SongPtr song(compiled);
  pel_song* opened = nullptr;
  ASSERT_EQ(pel_song_open(kBuiltinSong, kBuiltinSongSize, &opened), PEL_OK);
  SongPtr builtin(opened);
  EXPECT_EQ(pel_song_length(song.get()), pel_song_length(builtin.get()));
  constexpr size_t kFrames = 20 * 44100;
  EXPECT_EQ(render(song.get(), kFrames), render(builtin.get(), kFrames));

  // Without a bank it plays on the factory General MIDI bank: other sounds.
  ASSERT_EQ(pel_song_from_midi(midi.data(), midi.size(), nullptr, &compiled), PEL_OK) << pel_last_error();
  SongPtr factory(compiled);
  EXPECT_EQ(pel_song_length(factory.get()), pel_song_length(builtin.get()));
  const std::vector<float> gm = render(factory.get(), kFrames);
  EXPECT_NE(gm, render(builtin.get(), kFrames));
  double e = 0;
  for (float v : gm) e += static_cast<double>(v) * v;
  EXPECT_GT(e, 1.0);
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
  EXPECT_EQ(render(quiet.get(), 30000), render(song.get(), 30000));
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

}  // namespace
