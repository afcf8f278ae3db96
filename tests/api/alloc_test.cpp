// Nothing under the interface's real-time calls allocates: queueing MIDI,
// setting globals, changing banks and rendering in every form.
#include <vector>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "demo_song.h"
#include "support/alloc_counter.h"

namespace pel::api_test {
namespace {

// Runs calls inside an AllocationWindow and reads its count before the scope closes, so the
// assertions, which may use the heap themselves, stay outside the measurement. The two playing
// tests build banks, synth, song and buffers before the window opens and expect a count of zero.
// The first test gives that zero its meaning by showing that the window does see heap traffic.
TEST(ApiAllocation, TheWindowCountsAllocations) {
  long count = 0;
  {
    AllocationWindow window;
    delete new std::vector<int>(100);
    count = window.count();
  }
  // Four heap operations: the vector object and its 100-int buffer are each allocated and freed,
  // so releases count as well.
  EXPECT_EQ(count, 4);
}

TEST(ApiAllocation, InstrumentPlaysWithoutAllocating) {
  const BankPtr bank = patch_bank();
  pel_bank* raw = nullptr;
  ASSERT_EQ(pel_bank_builtin(&raw), PEL_OK);
  const BankPtr builtin(raw);
  SynthPtr s = make_synth(bank.get(), 48000);
  constexpr size_t kBlock = 700;
  std::vector<float> interleaved(2 * kBlock), left(kBlock), right(kBlock);
  std::vector<int16_t> s16(2 * kBlock);
  // Voices on every channel, stealing, controllers, speech, a program change,
  // a refused byte, all sound off and a system reset.
  std::vector<uint8_t> chord;
  for (int ch = 0; ch < 16; ++ch) {
    for (int k = 0; k < 3; ++k) chord.insert(chord.end(), {static_cast<uint8_t>(0x90 + ch), static_cast<uint8_t>(50 + 7 * k), 100});
  }
  const std::vector<std::vector<uint8_t>> messages = {
      {0xb1, 1, 90, 0xb1, 7, 60, 0xc2, 1}, {0xbf, 4, 1, 0x9f, 60, 90}, {0x90, 60, 0, 0xe0, 0, 80},
      {0xb3, 120, 0, 0xb4, 123, 0},        {0xff, 0x90, 64, 100},      {0x90, 1, 0xfd}};
  long count = 0;
  int voices = 0;
  {
    AllocationWindow window;
    pel_synth_midi(s.get(), 0, chord.data(), chord.size());
    for (int round = 0; round < 3; ++round) {
      for (size_t m = 0; m < messages.size(); ++m) {
        // Offsets run from 0 to 500, inside the 700-frame block rendered next.
        pel_synth_midi(s.get(), static_cast<uint32_t>(100 * m), messages[m].data(), messages[m].size());
        pel_synth_set_global(s.get(), 0, static_cast<uint8_t>(30 + 10 * m));
        pel_synth_render_float(s.get(), interleaved.data(), kBlock);
        pel_synth_midi(s.get(), 50, chord.data(), chord.size());
        pel_synth_render_planar(s.get(), left.data(), right.data(), kBlock);
        pel_synth_render_s16(s.get(), s16.data(), kBlock);
        voices += pel_synth_active_voices(s.get());
      }
      // Rounds 0 and 2 end on the built-in bank and round 1 on the patch bank, so switches happen
      // in both directions while voices sound.
      pel_synth_use_bank(s.get(), round == 1 ? bank.get() : builtin.get());
    }
    count = window.count();
  }
  // Guards the zero below: a synth that stayed silent would also allocate nothing.
  EXPECT_GT(voices, 0);
  EXPECT_EQ(count, 0);
}

// pel_synth_use_bank lets go of a bank it was the last holder of without
// freeing it; pel_synth_collect_banks frees it, and pel_synth_free what is left.
TEST(ApiAllocation, BanksLetGoOnTheRealTimeThreadAreFreedLater) {
  SynthPtr s;
  {
    const BankPtr first = patch_bank();
    s = make_synth(first.get());
  }
  const BankPtr next = patch_bank();
  long on_swap = -1, on_collect = 0;
  {
    AllocationWindow window;
    ASSERT_EQ(pel_synth_use_bank(s.get(), next.get()), PEL_OK);
    // The same bank again, and back to it, never reaches a last reference.
    ASSERT_EQ(pel_synth_use_bank(s.get(), next.get()), PEL_OK);
    on_swap = window.count();
  }
  {
    AllocationWindow window;
    pel_synth_collect_banks(s.get());
    on_collect = window.count();
  }
  EXPECT_EQ(on_swap, 0);
  EXPECT_GT(on_collect, 0);  // the first bank's image and record
  {
    AllocationWindow window;
    pel_synth_collect_banks(s.get());
    EXPECT_EQ(window.count(), 0);  // nothing twice
  }
  // Two banks on the list at once: each is freed once (a sanitizer build sees
  // a double free or a leak).
  for (int i = 0; i < 2; ++i) {
    BankPtr passing = patch_bank();
    ASSERT_EQ(pel_synth_use_bank(s.get(), passing.get()), PEL_OK);
  }
  ASSERT_EQ(pel_synth_use_bank(s.get(), next.get()), PEL_OK);
}

TEST(ApiAllocation, SongPlaysRewindsSeeksAndReseedsWithoutAllocating) {
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(song_write(demo_song(false), &image, &error)) << error;
  pel_song* song = nullptr;
  ASSERT_EQ(pel_song_open(image.data(), image.size(), &song), PEL_OK) << pel_last_error();
  std::vector<float> block(2 * 920);
  std::vector<int16_t> s16(2 * 920);
  long count = 0;
  int finished = 0;
  {
    AllocationWindow window;
    // The whole song, its end and a ring-out, twice, in both forms.
    for (int pass = 0; pass < 2; ++pass) {
      while (pel_song_ended(song) == 0) {
        pel_song_render_float(song, block.data(), 920);
        pel_song_render_s16(song, s16.data(), 333);
      }
      pel_song_render_float(song, block.data(), 920);
      if (pass == 0) pel_song_set_noise_seed(song, 7);
      // Seeks into the song and past its end, and what it then plays.
      pel_song_seek(song, 100000);
      pel_song_render_float(song, block.data(), 920);
      pel_song_seek(song, 100000000);
      pel_song_render_s16(song, s16.data(), 920);
      finished += pel_song_finished(song);
      pel_song_rewind(song);
    }
    count = window.count();
  }
  pel_song_close(song);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(finished, 2);  // far past the end: a minute of ring-out is over
}

}  // namespace
}  // namespace pel::api_test
