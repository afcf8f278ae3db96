// MIDI files on the factory bank: General MIDI controls folded into the
// engine's controllers, the sustain pedal, channel 10's kit, channel 16, the
// patch texts that replace factory programs.
#include <gtest/gtest.h>

#include <cstring>

#include "player/song.h"
#include "songc/compile.h"
#include "songc/factory.h"
#include "songc/gm_drums.h"
#include "support/stream_events.h"
#include "tools/songc_midi.h"

namespace pel {
namespace {

using test::Bytes;
using test::TrackBytes;
using test::Events;

// Compiles small MIDI files through compile_midi, with or without a patch text, and inspects the
// parsed image. With no patch text the programs come from the factory bank, and the image holds
// just those the song uses, renumbered from 0; tests therefore compare parameter bytes with the
// bank's instead of expecting the file's program numbers. The helpers below read streams and
// programs through the layout, which is filled after a successful compile alone, so each test
// asserts ok before using them. Channels are counted from 1 in the helpers and from 0 in status
// bytes and in the layout.
struct Compiled {
  bool ok;
  std::vector<uint8_t> image;
  std::vector<std::string> warnings;
  std::string error;
  // Points into image, so it lives as long as that buffer. Moving a Compiled keeps the buffer; a
  // copy's layout would still refer to the source's image.
  SongLayout layout;
};

// A null patch_text is passed on as a null pointer, which is not the same as an empty patch text.
// p.txt is the name patch errors begin with.
Compiled compile(const Bytes& midi, const char* patch_text = nullptr, const CompileOptions& options = {}) {
  Compiled c{};
  const std::string text = patch_text != nullptr ? patch_text : "";
  c.ok = compile_midi(midi.data(), midi.size(), "s.mid", patch_text != nullptr ? &text : nullptr, "p.txt", options,
                      &c.image, &c.warnings, &c.error);
  if (c.ok) {
    EXPECT_EQ(song_parse(c.image.data(), c.layout), 1);
  }
  return c;
}

// The controller streams are consecutive, starting with controller 1, so number 7 is six streams
// after the first.
Events controller(const Compiled& c, int channel, int number) {
  return test::stream_events(c.layout.channels[channel - 1][kControllerStream + number - 1]);
}
Events programs(const Compiled& c, int channel) { return test::stream_events(c.layout.channels[channel - 1][kProgramStream]); }
// Plane 0 lists the keys and plane 1 the velocities, where 0 is a note-off.
Events notes(const Compiled& c, int channel, int plane = 0) {
  return test::stream_events(c.layout.channels[channel - 1][kNoteStream], plane);
}

// The parameter bytes of program p of the image.
std::vector<uint8_t> image_program(const Compiled& c, int p) {
  const uint8_t* bank = c.layout.program_bank;
  const uint32_t at = read_u32le(bank + kBankEntryBytes * p);
  return std::vector<uint8_t>(bank + at, bank + at + kProgramParams);
}
// p indexes the whole bank, so the indices the bank gives for drum groups and for the kit work
// here as well as the file's program numbers.
std::vector<uint8_t> factory_program(int p) {
  std::string error;
  const FactoryBank* bank = factory_bank(&error);
  EXPECT_NE(bank, nullptr) << error;
  const auto& params = bank->patch.programs[p].def.params;
  return std::vector<uint8_t>(params.begin(), params.end());
}
// The first program follows the offset table directly, so its offset is the table's size: 8 bytes
// at 4 an entry means 2 programs.
uint32_t program_count(const Compiled& c) {
  const uint8_t* bank = c.layout.program_bank;
  return (bank[0] | bank[1] << 8) / 4;
}
bool warned(const Compiled& c, const std::string& text) {
  for (const std::string& w : c.warnings) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

// A program change resets engine controllers, so the compiler has to send the channel's values
// again after it. The repeated events at tick 48 below are those restorations.
TEST(GmCompiler, FoldsGmControlsIntoTheEngineControllersAndRestoresThemAfterAProgramChange) {
  TrackBytes t;
  t.at(0, {0xf0, 0x05, 0x7e, 0x7f, 0x09, 0x01, 0xf7})  // GM system on
      .at(0, {0xb0, 0, 1})                             // bank select
      .at(0, {0xc0, 5})
      .at(0, {0xb0, 7, 80})
      .at(0, {0xb0, 11, 64})
      .at(0, {0xb0, 10, 20})
      .at(0, {0xb0, 91, 70})
      .at(0, {0xb0, 1, 30})
      .at(0, {0xe0, 0x00, 0x50})
      .at(0, {0x90, 60, 100})
      .at(48, {0xc0, 7})
      .at(0, {0xc0, 7})  // the same program again changes nothing
      .at(48, {0x80, 60, 0})
      .end();
  const Compiled c = compile(test::smf({t}));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.warnings.empty()) << c.warnings.front();
  // Only GM programs 5 and 7 are in the image, as 0 and 1; the channel's
  // default program 0 gives way to the file's own at tick 0.
  ASSERT_EQ(program_count(c), 2u);
  EXPECT_EQ(image_program(c, 0), factory_program(5));
  EXPECT_EQ(image_program(c, 1), factory_program(7));
  // The second change to program 7 leaves no event of its own.
  EXPECT_EQ(programs(c, 1), (Events{{0, 0}, {48, 1}}));
  // 80 * 64 / 127 is 40.3, stored as 40. Volume and expression both arrive at tick 0, yet one
  // event with the final product comes out, and it is not repeated at 48 as the others are.
  EXPECT_EQ(controller(c, 1, 7), (Events{{0, 40}})) << "volume 80 x expression 64 / 127";
  EXPECT_EQ(controller(c, 1, 1), (Events{{0, 30}, {48, 30}}));
  EXPECT_EQ(controller(c, 1, 2), (Events{{0, 80}, {48, 80}})) << "the bend's top seven bits";
  EXPECT_EQ(controller(c, 1, 3), (Events{{0, 20}, {48, 20}}));
  EXPECT_EQ(controller(c, 1, 4), (Events{{0, 70}, {48, 70}}));
  EXPECT_EQ(controller(c, 1, 5), (Events{})) << "chorus 0 is what the program change leaves";
  // The bend travels as controller 2, so nothing may remain in the bend stream, or it would be
  // applied twice.
  EXPECT_EQ(c.layout.channels[0][kPitchBendStream].count, 0u);
  for (int ch = 2; ch <= 16; ++ch) EXPECT_EQ(c.layout.channels[ch - 1][kNoteStream].count, 0u) << ch;

  // Defaults on a channel that sets nothing: centred bend and pan, reverb 40, level 100.
  TrackBytes plain;
  plain.at(0, {0x93, 60, 100}).at(10, {0x83, 60, 0}).end();
  const Compiled d = compile(test::smf({plain}));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(programs(d, 4), (Events{{0, 0}}));
  EXPECT_EQ(image_program(d, 0), factory_program(0));
  // Indexed by controller number, with slot 0 unused. A default of 0 expects no event at all, as
  // with chorus.
  const int defaults[8] = {0, 0, 64, 64, 40, 0, 0, 100};
  for (int n = 1; n <= 7; ++n) {
    const Events expected = defaults[n] == 0 ? Events{} : Events{{0, defaults[n]}};
    EXPECT_EQ(controller(d, 4, n), expected) << n;
  }
}

// The options set the sends every channel starts with; a file's own controller
// 91 or 93 still wins from where it stands.
TEST(GmCompiler, OptionsSetTheStartingReverbAndChorusSends) {
  // Channel 1 sets no sends and shows the options alone; channel 2 sets both at tick 10 and shows
  // the file taking over from there.
  TrackBytes t;
  t.at(0, {0x90, 60, 100}).at(0, {0x91, 64, 100}).at(10, {0xb1, 91, 90}).at(0, {0xb1, 93, 10})
      .at(10, {0x80, 60, 0}).at(0, {0x81, 64, 0}).end();
  struct Case {
    int reverb, chorus;
    Events ch1_reverb, ch1_chorus, ch2_reverb, ch2_chorus;
  };
  // A starting send of 0 writes no event: with reverb 0, channel 2's first is its own 90 at tick
  // 10, while 127 gives one at tick 0 as well.
  const Case cases[] = {
      {40, 0, {{0, 40}}, {}, {{0, 40}, {10, 90}}, {{10, 10}}},  // what General MIDI players start with
      {0, 0, {}, {}, {{10, 90}}, {{10, 10}}},
      {127, 64, {{0, 127}}, {{0, 64}}, {{0, 127}, {10, 90}}, {{0, 64}, {10, 10}}},
  };
  for (const Case& k : cases) {
    CompileOptions options;
    options.reverb = static_cast<uint8_t>(k.reverb);
    options.chorus = static_cast<uint8_t>(k.chorus);
    const Compiled c = compile(test::smf({t}), nullptr, options);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(controller(c, 1, 4), k.ch1_reverb) << k.reverb;
    EXPECT_EQ(controller(c, 1, 5), k.ch1_chorus) << k.chorus;
    EXPECT_EQ(controller(c, 2, 4), k.ch2_reverb) << k.reverb;
    EXPECT_EQ(controller(c, 2, 5), k.ch2_chorus) << k.chorus;
  }
}

// Controller 2 covers two semitones each way around 64, so a bend is scaled by the file's range
// over 2 and held within 0 to 127.
TEST(GmCompiler, ScalesPitchBendsToTheRangeTheFileSets) {
  struct Case {
    int semitones;
    uint16_t bend;
    int expected;
  };
  // Full bend up at a range of 1 is half the span: 64 + 32 = 96, and full down is 64 - 32 = 32. At
  // a range of 12, 683 / 8192 * 12 is about one semitone, again 96, while the full bend runs past
  // the end and stays at 127.
  const Case cases[] = {{2, 16383, 127}, {2, 0, 0}, {1, 16383, 96}, {1, 0, 32}, {12, 8192 + 683, 96}, {12, 16383, 127}};
  for (const Case& k : cases) {
    TrackBytes t;
    // Controllers 101 and 100 select the bend range before controller 6 sets it, and all three
    // come before the bend, which is scaled by the range in force.
    t.at(0, {0xb0, 101, 0}).at(0, {0xb0, 100, 0}).at(0, {0xb0, 6, static_cast<uint8_t>(k.semitones)});
    t.at(0, {0xe0, static_cast<uint8_t>(k.bend & 0x7f), static_cast<uint8_t>(k.bend >> 7)});
    t.at(0, {0x90, 60, 100}).at(10, {0x80, 60, 0}).end();
    const Compiled c = compile(test::smf({t}));
    ASSERT_TRUE(c.ok) << c.error;
    const Events bend = controller(c, 1, 2);
    // The centred default and the file's bend share tick 0, so just the final value is written.
    ASSERT_EQ(bend.size(), 1u) << k.semitones;
    EXPECT_EQ(bend[0].second, k.expected) << k.semitones << " semitones, bend " << k.bend;
    // The warning depends on the range, not on the bend: it is due even for the case of 683, whose
    // bend fits.
    EXPECT_EQ(warned(c, "pitch bend range above 2 semitones"), k.semitones > 2) << k.semitones;
  }
}

TEST(GmCompiler, TheSustainPedalHoldsNoteOffsUntilItIsReleased) {
  TrackBytes t;
  t.at(0, {0x90, 60, 100})
      .at(10, {0xb0, 64, 127})
      .at(10, {0x80, 60, 0})   // held
      .at(10, {0x90, 62, 90})
      .at(10, {0x80, 62, 0})   // held
      .at(10, {0x90, 60, 80})  // struck again: the held one ends first
      .at(20, {0xb0, 64, 0})   // releases 62; the new 60 is still down
      .at(10, {0x80, 60, 0})
      .end();
  // Key 60's first off waits from tick 20 to the new strike at 50, and 62's from 40 to the pedal's
  // release at 70. At tick 50 the off has to precede the on, or it would end the note just struck.
  const Events expected_notes = {{0, 60}, {30, 62}, {50, 60}, {50, 60}, {70, 62}, {80, 60}};
  const Events expected_velocities = {{0, 100}, {30, 90}, {50, 0}, {50, 80}, {70, 0}, {80, 0}};
  // The pedal works the same with the factory bank and with a patch of the song's own. The cast
  // gives both list elements one type, which a bare nullptr would not.
  for (const char* patch : {static_cast<const char*>(nullptr), test::kOneProgramPatch}) {
    const Compiled c = compile(test::smf({t}), patch);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(notes(c, 1), expected_notes) << (patch ? "own patch" : "factory");
    EXPECT_EQ(notes(c, 1, 1), expected_velocities) << (patch ? "own patch" : "factory");
    EXPECT_FALSE(warned(c, "controller 64"));
  }
}

TEST(GmCompiler, ChannelTenPlaysTheKitWhateverTheOtherChannelsDo) {
  std::string error;
  const FactoryBank* bank = factory_bank(&error);
  ASSERT_NE(bank, nullptr) << error;
  const DrumNote* kick = gm_drum_note(36);
  const DrumNote* snare = gm_drum_note(38);
  ASSERT_NE(kick, nullptr);
  ASSERT_NE(snare, nullptr);
  // The two drums must belong to different groups, or the test could not tell whether each key
  // gets its own program.
  ASSERT_NE(kick->group, snare->group);

  TrackBytes drums;
  // Key 30 is struck but has no note-off, so exactly one event is dropped.
  drums.at(0, {0xb9, 7, 90})
      .at(0, {0x99, 36, 100})
      .at(0, {0x99, 38, 100})
      .at(0, {0x99, 30, 100})  // no such drum
      .at(10, {0x89, 36, 0})
      .at(0, {0x89, 38, 0})
      .end();
  TrackBytes bass;
  bass.at(0, {0xc1, 33}).at(0, {0x91, 40, 100}).at(10, {0x81, 40, 0}).end();
  const Compiled c = compile(test::smf({drums, bass}));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(warned(c, "1 channel 10 note outside 35..81 event dropped")) << c.warnings.size();
  // The keys stay on channel 10 as played; the image's kit gives each its group's program.
  EXPECT_EQ(notes(c, 10), (Events{{0, 36}, {0, 38}, {10, 36}, {10, 38}}));
  EXPECT_EQ(notes(c, 10, 1), (Events{{0, 100}, {0, 100}, {10, 0}, {10, 0}}));
  EXPECT_EQ(c.layout.channels[0][kNoteStream].count, 0u) << "no channel is taken for a drum group";
  EXPECT_EQ(notes(c, 2), (Events{{0, 40}, {10, 40}}));
  EXPECT_EQ(controller(c, 10, 7), (Events{{0, 90}}));
  // The kit picks a program per key, so the channel needs no program change.
  EXPECT_TRUE(programs(c, 10).empty());
  ASSERT_NE(c.layout.kit, nullptr);
  // The mask has one bit per channel counted from 0, so channel 10 is bit 9.
  EXPECT_EQ(kit_channels(c.layout.kit), 1u << 9);
  for (int key : {36, 38}) {
    const DrumNote* d = gm_drum_note(key);
    // A kit entry names an image program, the note to play on it and a percentage for the
    // velocity. A percentage of 0 marks a key without a drum, as for 30 below.
    const KitKey k = kit_key(c.layout.kit, key);
    EXPECT_EQ(image_program(c, k.program), factory_program(bank->drum_group_program[d->group])) << key;
    EXPECT_EQ(k.note, d->note) << key;
    EXPECT_EQ(k.percent, d->velocity) << key;
  }
  // The channel as a whole has a program too, beside those of its drum groups.
  EXPECT_EQ(image_program(c, c.layout.kit[kKitStripAt]), factory_program(bank->kit_program));
  EXPECT_EQ(kit_key(c.layout.kit, 30).percent, 0);
  EXPECT_EQ(kit_key(c.layout.kit, 42).percent, 0) << "a group the song never plays is left out of the image";
  // The stream holds the image's own number for the bass, so it is looked up before the comparison
  // with factory program 33.
  EXPECT_EQ(image_program(c, programs(c, 2)[0].second), factory_program(33));

  // Every channel busy: the drums still play on channel 10 as before.
  std::vector<TrackBytes> tracks = {drums};
  // Together with the drums this puts notes on all sixteen channels, and the speech text claims
  // channel 16, so no channel is free to lend to the drums.
  for (int ch = 0; ch < 16; ++ch) {
    if (ch == 9) continue;
    TrackBytes t;
    t.at(0, {static_cast<uint8_t>(0x90 + ch), 50, 100}).at(10, {static_cast<uint8_t>(0x80 + ch), 50, 0}).end();
    tracks.push_back(t);
  }
  const Compiled full = compile(test::smf(tracks), "[speech]\ntext = \"!AX_\"\n");
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_EQ(notes(full, 10), notes(c, 10));
  ASSERT_NE(full.layout.kit, nullptr);
  EXPECT_EQ(image_program(full, kit_key(full.layout.kit, 36).program), factory_program(bank->drum_group_program[kick->group]));

  // A song without drums carries no kit, so it reads as every image before kits.
  const Compiled melodic = compile(test::smf({bass}));
  ASSERT_TRUE(melodic.ok) << melodic.error;
  EXPECT_EQ(melodic.layout.kit, nullptr);
  // Without a kit the globals block is exactly its parameters, with nothing after them.
  EXPECT_EQ(melodic.layout.global_params_size, static_cast<uint32_t>(kGlobalParams));
}

TEST(GmCompiler, ChannelSixteenLeavesTheSpeechVoiceUnlessTheSongSpeaks) {
  TrackBytes t;
  // Controllers 91 and 4 compete for the engine's controller 4: it is the reverb send on an
  // ordinary channel and the text selector on a speaking one. The different values, 100 and 2,
  // show which of them won.
  t.at(0, {0xbf, 91, 100}).at(0, {0xbf, 4, 2}).at(0, {0x9f, 60, 100}).at(10, {0x8f, 60, 0}).end();
  const Compiled plain = compile(test::smf({t}));
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(notes(plain, 16), (Events{{0, 60}, {10, 60}})) << "it stays on channel 16";
  EXPECT_EQ(controller(plain, 16, 4), (Events{{0, 100}})) << "CC91 is its reverb send";
  ASSERT_NE(plain.layout.kit, nullptr);
  EXPECT_TRUE(kit_no_speech(plain.layout.kit)) << "the image tells the engine to leave it to its program";
  // A kit block can thus exist just to carry the no-speech flag, so a non-null kit does not by
  // itself mean the song has drums.
  EXPECT_EQ(kit_channels(plain.layout.kit), 0u) << "no drums, no kit";

  const Compiled speaking = compile(test::smf({t}), "[speech]\ntext = \"!AX_\"\ntext = \"!IY_\"\ntext = \"!OW_\"\n");
  ASSERT_TRUE(speaking.ok) << speaking.error;
  EXPECT_FALSE(kit_no_speech(speaking.layout.kit));
  EXPECT_EQ(notes(speaking, 16), (Events{{0, 60}, {10, 60}}));
  EXPECT_EQ(controller(speaking, 16, 4), (Events{{0, 2}})) << "controller 4 selects the text";
  // With controller 4 taken by the text selection, the send has nowhere to go and is reported.
  EXPECT_TRUE(warned(speaking, "1 channel 16 reverb send event dropped"));
}

TEST(GmCompiler, APatchTextReplacesChosenFactoryPrograms) {
  TrackBytes t;
  t.at(0, {0xc0, 5}).at(0, {0x90, 60, 100}).at(10, {0x80, 60, 0}).at(0, {0x99, 36, 100}).at(10, {0x89, 36, 0}).end();
  // A section name of two words replaces a factory program, found by number or by name, and the
  // last word is the new name.
  const Compiled c = compile(test::smf({t}),
                             "[globals]\nreverb_time = 3\n"
                             "[program 5 mine]\nosc1_wave = pulse\n"
                             "[program gm_kick my_kick]\npan = 10\n");
  ASSERT_TRUE(c.ok) << c.error;
  // A replacement starts from the default program, not from the factory one it displaces, so just
  // byte 2, the pulse wave, differs from the defaults.
  ProgramDef mine = patch_default_program();
  mine.params[2] = 2;
  EXPECT_EQ(image_program(c, programs(c, 1)[0].second), std::vector<uint8_t>(mine.params.begin(), mine.params.end()));
  ASSERT_NE(c.layout.kit, nullptr);
  EXPECT_EQ(image_program(c, kit_key(c.layout.kit, 36).program)[0], 10) << "the kit plays the replaced kick";
  EXPECT_EQ(song_globals(c.layout)[0], 3);
  std::string error;
  // Globals behave the other way round: those the text leaves out keep the bank's values.
  EXPECT_EQ(song_globals(c.layout)[1], factory_bank(&error)->patch.globals[1]) << "unset globals stay the bank's";

  struct Case {
    const char* patch;
    const char* message;
  };
  const Case cases[] = {
      {"[program nope x]\n", "p.txt:1: no factory program 'nope'"},
      {"[program 200 x]\n", "p.txt:1: [program FACTORY NAME]"},
      {"[program a]\n[program 5 b]\n", "p.txt:2: this patch text defines programs of its own"},
      {"[program 5 a]\n[program b]\n", "p.txt:2: this patch text replaces factory programs"},
      {"[program 5 a]\n[program 5 b]\n", "p.txt:2: factory program 5 is replaced twice"},
  };
  for (const Case& k : cases) {
    const Compiled r = compile(test::smf({t}), k.patch);
    EXPECT_FALSE(r.ok) << k.patch;
    EXPECT_NE(r.error.find(k.message), std::string::npos) << k.patch << ": " << r.error;
  }
}

}  // namespace
}  // namespace pel
