// Song compiler: MIDI and patch into an image the loader accepts; the limits of
// the image and of the engine's MIDI buffer; dropped events; the dump's patch
// text compiling back to the same blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "player/offline_render.h"
#include "player/song.h"
#include "player/song_length.h"
#include "songc/compile.h"
#include "support/stream_events.h"
#include "tools/songc_midi.h"

namespace pel {
namespace {

using test::Bytes;
using test::TrackBytes;

// Builds small MIDI files in memory, compiles them with a short patch text through compile(), and
// reads the image back with song_parse to compare its streams, tempo map and parameter blocks with
// values worked out by hand. A Compiled carries the outcome, so a test asserts ok before it reads
// the image, and judges a refusal by error. One test also renders an image to count samples, and
// another feeds the dump of one image into a second compile. In the byte lists the low four bits
// of a status byte are the channel counted from 0; messages and [channels] count from 1.
struct Compiled {
  bool ok;
  std::vector<uint8_t> image;
  std::vector<std::string> warnings;
  std::string error;
};

Compiled compile(const Bytes& midi, const std::string& patch_text) {
  Compiled c{};
  Smf smf;
  Patch patch;
  if (!smf_parse(midi.data(), midi.size(), &smf, &c.error)) return c;
  if (!patch_parse(patch_text, "p.txt", &patch, &c.error)) return c;
  c.ok = compile_song(smf, patch, "s.mid", &c.image, &c.warnings, &c.error);
  return c;
}



TEST(SongCompiler, WritesStreamsTempoMapAndBlocksTheLoaderAccepts) {
  TrackBytes conductor;
  conductor.at(0, {0xff, 0x58, 0x04, 3, 3, 24, 8})          // 3/8
      .at(0, {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20})           // 500000 us
      .at(192, {0xff, 0x51, 0x03, 0x06, 0x1a, 0x80})         // 400000 us
      .end(200);
  // at() takes the delta from the event before, so these fall on ticks 0, 0, 48, 96, 96, 96 and
  // 192. The last one has no status byte: running status makes it 0x90 again, and velocity 0 makes
  // it a note-off.
  TrackBytes melody;
  melody.at(0, {0x90, 60, 100})
      .at(0, {0xb0, 1, 20})
      .at(48, {0xb0, 1, 40})
      .at(48, {0x80, 60, 30})
      .at(0, {0xe0, 0x00, 0x48})
      .at(0, {0x90, 64, 90})
      .at(96, {64, 0})
      .end();
  TrackBytes second;  // another track on channel 1, and channel 3 with a program change
  second.at(24, {0x90, 67, 80}).at(24, {0x80, 67, 0}).at(0, {0xc2, 1}).at(0, {0x92, 48, 70}).at(10, {0x92, 48, 0}).end();
  // Programs are numbered in the order of their sections, lead 0 and pad 1. Channel 1 gets lead
  // from [channels]; channel 3 is not listed and relies on its own program change.
  const Compiled c = compile(test::smf({conductor, melody, second}, 96),
                             "[globals]\nreverb_time = 33\n"
                             "[program lead]\nosc1_wave = pulse\nvelocity -> env1_gain 127\n"
                             "[program pad]\npan = 3\n"
                             "[channels]\n1 = lead\n"
                             "[speech]\ntext = \"!AX_\"\n");
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.warnings.empty());
  std::string error;
  // song_parse is given no size, so the image is checked against its length first.
  ASSERT_TRUE(song_check(c.image.data(), c.image.size(), &error)) << error;
  SongLayout layout{};
  ASSERT_EQ(song_parse(c.image.data(), layout), 1);

  EXPECT_EQ(layout.time_division, 96u);
  // The conductor ends at 192 + 200 = 392, after the melody at 192 and the second track at 58.
  EXPECT_EQ(layout.song_length, 392u) << "the latest end of track";
  // The two tempo changes, then the end of track 1, 200 ticks after the last
  // event, repeating what is in force.
  ASSERT_EQ(layout.global_event_count, 3u);
  // Fields are stored in planes, one value per event: low delta bytes at 0 to 2, middle bytes at 3
  // to 5, and the 4-byte tempos from 9. The last delta is counted from the event at 192, so it is
  // 392 - 192 = 200.
  const uint8_t* g = layout.global_track;
  EXPECT_EQ(g[0] | g[3] << 8, 0);
  EXPECT_EQ(g[1] | g[4] << 8, 192) << "deltas are absolute ticks in the global track";
  EXPECT_EQ(g[2] | g[5] << 8, 200);
  EXPECT_EQ(read_u32le(g + 9), 500000u);
  EXPECT_EQ(read_u32le(g + 13), 400000u);
  EXPECT_EQ(read_u32le(g + 17), 400000u);
  // The file sets the signature once, at tick 0, and the later events repeat it. It gives the
  // denominator as a power of two: 3 stands for 2^3 = 8.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g[21 + i], 3) << i;
    EXPECT_EQ(g[24 + i], 8) << i << ": the denominator is stored as the note value";
    EXPECT_EQ(g[27 + i], 8) << i;
  }

  const StreamRef* ch1 = layout.channels[0];
  using test::Events;
  // Both tracks on channel 1 end up in one stream in tick order: key 67 from the second track
  // lands between the melody's events. At tick 96 the off for 60 stays ahead of the on for 64.
  EXPECT_EQ(test::stream_events(ch1[kNoteStream]), (Events{{0, 60}, {24, 67}, {48, 67}, {96, 60}, {96, 64}, {192, 64}}));
  // Plane 1 holds the velocities. Zero marks a note-off, so the release velocity 30 sent at tick
  // 96 is not kept.
  EXPECT_EQ(test::stream_events(ch1[kNoteStream], 1), (Events{{0, 100}, {24, 80}, {48, 0}, {96, 0}, {96, 90}, {192, 0}}));
  // The file has no program change for channel 1; its line in [channels] becomes an event at tick
  // 0.
  EXPECT_EQ(test::stream_events(ch1[kProgramStream]), (Events{{0, 0}}));
  EXPECT_EQ(test::stream_events(ch1[kControllerStream]), (Events{{0, 20}, {48, 40}}));
  // Plane 1 of a bend is its upper data byte.
  EXPECT_EQ(test::stream_events(ch1[kPitchBendStream], 1), (Events{{96, 0x48}}));
  EXPECT_EQ(layout.channels[1][kNoteStream].count, 0u);
  EXPECT_EQ(test::stream_events(layout.channels[2][kProgramStream]), (Events{{48, 1}}));

  EXPECT_EQ(song_globals(layout)[0], 33);
  ASSERT_NE(layout.speech_block, nullptr);
  EXPECT_STREQ(layout.speech_texts[0], "!AX_");
  // The bank opens with a table of 32-bit offsets, counted from the bank's own start, one per
  // program: lead at 0, pad at 4.
  const uint8_t* lead = layout.program_bank + read_u32le(layout.program_bank);
  EXPECT_EQ(lead[2], 2);
  EXPECT_EQ(lead[85], 1);
  const uint8_t* pad = layout.program_bank + read_u32le(layout.program_bank + 4);
  EXPECT_EQ(pad[0], 3);
}

// Silence after the last note that the file's tracks still hold (a fade's
// tail, the rest before a loop) belongs to the song: it plays to the latest end
// of track, and a file that ends on its last event gains nothing.
TEST(SongCompiler, TheSongLastsUntilTheLastTrackEnds) {
  struct Case {
    const char* what;
    std::vector<TrackBytes> tracks;
    uint64_t samples;  // from the first event to the song's end, at 96 ticks a quarter
    // Size of the global track, including the events the compiler adds to reach the song's end.
    uint32_t global_events;
  };
  // The note fills one quarter, ticks 0 to 96; rest is the gap from its note-off to the end of
  // track.
  auto note_then_end = [](uint32_t rest) {
    TrackBytes t;
    t.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0}).end(rest);
    return t;
  };
  TrackBytes slow;  // 1 s a quarter from tick 0
  slow.at(0, {0xff, 0x51, 0x03, 0x0f, 0x42, 0x40}).end(960);
  TrackBytes far;  // 0.1 s a quarter; the end lies beyond the largest gap an image stores
  far.at(0, {0xff, 0x51, 0x03, 0x01, 0x86, 0xa0}).end(0x1000000 + 96);
  // At 120 bpm a quarter is 0.5 s, 22050 samples, and 96 + 3744 ticks are 40 quarters. The last
  // case needs three global events: the tempo, one to split a gap too wide for a 24-bit delta, and
  // the end. Its product passes 2^32, hence the 64-bit constant, and multiplying before dividing
  // keeps it exact, as the end is no whole number of quarters.
  const Case cases[] = {
      {"no tempo: 120 bpm to the end, 40 quarters later", {note_then_end(3744)}, 40 * 22050, 1},
      {"ending on the last note", {note_then_end(0)}, 22050, 0},
      {"the tempo track ends last", {slow, note_then_end(0)}, 10 * 44100, 2},
      {"a gap of 2^24 ticks and more", {far, note_then_end(0)}, (0x1000000ull + 96) * 4410 / 96, 3},
  };
  for (const Case& c : cases) {
    const Compiled compiled = compile(test::smf(c.tracks, 96), test::kOneProgramPatch);
    ASSERT_TRUE(compiled.ok) << c.what << ": " << compiled.error;
    SongLayout layout{};
    ASSERT_EQ(song_parse(compiled.image.data(), layout), 1) << c.what;
    EXPECT_EQ(layout.global_event_count, c.global_events) << c.what;
    EXPECT_EQ(song_length_samples(layout), c.samples) << c.what;
  }

  // The render itself stops there, not at the note-off.
  const Compiled rest = compile(test::smf({note_then_end(3744)}, 96), test::kOneProgramPatch);
  ASSERT_TRUE(rest.ok) << rest.error;
  RenderOptions options;
  // With no tail the count is the song alone: 882000 samples, where a stop at the note-off would
  // give 22050.
  options.tail_samples = 0;
  uint64_t rendered = 0;
  std::string error;
  ASSERT_TRUE(offline_render(
      rest.image.data(), rest.image.size(), options,
      [](void* context, const StereoSample*, uint32_t count) {
        *static_cast<uint64_t*>(context) += count;
        return true;
      },
      &rendered, &error))
      << error;
  EXPECT_EQ(rendered, 40u * 22050);
}

TEST(SongCompiler, RefusesWhatTheImageOrTheEngineCannotPlay) {
  // delta is the gap between the note's on and off. Deltas are stored in 24 bits, so 2^24 =
  // 16777216 is the first that does not fit.
  auto notes_at = [](uint32_t delta) {
    TrackBytes t;
    t.at(0, {0x90, 60, 100}).at(delta, {0x80, 60, 0}).end();
    return test::smf({t});
  };
  TrackBytes slow;
  slow.at(0, {0xff, 0x51, 0x03, 0x94, 0x9c, 0x93}).at(0, {0x90, 60, 1}).end();  // 9739155 us
  // The one-program patch leaves channel 2 without a program, so its note at tick 5 has nothing to
  // play it.
  TrackBytes unassigned;
  unassigned.at(0, {0x90, 60, 1}).at(5, {0x91, 60, 1}).end();
  // The program change comes at tick 15, five ticks after the note, and does not count backwards;
  // the message names the note's tick.
  TrackBytes late_program;
  late_program.at(10, {0x91, 60, 1}).at(5, {0xc1, 0}).end();
  // The patch's one program is number 0, so 2 does not exist. Byte 22 is where the track's first
  // event starts: 14 bytes of file header and 8 of track header come before it.
  TrackBytes missing_program;
  missing_program.at(0, {0xc0, 2}).at(0, {0x90, 60, 1}).end();
  struct Case {
    const char* name;
    Bytes midi;
    const char* message;
  };
  const Case cases[] = {
      {"delta 2^24", notes_at(1u << 24), "come 16777216 ticks after the one before"},
      {"tempo", test::smf({slow}), "slower than the player can time"},
      {"no program", test::smf({unassigned}), "channel 2 has events from tick 5 (bar 1, beat 1) but no program"},
      {"program after the notes", test::smf({late_program}), "channel 2 has events from tick 10"},
      {"missing program", test::smf({missing_program}), "changes to program 2 at tick 0 (bar 1, beat 1) in track 1 (byte 22)"},
  };
  for (const Case& c : cases) {
    const Compiled r = compile(c.midi, test::kOneProgramPatch);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.name << ": " << r.error;
    // A search that may match at position 0 alone: the message has to begin with the file's name.
    EXPECT_EQ(r.error.rfind("s.mid: ", 0), 0u) << r.error;
  }
  // The largest gap that fits, one tick below the refused one, pins the limit from the other side.
  EXPECT_TRUE(compile(notes_at((1u << 24) - 1), test::kOneProgramPatch).ok);
}

TEST(SongCompiler, RefusesATickWhoseMessagesOverflowTheMidiBuffer) {
  // One channel's notes share a status byte: a program change (2 bytes), then
  // one status and 2 bytes per note, and the end marker.
  auto chord = [](int notes) {
    TrackBytes t;
    t.at(0, {0x90, 0, 1});
    // Later notes leave out the status byte, so each must begin with a data byte below 128. The
    // remainder keeps it there; keys repeat after 128 notes, which does not matter to the byte
    // count.
    for (int i = 1; i < notes; ++i) t.at(0, {static_cast<uint8_t>(i % 128), 1});
    return test::smf({t.end(1)});
  };
  EXPECT_TRUE(compile(chord(2045), test::kOneProgramPatch).ok);  // 2 + 1 + 4090 + 1 = 4094 bytes
  EXPECT_TRUE(compile(chord(2046), test::kOneProgramPatch).ok);  // 4096
  // Each note adds two bytes, so the total steps from 4096, which just fits, to 2 + 1 + 4094 + 1 =
  // 4098.
  const Compiled r = compile(chord(2047), test::kOneProgramPatch);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("at tick 0 (bar 1, beat 1) take 4098 bytes"), std::string::npos) << r.error;
}

// Meta events that only describe the song (names, texts, markers, lyrics,
// the key) pass without a word; what could have sounded is warned of once per
// kind, and channels without notes share one line.
TEST(SongCompiler, DropsWhatTheImageCannotHoldWithOneWarningPerKind) {
  // The port warning's byte 58 follows from this order: the first event starts at byte 22, and the
  // seven before port 1 take 5 + 5 + 5 + 5 + 5 + 6 + 5 = 36 bytes. Adding an event ahead of it
  // moves that number.
  TrackBytes t;
  t.at(0, {0xff, 0x03, 0x01, 'x'})      // track name
      .at(0, {0xff, 0x01, 0x01, 'x'})   // text
      .at(0, {0xff, 0x02, 0x01, 'c'})   // copyright
      .at(0, {0xff, 0x06, 0x01, 'm'})   // marker
      .at(0, {0xff, 0x05, 0x01, 'l'})   // lyric, on a channel 1 track
      .at(0, {0xff, 0x59, 0x02, 0, 0})  // key signature
      .at(0, {0xff, 0x21, 0x01, 0})     // port 0
      .at(0, {0xff, 0x21, 0x01, 1})     // port 1: its channels share the first port's
      .at(0, {0xff, 0x54, 0x05, 0, 0, 0, 0, 0})  // SMPTE offset: moves the start
      .at(0, {0x90, 60, 100})
      .at(0, {0xb0, 10, 1})
      .at(1, {0xb0, 10, 2})
      .at(1, {0xa0, 60, 3})
      .at(1, {0xd0, 5})
      .at(1, {0xf0, 0x01, 0xf7})
      .at(1, {0xb3, 1, 5})  // channels 4, 6 and 9 have no notes
      .at(0, {0xb5, 1, 5})
      .at(0, {0xb5, 2, 5})
      .at(0, {0xb8, 1, 5})
      .at(1, {0x80, 60, 0})
      .end();
  // The program change gives channel 16 a program to play its note with. This lyric is warned of,
  // unlike the one in the channel 1 track.
  TrackBytes sung;  // lyrics with channel 16's notes
  sung.at(0, {0xcf, 0}).at(0, {0xff, 0x05, 0x02, 'l', 'a'}).at(0, {0x9f, 60, 100}).at(5, {0x8f, 60, 0}).end();
  const Compiled c = compile(test::smf({t, sung}), test::kOneProgramPatch);
  ASSERT_TRUE(c.ok) << c.error;
  const char* expected[] = {
      "channels 4, 6 and 9 have no notes, so their 4 other events are dropped",
      "1 port meta event dropped, the first at tick 0 (bar 1, beat 1) in track 1 (byte 58): the synthesizer has one port",
      "1 SMPTE offset meta event dropped, the first at tick 0",
      "2 controller 10 events dropped, the first at tick 0 (bar 1, beat 1) in track 1",
      "1 channel 16 lyric meta event dropped, the first at tick 0 (bar 1, beat 1) in track 2",
      "1 polyphonic key pressure event dropped",
      "1 channel pressure event dropped",
      "1 system exclusive event dropped",
  };
  // The exact count also proves that the descriptive meta events and port 0 stayed silent, and it
  // guards the index in the loop. The order of the warnings is part of the check.
  ASSERT_EQ(c.warnings.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_NE(c.warnings[i].find(expected[i]), std::string::npos) << c.warnings[i];
    EXPECT_NE(c.warnings[i].find("warning"), std::string::npos);
  }

  // A single silent channel takes the singular wording, with the channel's event count still
  // given.
  TrackBytes one;
  one.at(0, {0x90, 60, 100}).at(0, {0xb3, 1, 5}).at(1, {0x80, 60, 0}).end();
  const Compiled single = compile(test::smf({one}), test::kOneProgramPatch);
  ASSERT_EQ(single.warnings.size(), 1u);
  EXPECT_NE(single.warnings[0].find("channel 4 has no notes, so its 1 other events are dropped"), std::string::npos)
      << single.warnings[0];
}

TEST(SongCompiler, DumpedPatchTextCompilesToTheSameBlocks) {
  TrackBytes t;
  t.at(0, {0x90, 60, 100}).at(0, {0x9f, 62, 90}).at(10, {0x80, 60, 0}).at(0, {0x8f, 62, 0}).end();
  const Bytes midi = test::smf({t});
  // The settings take in named values, a modulation from a controller, two assigned channels, and
  // a speech text with an escaped quote and the byte 0x80, so the dump has to escape them again.
  const Compiled first = compile(midi,
                                 "[globals]\nmaster_comp_mode = peak\ndelay_left = 3\n"
                                 "[program a]\nosc1_wave = fm\nlfo2_wave = hold\nkey -> pan 90\n"
                                 "controller3 -> boost 100\n"
                                 "[program b]\nfilter_routing = parallel\npolyphony = 5\n"
                                 "[channels]\n1 = a\n16 = b\n"
                                 "[speech]\ntext = \"!hEH_LOW_\"\ntext = \"q\\\"\\x80\"\n");
  ASSERT_TRUE(first.ok) << first.error;
  std::string dump, error;
  ASSERT_TRUE(song_dump(first.image.data(), first.image.size(), &dump, &error)) << error;
  // Note-offs count as notes here, hence 2 for one struck key. The list below reads
  // tick:key/velocity, and key 62 is D4.
  EXPECT_NE(dump.find("#   channel 16: 2 notes, 1 program changes\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("#     first notes: 0:D4/90 10:D4/0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("# tempo map, 0 events:\n"), std::string::npos) << dump;

  // The whole dump serves as patch text, so its informative lines must stay behind # for the
  // parser to pass over them.
  const Compiled second = compile(midi, dump);
  ASSERT_TRUE(second.ok) << second.error;
  SongLayout a{}, b{};
  ASSERT_EQ(song_parse(first.image.data(), a), 1);
  ASSERT_EQ(song_parse(second.image.data(), b), 1);
  // Sizes are asserted before each memcmp, which would otherwise read past the shorter block.
  ASSERT_EQ(a.program_bank_size, b.program_bank_size);
  EXPECT_EQ(std::memcmp(a.program_bank, b.program_bank, a.program_bank_size), 0);
  ASSERT_EQ(a.global_params_size, b.global_params_size);
  EXPECT_EQ(std::memcmp(a.global_params, b.global_params, a.global_params_size), 0);
  const uint8_t* speech_a = a.speech_block;
  const uint8_t* speech_b = b.speech_block;
  ASSERT_NE(speech_a, nullptr);
  ASSERT_NE(speech_b, nullptr);
  // The speech block's length is the 32-bit word just before it.
  const uint32_t size = read_u32le(speech_a - 4);
  ASSERT_EQ(size, read_u32le(speech_b - 4));
  EXPECT_EQ(std::memcmp(speech_a, speech_b, size), 0);
  EXPECT_EQ(first.image, second.image) << "the channels' programs come back too";
}

TEST(SongCompiler, DumpRefusesAnImageTheLoaderRefuses) {
  const uint8_t truncated[] = {96, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  std::string dump, error;
  // A refusal has to come with a message as well as the false return.
  EXPECT_FALSE(song_dump(truncated, sizeof truncated, &dump, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace pel
