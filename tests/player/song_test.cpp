/*
 * Checks how a song image is read, validated and written, by building songs in memory and
 * comparing bytes, pointers and error texts. A SongBuilder is filled, song_write turns it into an
 * image, and song_parse then points a SongLayout into that same image, so the vector has to
 * outlive the layout. song_parse takes no size, while song_check takes one and explains a refusal
 * in words. Many cases patch single bytes of a good image, at offsets worked out from a layout
 * parsed beforehand.
 */
#include "player/song.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/song_writer.h"

namespace pel {
namespace {

using ::testing::HasSubstr;

// The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one. After a failed write the test goes on with whatever is in image.
std::vector<uint8_t> write(const SongBuilder& b) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  return image;
}

ProgramDef plain_program() {
  ProgramDef p;
  p.params[84] = 4;
  return p;
}

// Two programs, a tempo, notes on channels 1 and 3, a program change and a
// controller stream on channel 3, one speech text.
SongBuilder small_song() {
  SongBuilder b;
  b.time_division = 96;
  song_tempo(b, 0, 400000);
  song_note_span(b, 0, 0, 10, 60, 100);
  // Starts at tick 5 and lasts 20, so its end at tick 25 is the last event and becomes the
  // expected song_length.
  song_note_span(b, 2, 5, 20, 64, 90);
  // Makes channel 3 select program 1. The corruption cases that damage program 1's body and routes
  // depend on this selection.
  song_program(b, 2, 0, 1);
  song_controller(b, 2, 7, 3, 33);
  song_add_program(b, plain_program());
  song_add_program(b, plain_program());
  song_add_text(b, "!hEH_lOW");
  return b;
}

TEST(SongParse, FillsCountsAndPointersOfAWrittenImage) {
  const std::vector<uint8_t> image = write(small_song());
  SongLayout layout{};
  ASSERT_EQ(song_parse(image.data(), layout), 1);
  EXPECT_EQ(layout.time_division, 96u);
  // The divisor is the time division times 10000: 96 x 10000 = 960000.
  EXPECT_EQ(layout.tick_divisor, 960000u);
  EXPECT_EQ(layout.song_length, 25u);
  EXPECT_EQ(layout.global_event_count, 1u);
  EXPECT_EQ(layout.global_track, image.data() + 12);
  // With a single event the three delta bytes come first and the tempo word follows at offset 3.
  // The whole event takes 10 bytes, which is why channel 1 starts at 12 + 10.
  EXPECT_EQ(read_u32le(layout.global_track + 3), 400000u);

  // Channel 1 follows the one-event global track; channel 2 is empty.
  const uint8_t* ch1 = image.data() + 12 + 10;
  EXPECT_EQ(layout.channels[0][kNoteStream].count, 2u);
  EXPECT_EQ(layout.channels[0][kNoteStream].data, ch1 + 4);
  // Skips the note count (4), two notes of 5 bytes each (10) and the program change count (4). The
  // pointer is set although channel 1 has no program changes.
  EXPECT_EQ(layout.channels[0][kProgramStream].data, ch1 + 4 + 10 + 4);
  EXPECT_EQ(layout.channels[1][kNoteStream].count, 0u);
  EXPECT_EQ(layout.channels[2][kNoteStream].count, 2u);
  EXPECT_EQ(layout.channels[2][kProgramStream].count, 1u);
  EXPECT_EQ(layout.channels[2][kPitchBendStream].count, 0u);
  // Controllers are numbered from 1 but their streams from 0, so controller 3 is found at
  // kControllerStream + 2.
  EXPECT_EQ(layout.channels[2][kControllerStream + 2].count, 1u);
  const uint8_t* ctrl3 = layout.channels[2][kControllerStream + 2].data;
  EXPECT_EQ(ctrl3[0], 7);
  EXPECT_EQ(ctrl3[3], 33);

  // Each block is preceded by its size as a 32-bit word, so the word just before the data must
  // agree with the size kept in the layout.
  EXPECT_EQ(read_u32le(layout.global_params - 4), 22u);
  EXPECT_EQ(layout.global_params_size, 22u);
  EXPECT_EQ(song_globals(layout), layout.global_params);
  EXPECT_EQ(layout.program_bank, layout.global_params + 22 + 4);
  // Two 4-byte offsets followed by two bodies of 86 bytes: 8 + 172 = 180.
  EXPECT_EQ(layout.program_bank_size, 2u * 4 + 2u * 86);
  EXPECT_EQ(layout.speech_block, layout.program_bank + layout.program_bank_size + 4);
  EXPECT_STREQ(layout.speech_texts[0], "!hEH_lOW");
  EXPECT_EQ(layout.speech_texts[1], nullptr);
  // Text offsets count from the start of the speech block. The block ends the image and holds a
  // count (4), one offset (4) and the text with its terminator (9), 17 bytes in all. The offset
  // word is therefore 13 bytes from the end and the text 9.
  EXPECT_EQ(layout.speech_block + read_u32le(image.data() + image.size() - 13), image.data() + image.size() - 9);
}

TEST(SongParse, EmptyChannelTakesFourBytes) {
  SongBuilder b;
  song_note(b, 15, 0, 60, 1);
  const std::vector<uint8_t> image = write(b);
  SongLayout layout{};
  ASSERT_EQ(song_parse(image.data(), layout), 1);
  // Fifteen empty channels take only their note count, 4 bytes each, and the last 4 skip channel
  // 16's own count.
  EXPECT_EQ(layout.channels[15][kNoteStream].data, image.data() + 12 + 15 * 4 + 4);

  // Bytes meant as an empty channel's program changes are read as the next
  // channel's note count.
  std::vector<uint8_t> raw = {128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t meant[] = {0, 0, 0, 0, /* "P" */ 1, 0, 0, 0, 0, 0, 0, 7};
  raw.insert(raw.end(), meant, meant + sizeof meant);
  // song_parse is given no size, so the zeros must be there for it to read as the remaining counts
  // and block sizes.
  raw.resize(raw.size() + 4096, 0);
  ASSERT_EQ(song_parse(raw.data(), layout), 1);
  EXPECT_EQ(layout.channels[0][kNoteStream].count, 0u);
  EXPECT_EQ(layout.channels[1][kNoteStream].count, 1u);
  // Channel 1 ends after its zero count at 12 + 4. The next word, 1, is taken as channel 2's note
  // count, and its data begins at 12 + 8.
  EXPECT_EQ(layout.channels[1][kNoteStream].data, raw.data() + 12 + 8);
}

TEST(SongParse, SingleEventStreamHasConsecutivePlanes) {
  SongBuilder b;
  // A tick with three different bytes shows the order of the delta planes: 0x030201 must appear as
  // 1, 2, 3. A lone event has no predecessor, so its note and velocity are stored as they are.
  song_note(b, 0, 0x030201, 61, 99);
  song_pitch_bend(b, 0, 0x030201, 5, 70);
  const std::vector<uint8_t> image = write(b);
  SongLayout layout{};
  ASSERT_EQ(song_parse(image.data(), layout), 1);
  const uint8_t* notes = layout.channels[0][kNoteStream].data;
  const uint8_t expected_notes[] = {1, 2, 3, 61, 99};
  EXPECT_EQ(std::memcmp(notes, expected_notes, 5), 0);
  const uint8_t* bends = layout.channels[0][kPitchBendStream].data;
  const uint8_t expected_bends[] = {1, 2, 3, 5, 70};
  EXPECT_EQ(std::memcmp(bends, expected_bends, 5), 0);
  // The empty program stream lies between notes and bends: 5 bytes of note data, then its 4-byte
  // count, and its data pointer stands right after that.
  EXPECT_EQ(layout.channels[0][kProgramStream].data + 0, notes + 5 + 4);
}

// A speech block of exactly size bytes holding one text.
SongBuilder song_with_speech_block(uint32_t size, uint32_t texts = 1) {
  SongBuilder b;
  std::vector<uint8_t> block(size, 0);
  // The count is a little-endian word, of which only the low byte is set. With a text, the offset
  // word at 4 points to byte 8, right after the one-entry table, and the zero fill terminates the
  // text. This needs a size of at least 10.
  block[0] = static_cast<uint8_t>(texts);
  if (texts > 0) {
    block[4] = 8;
    block[8] = 'a';
  }
  b.raw_speech_block = block;
  return b;
}

TEST(SongParse, SpeechBlockIsUsedOnlyFromOneTo8191Bytes) {
  struct Case {
    uint32_t size;
    bool used;
  };
  for (const Case c : {Case{0, false}, Case{12, true}, Case{8191, true}, Case{8192, false}}) {
    // Size 0 uses a plain builder, since the helper writes into the block and cannot make an empty
    // one.
    SongBuilder b = c.size == 0 ? SongBuilder{} : song_with_speech_block(c.size);
    const std::vector<uint8_t> image = write(b);
    ASSERT_TRUE(song_check(image.data(), image.size(), nullptr)) << c.size;
    SongLayout layout{};
    ASSERT_EQ(song_parse(image.data(), layout), 1) << c.size;
    if (c.used) {
      EXPECT_EQ(layout.speech_block, image.data() + image.size() - c.size) << c.size;
      EXPECT_STREQ(layout.speech_texts[0], "a");
      EXPECT_EQ(layout.speech_texts[1], nullptr);
    } else {
      EXPECT_EQ(layout.speech_block, nullptr) << c.size;
      // EXPECT_EQ on char pointers compares addresses, so every slot must hold the shared default
      // text itself and not merely an equal string. The oversized block still passes song_check;
      // it is just not used.
      for (const char* text : layout.speech_texts) EXPECT_EQ(text, kDefaultSpeechText);
      EXPECT_STREQ(kDefaultSpeechText, " ");
    }
  }
}

TEST(SongParse, TextCountZeroWritesNoSlotAndCountsAbove256TakeTheFirst256) {
  const char* const kSentinel = "untouched";
  {
    const std::vector<uint8_t> image = write(song_with_speech_block(16, 0));
    SongLayout layout{};
    // Filling the slots beforehand shows whether song_parse touches them. A count of 0 keeps the
    // block but must leave every slot as it was, without even the default text.
    for (auto& t : layout.speech_texts) t = kSentinel;
    ASSERT_EQ(song_parse(image.data(), layout), 1);
    EXPECT_NE(layout.speech_block, nullptr);
    for (const char* t : layout.speech_texts) EXPECT_EQ(t, kSentinel);
  }
  {
    SongBuilder b;
    // The 300 texts stay within the 8191-byte limit: 4 + 1200 bytes of count and offsets plus 1390
    // bytes of text make 2594. Otherwise the block would be ignored and the cap of 256 not
    // reached.
    for (int i = 0; i < 300; ++i) song_add_text(b, "t" + std::to_string(i));
    const std::vector<uint8_t> image = write(b);
    ASSERT_TRUE(song_check(image.data(), image.size(), nullptr));
    SongLayout layout{};
    ASSERT_EQ(song_parse(image.data(), layout), 1);
    EXPECT_STREQ(layout.speech_texts[0], "t0");
    EXPECT_STREQ(layout.speech_texts[255], "t255");
    EXPECT_EQ(layout.program_bank_size, 0u);
    EXPECT_EQ(layout.global_params_size, 22u);
  }
}

TEST(SongParse, BlockSizeLimitsAreInclusive) {
  struct Case {
    int64_t globals;
    int64_t bank;
    int result;
  };
  const Case cases[] = {
      {16384, 0, 1}, {16385, 0, 0}, {0, 1048576, 1}, {0, 1048577, 0}, {-1, 0, 0}, {0, -1, 0},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    b.globals.assign(c.globals > 0 ? c.globals : 0, 64);
    b.raw_bank = std::vector<uint8_t>(c.bank > 0 ? c.bank : 0, 0);
    std::vector<uint8_t> image = write(b);
    // With no global events and 16 empty channels, the globals' size word follows the 12-byte
    // header and 16 note counts, at 76. The bank's size word comes right after the globals' bytes.
    const size_t globals_word = 12 + 16 * 4;
    const size_t bank_word = globals_word + 4 + b.globals.size();
    // A vector cannot have a negative size, so the size word is patched to all ones, which reads
    // as -1 in a signed 32-bit field.
    if (c.globals < 0) std::memset(&image[globals_word], 0xff, 4);
    if (c.bank < 0) std::memset(&image[bank_word], 0xff, 4);
    SongLayout layout{};
    EXPECT_EQ(song_parse(image.data(), layout), c.result) << c.globals << " " << c.bank;
    EXPECT_EQ(song_check(image.data(), image.size(), nullptr), c.result == 1) << c.globals << " " << c.bank;
  }
}

TEST(SongParse, FailureLeavesTheLaterFieldsUnset) {
  uint8_t marker = 0;
  const char* const kSentinel = "untouched";
  // Gives every later field a recognisable value, so that a field song_parse never reached can be
  // told from one it set. The marker is captured by reference and outlives the layouts that point
  // to it.
  auto prepared = [&] {
    SongLayout layout{};
    layout.global_params = &marker;
    layout.program_bank = &marker;
    layout.speech_block = &marker;
    for (auto& t : layout.speech_texts) t = kSentinel;
    return layout;
  };
  SongBuilder b = small_song();
  b.globals.assign(16385, 0);
  const std::vector<uint8_t> bad_globals = write(b);
  SongLayout layout = prepared();
  ASSERT_EQ(song_parse(bad_globals.data(), layout), 0);
  EXPECT_EQ(layout.time_division, 96u);
  // Parsing follows the order of the image, so the header and channels are already filled in when
  // the globals' size is refused.
  EXPECT_EQ(layout.channels[2][kControllerStream + 2].count, 1u);
  EXPECT_EQ(layout.global_params, &marker);
  EXPECT_EQ(layout.program_bank, &marker);
  EXPECT_EQ(layout.speech_block, &marker);
  EXPECT_EQ(layout.speech_texts[0], kSentinel);

  b = small_song();
  b.raw_bank = std::vector<uint8_t>(1048577, 0);
  const std::vector<uint8_t> bad_bank = write(b);
  layout = prepared();
  ASSERT_EQ(song_parse(bad_bank.data(), layout), 0);
  // An ASSERT, because the next line reads four bytes before this pointer, which is only valid
  // once it points into the image.
  ASSERT_NE(layout.global_params, &marker);
  EXPECT_EQ(read_u32le(layout.global_params - 4), 22u);
  EXPECT_EQ(layout.program_bank, &marker);
  EXPECT_EQ(layout.speech_block, &marker);
  EXPECT_EQ(layout.speech_texts[0], kSentinel);
}

TEST(SongParse, ShortGlobalBlockIsPaddedWithZeros) {
  SongBuilder b;
  b.globals = {1, 2, 3};
  const std::vector<uint8_t> image = write(b);
  SongLayout layout{};
  // The 0xee fill makes sure that the zeros after the three given bytes come from song_parse and
  // not from the initialised layout.
  std::memset(layout.global_params_padded, 0xee, sizeof layout.global_params_padded);
  ASSERT_EQ(song_parse(image.data(), layout), 1);
  const uint8_t* g = song_globals(layout);
  // A short block is read through the copy inside the layout, so this pointer lasts only as long
  // as the layout. A block of the full 22 bytes is used in place, as the first test expects.
  EXPECT_EQ(g, layout.global_params_padded);
  const uint8_t expected[22] = {1, 2, 3};
  EXPECT_EQ(std::memcmp(g, expected, 22), 0);
}

// song_check sees exact-size heap copies, so that a sanitizer build catches any
// read past the end.
bool check(const std::vector<uint8_t>& image, size_t size, std::string* error = nullptr) {
  // size may be smaller than the image, to cut it short, but never larger, as that many bytes are
  // copied from it. Size 0 still gets a valid pointer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), image.data(), size);
  return song_check(copy.get(), size, error);
}

TEST(SongCheck, AcceptsWrittenImagesAndRefusesEveryTruncation) {
  SongBuilder full = small_song();
  song_pitch_bend(full, 0, 3, 1, 64);
  // Gives channel 1 all seven controller streams, so that cuts fall inside each of them as well as
  // in the notes and pitch bends.
  for (int c = 1; c <= 7; ++c) song_controller(full, 0, c, c, 10);
  const SongBuilder builders[] = {SongBuilder{}, small_song(), full};
  for (const SongBuilder& b : builders) {
    const std::vector<uint8_t> image = write(b);
    std::string error;
    EXPECT_TRUE(check(image, image.size(), &error)) << error;
    for (size_t n = 0; n < image.size(); ++n) {
      EXPECT_FALSE(check(image, n, &error)) << n;
      // Every cut must be reported as running past the end, so the bounds of a field have to be
      // tested before its value is judged.
      EXPECT_THAT(error, HasSubstr("runs past the end of the image")) << n;
    }
  }
}

TEST(SongCheck, RefusesCorruptionsNamingWhatIsWrong) {
  const std::vector<uint8_t> good = write(small_song());
  SongLayout layout{};
  ASSERT_EQ(song_parse(good.data(), layout), 1);
  // Turns a pointer into the good image into an offset, which stays valid in the copy that each
  // case damages.
  auto at = [&](const uint8_t* p) { return static_cast<size_t>(p - good.data()); };
  const size_t ch3 = at(layout.channels[2][kNoteStream].data) - 4;
  const size_t program_count = at(layout.channels[2][kProgramStream].data) - 4;
  const size_t program_value = at(layout.channels[2][kProgramStream].data) + 3;
  const size_t bank = at(layout.program_bank);
  const size_t speech = at(layout.speech_block);

  struct Corruption {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Several values sit on an edge. 429497 is the first time division whose product with 10000
  // exceeds 32 bits. 0x40000000 program changes of 4 bytes make exactly 2^32, which would wrap to
  // 0. Text offset 17 equals the size of the block. The route count is the bank's last byte,
  // leaving no room for a single route.
  const Corruption cases[] = {
      {"time division 0", 0, {0, 0, 0, 0}, "time division is 0"},
      {"time division too large", 0, {0xb9, 0x8d, 0x06, 0x00}, "time division 429497"},
      {"huge global track", 8, {0xff, 0xff, 0xff, 0xff}, "global track runs past the end"},
      {"huge note count", ch3, {0xff, 0xff, 0xff, 0x7f}, "channel 3 note stream runs past the end"},
      {"huge program changes", program_count, {0, 0, 0, 0x40}, "channel 3 program change stream runs past"},
      {"program outside the bank", program_value, {100}, "channel 3 selects program 100, which has no entry"},
      {"bit 7 cleared", program_value, {0x80 | 100}, "selects program 100,"},
      {"body outside the bank", bank + 4, {0xf0, 0, 0, 0}, "selects program 1, whose body runs past"},
      {"routes outside the bank", bank + 4 + 4 + 86 + 85, {1}, "selects program 1, whose routes run past"},
      {"negative globals", at(layout.global_params) - 4, {0xff, 0xff, 0xff, 0xff}, "global parameter size -1"},
      {"huge speech block", speech - 4, {0xff, 0xff, 0xff, 0xff}, "speech text block runs past"},
      {"huge text count", speech, {0x00, 0x01, 0, 0}, "offset table runs past the end of the speech text block"},
      {"text offset out of range", speech + 4, {17, 0, 0, 0}, "speech text 0 starts past the end"},
      {"unterminated text", speech + 16, {'x'}, "speech text 0 is not terminated"},
  };
  for (const Corruption& c : cases) {
    std::vector<uint8_t> image = good;
    std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + c.offset);
    std::string error;
    EXPECT_FALSE(check(image, image.size(), &error)) << c.what;
    EXPECT_THAT(error, HasSubstr(c.message)) << c.what;
  }
  // Program 0 is selected from the start, so a channel with notes needs it.
  SongBuilder b;
  song_note(b, 4, 0, 60, 1);
  std::string error;
  const std::vector<uint8_t> no_bank = write(b);
  EXPECT_FALSE(check(no_bank, no_bank.size(), &error));
  EXPECT_THAT(error, HasSubstr("channel 5 selects program 0"));
  // A program change value whose low seven bits select a program that exists.
  std::vector<uint8_t> high_bit = good;
  // 0x81 has bit 7 set and 1 in the low seven bits, so it selects program 1 and must pass.
  high_bit[program_value] = 0x81;
  EXPECT_TRUE(check(high_bit, high_bit.size(), &error)) << error;
}

TEST(SongCheck, TicksMustStayBelowAllOnes) {
  SongBuilder b;
  // A delta holds 24 bits, so high ticks take many events. 256 steps of 2^24 - 1 end at
  // 4294967040, still below 2^32 - 1.
  for (uint32_t k = 0; k <= 256; ++k) song_note(b, 0, k * kMaxDelta, 60, 0);
  song_add_program(b, plain_program());
  std::vector<uint8_t> image = write(b);
  std::string error;
  EXPECT_TRUE(check(image, image.size(), &error)) << error;
  // Moving the first event to the largest delta pushes the last one past 2^32 - 1.
  SongLayout layout{};
  ASSERT_EQ(song_parse(image.data(), layout), 1);
  const size_t first = static_cast<size_t>(layout.channels[0][kNoteStream].data - image.data());
  // The stream has 257 events, so the three delta bytes of the first one lie 257 bytes apart.
  // Setting them all to 0xff changes its delta from 0 to 2^24 - 1 and moves every later event by
  // as much.
  image[first] = image[first + 257] = image[first + 514] = 0xff;
  EXPECT_FALSE(check(image, image.size(), &error));
  EXPECT_THAT(error, HasSubstr("channel 1 note stream reaches tick 4294967295"));
}

TEST(SongWriter, RefusesWhatTheFormatCannotHold) {
  SongBuilder b;
  // A channel without notes is stored as its note count alone, which leaves no place for its
  // controller events.
  song_controller(b, 3, 0, 7, 100);
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(song_write(b, &image, &error));
  EXPECT_THAT(error, HasSubstr("channel 4 has events but no notes"));
  SongBuilder far;
  // The first event's delta counts from tick 0, so one tick more than kMaxDelta no longer fits the
  // three delta planes.
  song_note(far, 0, kMaxDelta + 1, 60, 1);
  EXPECT_FALSE(song_write(far, &image, &error));
}

TEST(SongWriter, SortsStablyAndDeltaCodesEveryPlane) {
  SongBuilder b;
  song_note(b, 0, 70000, 50, 0);
  song_note(b, 0, 10, 48, 100);
  song_note(b, 0, 70000, 52, 90);  // same tick: stays after the note added before it
  const std::vector<uint8_t> image = write(b);
  SongLayout layout{};
  ASSERT_EQ(song_parse(image.data(), layout), 1);
  const uint8_t* n = layout.channels[0][kNoteStream].data;
  const uint8_t expected[] = {
      10, 0x66, 0,       // delta low: 10, 69990 & 0xff, 0
      0, 0x11, 0,        // delta middle
      0, 1, 0,           // delta high: 69990 = 0x011166
      48, 2, 2,          // notes 48, 50, 52 as differences
      100, 156, 90,      // velocities 100, 0, 90 modulo 256
  };
  EXPECT_EQ(std::memcmp(n, expected, sizeof expected), 0);
  EXPECT_EQ(layout.song_length, 70000u);
}

// The drum kit past the global parameters: found only behind its tag, and every
// program it selects checked as a program change's is.
TEST(SongParse, AKitRidesPastTheGlobalsBehindItsTag) {
  SongBuilder b = small_song();
  std::vector<uint8_t> kit(kKitBlockBytes, 0);
  std::copy(kKitTag, kKitTag + 4, kit.begin());
  // The channel mask is little-endian: bit 1 of its second byte is bit 9 of the whole, counting
  // channels from 0.
  kit[kKitMaskAt + 1] = 1u << 1;  // channel 10
  kit[kKitStripAt] = 1;
  // Key 36 gets program 1, note 40 and a nonzero third byte. Keys left all zero count as silent,
  // and their programs are not checked.
  kit[kKitKeysAt + kKitKeyBytes * 36] = 1;
  kit[kKitKeysAt + kKitKeyBytes * 36 + 1] = 40;
  kit[kKitKeysAt + kKitKeyBytes * 36 + 2] = 90;
  b.globals.insert(b.globals.end(), kit.begin(), kit.end());
  const std::vector<uint8_t> image = write(b);
  std::string error;
  ASSERT_TRUE(song_check(image.data(), image.size(), &error)) << error;
  SongLayout layout{};
  ASSERT_EQ(song_parse(image.data(), layout), 1);
  ASSERT_NE(layout.kit, nullptr);
  EXPECT_EQ(kit_channels(layout.kit), 1u << 9);
  EXPECT_EQ(kit_key(layout.kit, 36).note, 40);

  struct Case {
    const char* what;
    int at;        // byte of the kit to change
    uint8_t value;
    const char* error;  // null: the image passes, with no kit when the tag is gone
  };
  const Case cases[] = {
      {"a key's program outside the bank", kKitKeysAt + kKitKeyBytes * 36, 250, "selects program 250"},
      {"the strip's program outside the bank", kKitStripAt, 240, "selects program 240"},
      {"a key beyond the MIDI notes", kKitKeysAt + kKitKeyBytes * 36 + 1, 128, "drum kit key 36"},
      {"a silent key's program is never read", kKitKeysAt + kKitKeyBytes * 40, 200, nullptr},
      {"no tag: bytes an old image kept unread", kKitTagAt, 'K', nullptr},
  };
  for (const Case& k : cases) {
    SongBuilder c = b;
    // The kit was appended to the ordinary global parameters, so offsets within it are moved on by
    // kGlobalParams.
    c.globals[kGlobalParams + k.at] = k.value;
    const std::vector<uint8_t> changed = write(c);
    std::string why;
    if (k.error == nullptr) {
      EXPECT_TRUE(song_check(changed.data(), changed.size(), &why)) << k.what << ": " << why;
    } else {
      EXPECT_FALSE(song_check(changed.data(), changed.size(), &why)) << k.what;
      EXPECT_THAT(why, HasSubstr(k.error)) << k.what;
    }
  }
  SongBuilder untagged = b;
  untagged.globals[kGlobalParams + kKitTagAt] = 'K';
  const std::vector<uint8_t> old = write(untagged);
  SongLayout old_layout{};
  ASSERT_EQ(song_parse(old.data(), old_layout), 1);
  // Without the tag the extra bytes are no error: parsing succeeds and the layout simply has no
  // kit.
  EXPECT_EQ(old_layout.kit, nullptr);
}

}  // namespace
}  // namespace pel
