#include "player/sequencer.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "player/player.h"
#include "player/song.h"
#include "player/test_songs.h"

namespace pel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class SequencerTest : public ::testing::Test {
 protected:
  void load(const SongBuilder& b) {
    image_ = write_song(b);
    ASSERT_TRUE(song_check(image_.data(), image_.size(), nullptr));
    player.song = SongLayout{};
    ASSERT_EQ(song_parse(image_.data(), player.song), 1);
    seq_rewind(player.seq, player.song, player.engine);
  }

  // The MidiBuffer up to and including its end marker.
  std::vector<uint8_t> buffer() const {
    std::vector<uint8_t> out;
    for (uint8_t byte : player.seq.midi.bytes) {
      out.push_back(byte);
      if (byte == kMidiEnd) break;
    }
    return out;
  }
  std::vector<uint8_t> tick() {
    running_ = seq_tick(player.seq, player.song, player.engine);
    return buffer();
  }

  std::vector<uint8_t> image_;
  // A player only as the holder of a layout, a sequencer and an engine.
  std::unique_ptr<Player> owned_player = std::make_unique<Player>();
  Player& player = *owned_player;
  int running_ = -1;  // what the last tick() returned
};

TEST_F(SequencerTest, ProgramChangesOnFourteenChannelsThenNotesUnderOneStatus) {
  SongBuilder b;
  for (int ch = 0; ch < 14; ++ch) {
    song_add_program(b, audible_program());
    song_program(b, ch, 0, static_cast<uint8_t>(ch));
    song_note_span(b, ch, 40 + ch, 10, 60, 64);
  }
  song_note(b, 5, 1, 0x53, 0x30);
  song_note(b, 5, 1, 0x62, 0x30);
  song_note(b, 5, 1, 0x5a, 0x30);
  song_note(b, 5, 2, 0x5a, 0);
  load(b);
  EXPECT_EQ(player.seq.next_event_tick, 0u);
  EXPECT_THAT(tick(), ElementsAreArray({0xc0, 0x00, 0xc1, 0x01, 0xc2, 0x02, 0xc3, 0x03, 0xc4, 0x04,
                                        0xc5, 0x05, 0xc6, 0x06, 0xc7, 0x07, 0xc8, 0x08, 0xc9, 0x09,
                                        0xca, 0x0a, 0xcb, 0x0b, 0xcc, 0x0c, 0xcd, 0x0d, 0xfd}));
  EXPECT_EQ(player.seq.next_event_tick, 1u);
  EXPECT_THAT(tick(), ElementsAre(0x95, 0x53, 0x30, 0x62, 0x30, 0x5a, 0x30, 0xfd));
  EXPECT_EQ(player.seq.current_tick, 1u);
  // A note's end is a note-on of velocity 0, never 0x80.
  EXPECT_THAT(tick(), ElementsAre(0x95, 0x5a, 0x00, 0xfd));
  EXPECT_EQ(player.seq.next_event_tick, 40u);
  // The engine saw every program change and the three notes on channel 6.
  EXPECT_EQ(player.engine.channel_state[13].program, 13);
  EXPECT_EQ(player.engine.alloc_counter, 3u);
}

TEST_F(SequencerTest, RunningStatusHoldsWithinABufferAndEveryBufferStartsWithAStatus) {
  SongBuilder b;
  song_add_program(b, audible_program());
  song_note(b, 0, 0, 60, 90);
  song_note(b, 0, 0, 64, 90);
  song_controller(b, 0, 0, 2, 11);
  song_controller(b, 0, 0, 3, 12);
  song_note(b, 0, 1, 60, 0);
  song_pitch_bend(b, 0, 1, 0x00, 0x40);
  song_note(b, 1, 1, 50, 80);
  song_note(b, 1, 2, 50, 0);
  load(b);
  // Controllers come before the notes; the two controllers share their status.
  EXPECT_THAT(tick(), ElementsAre(0xb0, 2, 11, 3, 12, 0x90, 60, 90, 64, 90, 0xfd));
  EXPECT_THAT(tick(), ElementsAre(0xe0, 0x00, 0x40, 0x90, 60, 0, 0x91, 50, 80, 0xfd));
  // The previous buffer ended with 0x91; this one still starts with it.
  EXPECT_THAT(tick(), ElementsAre(0x91, 50, 0, 0xfd));
  EXPECT_EQ(running_, 0);
}

TEST_F(SequencerTest, EmptySongSendsOnlyTheEndMarkerAndEnds) {
  load(SongBuilder{});
  EXPECT_EQ(player.seq.next_event_tick, kNoTick);
  player.seq.midi.bytes[0] = 0x42;
  EXPECT_THAT(tick(), ElementsAre(0xfd));
  EXPECT_EQ(running_, 0);
  // Once ended, seq_tick does nothing.
  player.seq.midi.bytes[0] = 0x42;
  EXPECT_EQ(seq_tick(player.seq, player.song, player.engine), 0);
  EXPECT_EQ(player.seq.midi.bytes[0], 0x42);
}

TEST_F(SequencerTest, SecondEventOfAOnePerTickStreamWaitsForTheNextBuffer) {
  SongBuilder b;
  song_add_program(b, audible_program());
  song_add_program(b, audible_program());
  song_note(b, 0, 3, 60, 90);
  song_controller(b, 0, 3, 1, 20);
  song_controller(b, 0, 3, 1, 30);
  song_program(b, 0, 3, 0);
  song_program(b, 0, 3, 1);
  song_note(b, 0, 9, 60, 0);
  load(b);
  EXPECT_THAT(tick(), ElementsAre(0xc0, 0, 0xb0, 1, 20, 0x90, 60, 90, 0xfd));
  EXPECT_EQ(player.seq.current_tick, 3u);
  EXPECT_EQ(player.seq.next_event_tick, 3u);  // zero samples to the next buffer
  EXPECT_THAT(tick(), ElementsAre(0xc0, 1, 0xb0, 1, 30, 0xfd));
  EXPECT_EQ(player.seq.current_tick, 3u);
  EXPECT_EQ(player.seq.next_event_tick, 9u);
  EXPECT_EQ(player.engine.channel_state[0].program, 1);
}

TEST_F(SequencerTest, GlobalTrackAppliesOneEventPerTickBeforeChannelEvents) {
  SongBuilder b;
  song_add_program(b, audible_program());
  song_tempo(b, 0, 400000, 3, 8, 24);
  song_tempo(b, 0, 300000, 6, 8, 12);
  song_tempo(b, 70000, 9739154);
  song_note(b, 0, 0, 60, 1);
  song_note(b, 0, 80000, 60, 0);
  load(b);
  EXPECT_EQ(player.seq.tempo_factor, kDefaultTempoFactor);
  tick();
  EXPECT_EQ(player.seq.tempo_factor, 400000u * 441);
  EXPECT_EQ(player.seq.sig_numerator, 3u);
  EXPECT_EQ(player.seq.sig_denominator, 8u);
  EXPECT_EQ(player.seq.sig_third, 24u);
  EXPECT_EQ(player.seq.next_event_tick, 0u);
  EXPECT_THAT(tick(), ElementsAre(0xfd));
  EXPECT_EQ(player.seq.tempo_factor, 300000u * 441);
  EXPECT_EQ(player.seq.next_event_tick, 70000u);
  tick();
  EXPECT_EQ(player.seq.current_tick, 70000u);
  EXPECT_EQ(player.seq.tempo_factor, 4294966914u);  // the largest exact tempo
  EXPECT_EQ(player.seq.next_event_tick, 80000u);
}

TEST_F(SequencerTest, TickTooLargeForOneBufferIsSplitWithoutLosingAMessage) {
  // 2047 notes under one status fill the buffer to the byte (3 + 2 x 2046 + the
  // end marker); the 2048th goes into a fresh buffer with its status again.
  SongBuilder b;
  song_add_program(b, audible_program());
  const int kNotes = 2048;
  for (int i = 0; i < kNotes; ++i) song_note(b, 0, 0, static_cast<uint8_t>(20 + i % 100), 100);
  song_note(b, 1, 0, 70, 100);
  song_note(b, 0, 5, 20, 0);
  load(b);
  seq_tick(player.seq, player.song, player.engine);
  EXPECT_THAT(buffer(), ElementsAre(0x90, 20 + (kNotes - 1) % 100, 100, 0x91, 70, 100, 0xfd));
  EXPECT_EQ(player.seq.cursors[0][kNoteStream].events_done, static_cast<uint32_t>(kNotes));
  EXPECT_EQ(player.seq.current_tick, 0u);
  EXPECT_EQ(player.seq.next_event_tick, 5u);
  // Every note-on reached the engine, the first 2047 in the full buffer.
  EXPECT_EQ(player.engine.alloc_counter, static_cast<uint32_t>(kNotes + 1));
}

TEST_F(SequencerTest, RewindRestartsStreamsAndRunningValues) {
  SongBuilder b;
  song_add_program(b, audible_program());
  song_note(b, 0, 2, 60, 90);
  song_note(b, 0, 4, 60, 0);
  load(b);
  EXPECT_THAT(tick(), ElementsAre(0x90, 60, 90, 0xfd));
  EXPECT_THAT(tick(), ElementsAre(0x90, 60, 0, 0xfd));
  seq_rewind(player.seq, player.song, player.engine);
  EXPECT_EQ(player.seq.current_tick, 0u);
  EXPECT_EQ(player.seq.next_event_tick, 2u);
  EXPECT_EQ(player.engine.alloc_counter, 0u);  // a fresh engine
  EXPECT_THAT(tick(), ElementsAre(0x90, 60, 90, 0xfd));
}

}  // namespace
}  // namespace pel
