// Standard MIDI File reader: running status, note ends, merged tracks, and
// malformed or truncated files refused with their place.
#include <gtest/gtest.h>

#include "songc/smf.h"
#include "tools/songc_midi.h"

namespace pel {
namespace {

using test::Bytes;
using test::TrackBytes;

// These tests build MIDI files in memory with TrackBytes and test::smf, pass them to smf_parse and
// check the result. The first reads a valid file of three tracks and compares the merged event
// list with one written out by hand. The second goes through damaged or unsupported files and
// expects a refusal whose message names the cause.
TEST(SmfReader, ReadsRunningStatusAndMergesTracksInTimeOrder) {
  TrackBytes conductor;
  // The tempo bytes 07 a1 20 are 500000 microseconds per quarter note. The track's end event is at
  // tick 300, later than the last event of the other tracks at 202, so it alone sets end_tick.
  conductor.at(0, {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20}).at(0, {0xff, 0x03, 0x01, 'x'}).end(300);
  TrackBytes notes;
  notes.at(0, {0x90, 60, 100})
      .at(96, {62, 90})         // running status: another note on
      .at(0, {60, 0})           // velocity 0 ends a note
      .at(96, {0x80, 62, 64})   // a note off with a release velocity
      .at(0, {0xc1, 5})
      .at(10, {0xf0, 0x02, 0x7e, 0xf7})
      .at(0, {0xb1, 7, 99})
      .end();
  TrackBytes other;
  other.at(96, {0x92, 40, 80}).end();

  Smf smf;
  std::string error;
  const Bytes file = test::smf({conductor, notes, other}, 96);
  ASSERT_TRUE(smf_parse(file.data(), file.size(), &smf, &error)) << error;
  EXPECT_EQ(smf.format, 1);
  EXPECT_EQ(smf.division, 96u);
  EXPECT_EQ(smf.track_count, 3);
  EXPECT_EQ(smf.end_tick, 300u);

  struct Expected {
    uint64_t tick;
    uint16_t track;
    uint8_t status, a, b;
  };
  // Events sort by tick. At tick 96 both note events of track 2 keep their file order and come
  // before the one from track 3. Tracks count from 1, and the end-of-track events are not in the
  // list.
  const Expected expected[] = {
      {0, 1, kSmfMeta, kMetaTempo, 0}, {0, 1, kSmfMeta, 0x03, 0}, {0, 2, 0x90, 60, 100},
      {96, 2, 0x90, 62, 90},          {96, 2, 0x90, 60, 0},      {96, 3, 0x92, 40, 80},
      {192, 2, 0x80, 62, 64},         {192, 2, 0xc1, 5, 0},      {202, 2, kSmfSysex, 0, 0},
      {202, 2, 0xb1, 7, 99},
  };
  ASSERT_EQ(smf.events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const SmfEvent& e = smf.events[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.tick, expected[i].tick);
    EXPECT_EQ(e.track, expected[i].track);
    EXPECT_EQ(e.status, expected[i].status);
    // A meta event has its type in data[0] and its payload in meta, so data[1] is compared for
    // channel messages alone. A program change has one data byte, and its data[1] must be 0.
    if (e.status != kSmfSysex) {
      EXPECT_EQ(e.data[0], expected[i].a);
      if (e.status != kSmfMeta) {
        EXPECT_EQ(e.data[1], expected[i].b);
      }
    }
  }
  EXPECT_EQ(smf.events[0].meta[0], 0x07);
  EXPECT_EQ(smf.events[0].meta[2], 0x20);
}

TEST(SmfReader, RefusesMalformedAndTruncatedFilesSayingWhere) {
  // The body is set as raw bytes, without at() or end(), so a case can leave out the end event or
  // write a broken delta.
  auto one_track = [](std::initializer_list<uint8_t> body, uint16_t division = 96, uint16_t format = 0) {
    TrackBytes t;
    t.body = body;
    return test::smf({t}, division, format);
  };
  Bytes cut = test::smf({TrackBytes().at(0, {0x90, 60, 100}).end()});
  // The track body is 8 bytes long and its chunk header still says so, but only 3 remain after the
  // cut.
  cut.resize(cut.size() - 5);
  Bytes short_count = test::smf({TrackBytes().end()});
  // Byte 11 is the low byte of the track count, after the 4-byte tag, the 4-byte length and the
  // 2-byte format.
  short_count[11] = 2;  // announces two tracks
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  // Byte positions count from 0 at the start of the file: the header takes 14 bytes, the track
  // header 8 and the delta 1, so the stray data byte is at 23. Division 0xe728 has its top bit
  // set, which marks SMPTE time. The long delta has four bytes that each announce another.
  const Case cases[] = {
      {"not midi", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "not a Standard MIDI File"},
      {"chunk past the end", cut, "runs past the end of the file (truncated)"},
      {"track count", short_count, "announces 2 tracks but the file holds 1"},
      {"format 2", one_track({0, 0xff, 0x2f, 0}, 96, 2), "format 2"},
      {"smpte", one_track({0, 0xff, 0x2f, 0}, 0xe728), "SMPTE"},
      {"division 0", one_track({0, 0xff, 0x2f, 0}, 0), "time division is 0"},
      {"no status", one_track({0, 60, 100, 0, 0xff, 0x2f, 0}), "track 1, byte 23: a data byte with no status"},
      {"no end of track", one_track({0, 0x90, 60, 100}), "without an end-of-track event"},
      {"cut message", one_track({0, 0x90, 60}), "ends inside a channel message"},
      {"status inside message", one_track({0, 0x90, 60, 0x80, 0, 0xff, 0x2f, 0}), "cut short by a status byte"},
      {"long delta", one_track({0x81, 0x82, 0x83, 0x84, 0x05, 0x90, 60, 1}), "longer than four bytes"},
      {"tempo length", one_track({0, 0xff, 0x51, 0x02, 1, 2, 0, 0xff, 0x2f, 0}), "tempo event has 2 data bytes"},
      {"meta past track", one_track({0, 0xff, 0x01, 0x09, 'a'}), "meta event runs past the end of its track"},
      {"system status", one_track({0, 0xf2, 0, 0, 0, 0xff, 0x2f, 0}), "status 0xf2 cannot appear"},
  };
  for (const Case& c : cases) {
    Smf smf;
    std::string error;
    EXPECT_FALSE(smf_parse(c.file.data(), c.file.size(), &smf, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace pel
