// What the renderer and the song compiler take from the library beyond playing
// songs: the compiler with a patch text and options, the song's image, the
// first invalid frame, the ring-out's end, and the texts the compiler prints.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "pelodrine/pelodrine.hpp"
#include "player/ring_out.h"
#include "songc/compile.h"
#include "songc/factory.h"
#include "songc/params.h"

namespace pel::api_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<uint8_t> image_of(const pel_song* song) {
  const void* bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(pel_song_image(song, &bytes, &size), PEL_OK);
  const auto* b = static_cast<const uint8_t*>(bytes);
  return std::vector<uint8_t>(b, b + size);
}

void collect(void* context, const char* message) {
  static_cast<std::vector<std::string>*>(context)->push_back(message);
}

// The options pelodrine-songc gives for song.mid with the patch text of
// mine.txt, its warnings into warnings when given.
pel_compile_options song_with_patch(const std::string& text, std::vector<std::string>* warnings = nullptr) {
  pel_compile_options options{};
  options.name = "song.mid";
  options.patch_text = text.data();
  options.patch_length = text.size();
  options.patch_name = "mine.txt";
  if (warnings != nullptr) {
    options.on_warning = collect;
    options.context = warnings;
  }
  return options;
}

// The compiler as pelodrine-songc runs it: the patch text of a file, named as
// the file, makes the image the compiler makes of them; without options it is
// pel_song_from_midi on the factory bank; quiet asks for no warnings and
// changes nothing else.
TEST(SongCompile, MakesTheCompilersImageWithItsNamesAndOptions) {
  const std::vector<uint8_t> midi = tiny_midi();
  const std::string text = kPatch;
  std::vector<std::string> warnings;
  pel_compile_options options = song_with_patch(text, &warnings);
  pel_song* s = nullptr;
  ASSERT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, &options, &s), PEL_OK) << pel_last_error();
  SongPtr own(s);
  std::vector<uint8_t> expected;
  std::vector<std::string> expected_warnings;
  std::string error;
  ASSERT_TRUE(compile_midi(midi.data(), midi.size(), "song.mid", &text, "mine.txt", CompileOptions{}, &expected,
                           &expected_warnings, &error))
      << error;
  EXPECT_EQ(image_of(own.get()), expected);
  EXPECT_EQ(warnings, expected_warnings);
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings[0], StartsWith("song.mid: warning: "));

  options.quiet = 1;
  warnings.clear();
  ASSERT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, &options, &s), PEL_OK) << pel_last_error();
  SongPtr quiet(s);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(image_of(quiet.get()), expected);

  ASSERT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, nullptr, &s), PEL_OK) << pel_last_error();
  SongPtr plain(s);
  ASSERT_EQ(pel_song_from_midi(midi.data(), midi.size(), nullptr, &s), PEL_OK) << pel_last_error();
  SongPtr factory(s);
  EXPECT_EQ(image_of(plain.get()), image_of(factory.get()));
  EXPECT_NE(image_of(plain.get()), expected);

  // The sends the channels start with on the factory bank; General MIDI's
  // unless set, and never above 127.
  pel_compile_options sends{};
  sends.set_sends = 1;
  sends.reverb = 0;
  sends.chorus = 90;
  ASSERT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, &sends, &s), PEL_OK) << pel_last_error();
  SongPtr dry(s);
  CompileOptions compile;
  compile.reverb = 0;
  compile.chorus = 90;
  ASSERT_TRUE(compile_midi(midi.data(), midi.size(), "MIDI file", nullptr, "", compile, &expected, &expected_warnings,
                           &error))
      << error;
  EXPECT_EQ(image_of(dry.get()), expected);
  EXPECT_NE(image_of(dry.get()), image_of(plain.get()));
  sends.reverb = 40;
  sends.chorus = 0;
  ASSERT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, &sends, &s), PEL_OK) << pel_last_error();
  SongPtr general(s);
  EXPECT_EQ(image_of(general.get()), image_of(plain.get()));
  sends.chorus = 128;
  EXPECT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, &sends, &s), PEL_ERROR_ARGUMENT);
}

TEST(SongCompile, RefusalsNameTheFileAtFault) {
  const std::vector<uint8_t> midi = tiny_midi();
  const std::string broken = "[program lead]\nno_such_parameter = 1\n";
  std::vector<std::string> warnings;
  pel_compile_options options = song_with_patch(broken);
  pel_song* s = reinterpret_cast<pel_song*>(1);
  EXPECT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, &options, &s), PEL_ERROR_MIDI);
  EXPECT_EQ(s, nullptr);
  EXPECT_THAT(pel_last_error(), StartsWith("mine.txt:2"));

  // A program change to a program the patch text lacks refuses the MIDI file;
  // the warnings found on the way still arrive.
  const std::vector<uint8_t> missing = tiny_midi(9);
  const std::string text = kPatch;
  options = song_with_patch(text, &warnings);
  EXPECT_EQ(pel_song_compile(missing.data(), missing.size(), nullptr, &options, &s), PEL_ERROR_MIDI);
  EXPECT_THAT(pel_last_error(), StartsWith("song.mid"));
  std::vector<uint8_t> image;
  std::vector<std::string> expected_warnings;
  std::string error;
  EXPECT_FALSE(compile_midi(missing.data(), missing.size(), "song.mid", &text, "mine.txt", CompileOptions{}, &image,
                            &expected_warnings, &error));
  EXPECT_EQ(warnings, expected_warnings);

  // A patch text and a bank at once, or a patch text without its bytes.
  BankPtr bank = patch_bank();
  EXPECT_EQ(pel_song_compile(midi.data(), midi.size(), bank.get(), &options, &s), PEL_ERROR_ARGUMENT);
  options.patch_text = nullptr;
  EXPECT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, &options, &s), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_compile(midi.data(), midi.size(), nullptr, nullptr, nullptr), PEL_ERROR_ARGUMENT);
}

// The song keeps its own copy of the image, which opens the same song again.
TEST(SongImage, IsTheImageThePlayerPlays) {
  std::vector<uint8_t> image = song_image();
  SongPtr song = open_song(image);
  const void* bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(pel_song_image(song.get(), &bytes, &size), PEL_OK);
  EXPECT_NE(bytes, static_cast<const void*>(image.data()));
  const std::vector<uint8_t> original = image;
  image.assign(image.size(), 0);
  EXPECT_EQ(image_of(song.get()), original);
  const pelodrine::Song wrapped(original);
  EXPECT_TRUE(std::equal(wrapped.image().begin(), wrapped.image().end(), original.begin(), original.end()));
  EXPECT_EQ(pel_song_image(nullptr, &bytes, &size), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_image(song.get(), nullptr, &size), PEL_ERROR_ARGUMENT);
}

// A saw through the master section whose low cut is set to 200, out of the
// range its formula is made for: the output turns to NaN.
std::vector<uint8_t> nan_song(uint8_t low_cut) {
  SongBuilder b;
  b.globals = std::vector<uint8_t>(22, 64);
  b.globals[11] = low_cut;
  b.globals[13] = 0;
  ProgramDef p;
  p.params.fill(64);
  p.params[2] = 1;
  p.params[75] = 0;
  p.params[84] = 8;
  song_add_program(b, p);
  song_note(b, 0, 0, 60, 0);
  song_note_span(b, 0, 64, 128, 60, 100);
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  return image;
}

uint64_t first_non_finite(const std::vector<float>& v) {
  for (size_t k = 0; k < v.size(); ++k) {
    if (!std::isfinite(v[k])) return k / 2;
  }
  return PEL_NO_FRAME;
}

// The first NaN or infinity counts from the song's sample 0, in float and
// 16-bit renders, after a seek too; a rewind forgets it.
TEST(SongFirstInvalid, IsTheFrameOfTheFirstNaN) {
  SongPtr bad = open_song(nan_song(200));
  const std::vector<float> out = render(bad.get(), 44100);
  const uint64_t first = first_non_finite(out);
  ASSERT_NE(first, PEL_NO_FRAME) << "the fixture no longer makes NaN";
  ASSERT_GT(first, 0u);
  EXPECT_EQ(pel_song_first_invalid(bad.get()), first);
  pelodrine::Song wrapped(nan_song(200));
  std::vector<float> block(2 * 44100);
  EXPECT_EQ(wrapped.render(std::span<float>(block)), PEL_OK);
  EXPECT_EQ(wrapped.first_invalid(), first);

  ASSERT_EQ(pel_song_rewind(bad.get()), PEL_OK);
  EXPECT_EQ(pel_song_first_invalid(bad.get()), PEL_NO_FRAME);
  std::vector<int16_t> s16(2 * 44100);
  ASSERT_EQ(pel_song_render_s16(bad.get(), s16.data(), 44100), PEL_OK);
  EXPECT_EQ(pel_song_first_invalid(bad.get()), first);

  constexpr uint64_t kSeek = 5000;
  ASSERT_EQ(pel_song_seek(bad.get(), kSeek), PEL_OK);
  EXPECT_EQ(pel_song_first_invalid(bad.get()), PEL_NO_FRAME);
  const uint64_t after = first_non_finite(render(bad.get(), 44100));
  ASSERT_NE(after, PEL_NO_FRAME);
  EXPECT_EQ(pel_song_first_invalid(bad.get()), kSeek + after);

  SongPtr good = open_song(nan_song(64));
  EXPECT_EQ(first_non_finite(render(good.get(), 44100)), PEL_NO_FRAME);
  EXPECT_EQ(pel_song_first_invalid(good.get()), PEL_NO_FRAME);
  EXPECT_EQ(pel_song_first_invalid(nullptr), PEL_NO_FRAME);
}

// The song of the fixture's lead on channel 1: key for length ticks from tick
// 0, a length of 0 never letting it go.
std::vector<uint8_t> lead_song(uint32_t length) {
  Patch patch;
  std::string error;
  EXPECT_TRUE(patch_parse(kPatch, "test.txt", &patch, &error)) << error;
  SongBuilder b;
  b.globals = patch.globals;
  for (const PatchProgram& p : patch.programs) b.programs.push_back(p.def);
  song_program(b, 0, 0, 0);
  if (length == 0) song_note(b, 0, 0, 60, 100);
  if (length != 0) song_note_span(b, 0, 0, length, 60, 100);
  song_note(b, 0, 128, 72, 0);  // a last event after the note
  std::vector<uint8_t> image;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  return image;
}

// The frame after the sample that completes kQuietSamples quiet ones counted
// from frame from on, in a render from sample 0.
uint64_t quiet_end(const std::vector<float>& out, uint64_t from) {
  uint32_t run = 0;
  for (uint64_t i = from; 2 * i < out.size(); ++i) {
    run = std::fabs(out[2 * i]) < kQuietLevel && std::fabs(out[2 * i + 1]) < kQuietLevel ? run + 1 : 0;
    if (run == kQuietSamples) return i + 1;
  }
  return PEL_NO_FRAME;
}

// The ring-out ends where a quiet second counted from its start is complete:
// from the last event, or from a later frame the caller names (a renderer
// deciding per block); a note that never ends is cut a minute after the last
// event, not silent.
TEST(SongRingOut, EndsWhereTheQuietSecondFromItsStartIsComplete) {
  SongPtr song = open_song(lead_song(64));
  const uint64_t length = pel_song_length(song.get());
  const std::vector<float> all = render(song.get(), length + 20 * 44100);
  uint64_t frame = 0;
  int silent = -1;
  // From the last event, and from within the quiet second that follows it.
  const uint64_t quiet = quiet_end(all, length);
  ASSERT_GT(quiet, length + kQuietSamples);
  for (const uint64_t start : {uint64_t{0}, length + 1, quiet - 20000, quiet + 3}) {
    ASSERT_EQ(pel_song_rewind(song.get()), PEL_OK);
    ASSERT_EQ(pel_song_set_ring_out_start(song.get(), start), PEL_OK);
    EXPECT_EQ(pel_song_ring_out_end(song.get(), &frame, &silent), PEL_ERROR_ARGUMENT);
    const uint64_t expected = quiet_end(all, start > length ? start : length);
    ASSERT_NE(expected, PEL_NO_FRAME);
    uint64_t at = 0;
    while (pel_song_finished(song.get()) == 0 && at < all.size() / 2) {
      render(song.get(), 700);
      at += 700;
    }
    ASSERT_EQ(pel_song_ring_out_end(song.get(), &frame, &silent), PEL_OK) << start;
    EXPECT_EQ(frame, expected) << start;
    EXPECT_EQ(silent, 1);
    EXPECT_LT(at - 700, expected);
  }
  // The start moved after the end: the ring-out is followed anew.
  ASSERT_EQ(pel_song_set_ring_out_start(song.get(), frame + 44100), PEL_OK);
  EXPECT_EQ(pel_song_finished(song.get()), 0);

  SongPtr endless = open_song(lead_song(0));
  const uint64_t endless_length = pel_song_length(endless.get());
  while (pel_song_finished(endless.get()) == 0 && pel_song_position(endless.get()) < 70 * 44100) {
    render(endless.get(), 44100);
  }
  ASSERT_EQ(pel_song_ring_out_end(endless.get(), &frame, &silent), PEL_OK);
  EXPECT_EQ(frame, endless_length + PEL_MAX_RING_OUT_FRAMES);
  EXPECT_EQ(silent, 0);
  EXPECT_EQ(pel_song_ring_out_end(endless.get(), nullptr, nullptr), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_song_set_ring_out_start(nullptr, 0), PEL_ERROR_ARGUMENT);
}

// The texts are the compiler's own; a buffer too small is refused untouched.
TEST(ToolTexts, AreTheCompilersTexts) {
  const std::vector<uint8_t> image = song_image();
  std::string expected, error;
  ASSERT_TRUE(song_dump(image.data(), image.size(), &expected, &error)) << error;
  EXPECT_EQ(text_of([&](char* b, size_t n, size_t* need) { return pel_song_dump(image.data(), image.size(), b, n, need); }),
            expected);
  char small[8] = "keep";
  size_t needed = 0;
  EXPECT_EQ(pel_song_dump(image.data(), image.size(), small, sizeof small, &needed), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(needed, expected.size() + 1);
  EXPECT_STREQ(small, "keep");
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_EQ(pel_song_dump(junk, sizeof junk, nullptr, 0, &needed), PEL_ERROR_SONG);

  const FactoryBank* factory = factory_bank(&error);
  ASSERT_NE(factory, nullptr) << error;
  EXPECT_EQ(text_of(pel_factory_bank_listing), factory_bank_listing(*factory));
  EXPECT_EQ(text_of(pel_patch_reference), patch_reference_markdown());
  EXPECT_EQ(pel_patch_reference(nullptr, 5, &needed), PEL_ERROR_ARGUMENT);

  SongPtr bad = open_song(nan_song(200));
  SongPtr good = open_song(nan_song(64));
  const auto warning_of = [](pel_song* s) {
    return text_of([s](char* b, size_t n, size_t* need) { return pel_song_param_warning(s, b, n, need); });
  };
  EXPECT_THAT(warning_of(bad.get()), HasSubstr("sets master_low_cut to 200"));
  EXPECT_EQ(warning_of(good.get()), "");
}

}  // namespace
}  // namespace pel::api_test
