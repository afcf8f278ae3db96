// MIDI input and voice allocation.
#include <cmath>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace pel {
namespace {

using test::EngineFixture;

class MidiInput : public ::testing::Test {
 protected:
  void SetUp() override { f.init({test::basic_program(8), test::basic_program(1), test::basic_program(32), test::basic_program(0)}); }
  const Voice& voice(int v) { return f.e().voices[v]; }
  int channel_of(int v) { return f.e().voice_to_channel[v]; }
  EngineFixture f;
};

TEST_F(MidiInput, RunningStatusStartsTwoNotes) {
  f.midi({0x90, 0x3c, 0x40, 0x3e, 0x40});
  EXPECT_EQ(channel_of(0), 0);
  EXPECT_EQ(channel_of(1), 0);
  EXPECT_EQ(voice(0).note, 0x3c);
  EXPECT_EQ(voice(1).note, 0x3e);
  EXPECT_EQ(voice(1).velocity, 64.0f);
  EXPECT_EQ(f.owned_by(0), 2);
}

TEST_F(MidiInput, NoteOffFormsReleaseTheLowerOfTwoEqualNotes) {
  f.midi({0x90, 60, 100, 60, 100});
  f.midi({0x80, 60, 0});
  EXPECT_EQ(voice(0).gate, 0);
  EXPECT_EQ(voice(1).gate, 1);
  f.midi({0x90, 60, 0});  // velocity 0 is a note off
  EXPECT_EQ(voice(1).gate, 0);
  f.midi({0x90, 61, 0});  // nothing matches: nothing happens
  EXPECT_EQ(f.owned_by(0), 2);
}

TEST_F(MidiInput, PolyphonyOneRetakesTheChannelsOwnVoice) {
  f.midi({0xc1, 1});
  f.midi({0x91, 60, 100});
  f.midi({0x91, 64, 100});  // gate of voice 0 still on: retaken all the same
  EXPECT_EQ(f.owned_by(1), 1);
  EXPECT_EQ(channel_of(0), 1);
  EXPECT_EQ(voice(0).note, 64);
}

TEST_F(MidiInput, FullEngineStealsTheOldestReleasedElseTheOldest) {
  f.midi({0xc0, 2});  // polyphony 32
  for (int n = 0; n < kVoices; ++n) f.midi({0x90, static_cast<uint8_t>(30 + n), 100});
  f.midi({0x91, 90, 100});  // channel 2, program 0: steals the oldest of all
  EXPECT_EQ(channel_of(0), 1);
  f.midi({0x80, 40, 0, 50, 0});  // release voices 10 and 20; voice 1 (note 31) is older but held
  f.midi({0x91, 91, 100});
  EXPECT_EQ(channel_of(10), 1);
  EXPECT_EQ(voice(10).note, 91);
  EXPECT_EQ(channel_of(1), 0);
}

TEST_F(MidiInput, PolyphonyZeroAndMissingProgramsPlayNothing) {
  f.midi({0xc0, 3, 0x90, 60, 100});
  EXPECT_EQ(f.owned_by(0), 0);
  f.midi({0xc0, 100, 0x90, 60, 100});  // program 100 is not in the bank
  EXPECT_EQ(f.owned_by(0), 0);
  for (int v = 0; v < kVoices; ++v) EXPECT_EQ(channel_of(v), -1);
}

TEST_F(MidiInput, ProgramChangeFreesVoicesAndClearsControllers) {
  f.midi({0xb0, 1, 50, 7, 0, 0x90, 60, 100});
  f.midi({0xc0, 0});  // the same program: no voice freed, controllers 1..6 cleared
  EXPECT_EQ(f.owned_by(0), 1);
  EXPECT_EQ(f.e().channel_state[0].controller[0], 0);
  EXPECT_EQ(f.e().channel_state[0].controller[6], 0);  // controller 7 keeps its value
  f.midi({0xc0, 0x81});  // bit 7 cleared: program 1, a different one
  EXPECT_EQ(f.e().channel_state[0].program, 1);
  EXPECT_EQ(f.owned_by(0), 0);
}

TEST_F(MidiInput, MessagesWithoutEffectConsumeTheirDataBytes) {
  ChannelState before[kChannels];
  std::memcpy(before, f.e().channel_state, sizeof before);
  f.midi({0xb0, 0, 99, 8, 99, 119, 99, 0xe0, 0x00, 0x40, 0xa0, 1, 2, 0xd0, 5, 0xf8});
  EXPECT_EQ(std::memcmp(before, f.e().channel_state, sizeof before), 0);
  EXPECT_EQ(f.owned_by(0), 0);
  f.midi({0x3c, 0x40});  // running status 0xf8 now: stray data bytes are skipped
  f.midi({0xb0, 2, 33});
  EXPECT_EQ(f.e().channel_state[0].controller[1], 33);
}

TEST_F(MidiInput, StreamsWithoutStatusDoNothing) {
  f.midi({});
  f.midi({0x40, 0x40, 0x40});
  EXPECT_EQ(f.e().running_status, 0);
  EXPECT_EQ(f.owned_by(0), 0);
}

TEST_F(MidiInput, AMessageCutShortByTheEndMarkerIsDropped) {
  const uint8_t stream[] = {0x90, 60, 0xfd, 100, 0x90, 61, 100, 0xfd};
  synth_process_midi(f.e(), stream);
  EXPECT_EQ(f.owned_by(0), 0);
}

TEST_F(MidiInput, AllSoundOffAndAllNotesOff) {
  f.midi({0x90, 60, 100, 61, 100, 0x91, 70, 100});
  f.midi({0xb0, 123, 0});
  EXPECT_EQ(voice(0).gate, 0);
  EXPECT_EQ(voice(1).gate, 0);
  EXPECT_EQ(f.owned_by(0), 2);  // released voices stay owned
  EXPECT_EQ(voice(2).gate, 1);
  f.midi({0xb1, 120, 0});
  EXPECT_EQ(f.owned_by(1), 0);
  EXPECT_EQ(f.owned_by(0), 2);
}

// Parameters are evaluated once per frame from what MIDI last changed: the
// controllers of the channel and its strip, and the Program of a voice's new
// owner when a freed voice is taken by another channel.
TEST(MidiParameters, FrameUpdatesFollowControllersAndTheNewOwnersProgram) {
  test::ProgramSpec a = test::basic_program(1), b = test::basic_program(1);
  a.p[kPan] = 20;
  a.routes = {{1, 0, kFilter1 + 1}, {2, 128, kChannelParamBase + kVolume}};
  a.p[kFilter1 + 1] = 100;
  a.p[kChannelParamBase + kVolume] = 0;
  b.p[kPan] = 100;
  b.p[kFilter1 + 1] = 40;
  EngineFixture f;
  f.init({a, b});
  f.midi({0xc1, 1, 0x90, 60, 100});
  f.render(128);
  const SynthEngine& e = f.e();
  EXPECT_EQ(e.voice_params[0][kFilter1 + 1], 100.0f);
  EXPECT_EQ(e.channel_params[0][kVolume], 0.0f);
  f.midi({0xb0, 1, 30, 2, 50});
  f.render(128);
  EXPECT_EQ(e.voice_params[0][kFilter1 + 1], 70.0f);
  EXPECT_EQ(e.channel_params[0][kVolume], 50.0f);
  EXPECT_EQ(e.strips[0].volume_gain, 50.0f / 128.0f * 0.6f);
  // Voice 0 ends (release 0) and channel 2 takes it with the other Program.
  f.midi({0x80, 60, 0});
  f.render(256);
  ASSERT_EQ(e.voice_to_channel[0], -1);
  f.midi({0x91, 60, 100});
  ASSERT_EQ(e.voice_to_channel[0], 1);
  f.render(128);
  EXPECT_EQ(e.voice_params[0][kPan], 100.0f);
  EXPECT_EQ(e.voice_params[0][kFilter1 + 1], 40.0f);
  EXPECT_EQ(e.voices[0].pan_right, std::sqrt(100.0f / 128.0f));
}

TEST_F(MidiInput, SystemResetReinitialisesAndSilencesTheMaster) {
  f.midi({0xb0, 7, 5, 0x90, 60, 100});
  f.midi({0xff, 61, 100});  // the data after the reset follows no status
  EXPECT_EQ(f.owned_by(0), 0);
  EXPECT_EQ(f.e().channel_state[0].controller[6], 127);
  EXPECT_EQ(f.e().highcut_coef, 0.0f);
  f.midi({0x90, 60, 100});
  for (const StereoSample& s : f.render(256)) ASSERT_EQ(s.left, 0.0f);
}

}  // namespace
}  // namespace pel
