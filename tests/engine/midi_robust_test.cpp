// MIDI input on streams no sequencer would write: cut anywhere by the end
// marker, data after system bytes, data bytes outside 0..127, and the
// allocation counter wrapping past 2^32.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine_fixture.h"

namespace pel {
namespace {

using test::EngineFixture;
using Bytes = std::vector<uint8_t>;


class MidiRobust : public ::testing::Test {
 protected:
  void SetUp() override {
    f.init({test::basic_program(8), test::basic_program(1), test::basic_program(32),
            test::basic_program(0)});
  }
  // Parses bytes as one buffer that ends exactly at its marker, so that a read
  // past it is caught by the sanitizer build.
  void parse(const Bytes& bytes) {
    std::vector<uint8_t> buffer(bytes);
    buffer.push_back(kMidiEnd);
    synth_process_midi(f.e(), buffer.data());
  }
  EngineFixture f;
};

// What MIDI input keeps; the rest of the engine follows from it at the next frame.
struct MidiState {
  int32_t running_status;
  uint32_t alloc_counter;
  int32_t owner[kVoices];
  int32_t note[kVoices];
  int32_t gate[kVoices];
  ChannelState channels[kChannels];
};

MidiState state_of(const SynthEngine& e) {
  MidiState s{};
  s.running_status = e.running_status;
  s.alloc_counter = e.alloc_counter;
  for (int v = 0; v < kVoices; ++v) {
    s.owner[v] = e.voice_to_channel[v];
    s.note[v] = e.voices[v].note;
    s.gate[v] = e.voices[v].gate;
  }
  std::memcpy(s.channels, e.channel_state, sizeof s.channels);
  return s;
}

void expect_same(const MidiState& a, const MidiState& b) {
  EXPECT_EQ(a.running_status, b.running_status);
  EXPECT_EQ(a.alloc_counter, b.alloc_counter);
  for (int v = 0; v < kVoices; ++v) {
    EXPECT_EQ(a.owner[v], b.owner[v]) << "voice " << v;
    EXPECT_EQ(a.note[v], b.note[v]) << "voice " << v;
    EXPECT_EQ(a.gate[v], b.gate[v]) << "voice " << v;
  }
  EXPECT_EQ(std::memcmp(a.channels, b.channels, sizeof a.channels), 0);
}

TEST_F(MidiRobust, MarkerAtAnyByteAppliesTheWholeMessagesBeforeItAndDropsTheCutOne) {
  // Every message kind, with and without running status, on three channels.
  const std::vector<Bytes> messages = {
      {0xc1, 0x01},       {0x91, 60, 100},  {62, 90},          {0xb0, 7, 90},
      {1, 33},            {0x90, 48, 100},  {50, 100},         {0xa0, 48, 5},
      {0xd0, 7},          {0xe0, 0, 64},    {0x80, 48, 0},     {0xb1, 123, 0},
      {0xf8},             {0x92, 70, 1},    {0xc0, 0x82},      {0xb2, 120, 0},
      {0x9f, 30, 64},     {0xb0, 121, 0},   {0x90, 51, 127},   {0xff},
      {0x90, 52, 100},
  };
  Bytes all;
  std::vector<size_t> ends;  // where each message ends in all
  for (const Bytes& m : messages) {
    all.insert(all.end(), m.begin(), m.end());
    ends.push_back(all.size());
  }
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "marker at byte " << cut);
    // The whole messages before the cut, parsed on a fresh engine...
    SetUp();
    Bytes whole;
    for (size_t m = 0; m < messages.size() && ends[m] <= cut; ++m) {
      whole.insert(whole.end(), messages[m].begin(), messages[m].end());
    }
    parse(whole);
    MidiState expected = state_of(f.e());
    // ...and a status byte that is cut off from its data still becomes the
    // running status.
    if (cut > whole.size() && (all[whole.size()] & 0x80) != 0) {
      expected.running_status = all[whole.size()];
    }
    SetUp();
    parse(Bytes(all.begin(), all.begin() + static_cast<long>(cut)));
    expect_same(state_of(f.e()), expected);
  }
}

TEST_F(MidiRobust, DataAfterASystemByteBelongsToNoMessage) {
  // Without the skip the second pair would set controller 7 of channel 1 again
  // and the third would start a note.
  parse({0xb0, 7, 16, 0xf8, 7, 127, 0xfe, 62, 100, 0xf2, 1, 2});
  EXPECT_EQ(f.e().channel_state[0].controller[6], 16);
  EXPECT_EQ(f.owned_by(0), 0);
  EXPECT_EQ(f.e().running_status, 0xf2);
  // The running status is the system byte now: data in the next buffer is
  // skipped too, until a channel status comes.
  parse({60, 100, 0x90, 60, 100});
  EXPECT_EQ(f.owned_by(0), 1);
}

TEST_F(MidiRobust, DataBytesAbove127ReachTheVoiceAsTheyComeAndItStaysFinite) {
  // A data byte is only read as data where a message expects one; then even
  // bit 7 set does not make it a status.
  const Bytes extremes = {0x7f, 0x80, 0xc8, 0xfe, 0xff};
  for (uint8_t note : extremes) {
    for (uint8_t velocity : extremes) {
      SCOPED_TRACE(testing::Message() << "note " << int{note} << " velocity " << int{velocity});
      SetUp();
      parse({0x92, note, velocity});
      ASSERT_EQ(f.owned_by(2), 1);
      EXPECT_EQ(f.e().voices[0].note, note);
      for (const StereoSample& s : f.render(1024)) {
        ASSERT_TRUE(std::isfinite(s.left) && std::isfinite(s.right));
      }
      parse({0x82, note, 0});
      EXPECT_EQ(f.e().voices[0].gate, 0);
    }
  }
}

TEST_F(MidiRobust, AllocationCounterWrapKeepsTheVoiceTablesConsistent) {
  // 2^32 allocations are years of notes; what happens after the wrap is open,
  // but the tables must stay whole: every owner a channel or free, and no
  // channel holding more voices than its Program allows.
  parse({0xc1, 1, 0xc2, 2, 0xc3, 3});
  f.e().alloc_counter = 0xffffffffu - 40;
  const uint32_t polyphony[4] = {8, 1, 32, 0};
  for (int step = 0; step < 400; ++step) {
    const uint8_t ch = static_cast<uint8_t>(step % 5);
    const uint8_t note = static_cast<uint8_t>(36 + step * 7 % 48);
    parse({static_cast<uint8_t>(0x90 + ch), note, 100});
    if (step % 3 == 0) parse({static_cast<uint8_t>(0x80 + ch), note, 0});
    if (step % 50 == 49) f.render(128 * 40);  // let released voices end
    if (step == 200) parse({0xc4, 2});        // channel 5 takes the 32-voice program
    for (int v = 0; v < kVoices; ++v) {
      ASSERT_GE(f.e().voice_to_channel[v], -1);
      ASSERT_LT(f.e().voice_to_channel[v], kChannels);
    }
    for (int c = 0; c < 5; ++c) {
      const uint8_t program = f.e().channel_state[c].program;
      ASSERT_LE(static_cast<uint32_t>(f.owned_by(c)), program < 4 ? polyphony[program] : 0u)
          << "channel " << c << " at step " << step;
    }
  }
  EXPECT_LT(f.e().alloc_counter, 1000u);  // it did wrap
}

}  // namespace
}  // namespace pel
