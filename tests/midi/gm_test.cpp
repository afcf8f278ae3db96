// The General MIDI front end: a keyboard's byte stream, what each message
// becomes in the engine's message set, and one instant put in a song tick's order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "midi/gm.h"

namespace pel {
namespace {

using Message = std::vector<uint8_t>;  // status, a, b (b is 0 for a program change)

struct Recorder {
  std::vector<Message> got;
  static void sink(void* context, uint8_t status, uint8_t a, uint8_t b) {
    static_cast<Recorder*>(context)->got.push_back({status, a, b});
  }
};

// A kit on channel 10 that plays keys 35..81 (all on program 130) and nothing else.
std::vector<uint8_t> test_kit() {
  std::vector<uint8_t> kit(kKitBlockBytes, 0);
  for (int key = 35; key <= 81; ++key) {
    kit[kKitKeysAt + kKitKeyBytes * key] = 130;
    kit[kKitKeysAt + kKitKeyBytes * key + 1] = 40;
    kit[kKitKeysAt + kKitKeyBytes * key + 2] = 100;
  }
  return kit;
}

struct Front {
  std::vector<uint8_t> kit = test_kit();
  Recorder r;
  GmFrontEnd f{};
  explicit Front(bool speech = false) {
    GmSettings s;
    s.kit = kit.data();
    s.kit_channels = 1u << kGmDrumChannel;
    s.speech = speech;
    gm_init(f, s, Recorder::sink, &r);
    r.got.clear();
  }
  std::vector<Message> send(const std::vector<uint8_t>& bytes) {
    r.got.clear();
    gm_bytes(f, bytes.data(), bytes.size());
    return r.got;
  }
};

TEST(GmFrontEnd, StartsEveryChannelAsASongStarts) {
  Recorder r;
  GmFrontEnd f{};
  const std::vector<uint8_t> kit = test_kit();
  GmSettings s;
  s.kit = kit.data();
  s.kit_channels = 1u << kGmDrumChannel;
  s.start_program[2] = 33;
  gm_init(f, s, Recorder::sink, &r);
  const std::vector<Message> melodic = {{0xc2, 33, 0}, {0xb2, 2, 64}, {0xb2, 3, 64}, {0xb2, 4, 40}, {0xb2, 7, 100}};
  const std::vector<Message> drums = {{0xb9, 2, 64}, {0xb9, 3, 64}, {0xb9, 4, 40}, {0xb9, 7, 100}};
  ASSERT_EQ(r.got.size(), 16 * 5 - 1u);
  EXPECT_EQ(std::vector<Message>(r.got.begin() + 10, r.got.begin() + 15), melodic);
  EXPECT_EQ(std::vector<Message>(r.got.begin() + 45, r.got.begin() + 49), drums) << "a kit channel has no program";
}

TEST(GmFrontEnd, ReadsAKeyboardsByteStream) {
  Front t;
  // Running status, a clock byte inside a message, a system exclusive message
  // whose data goes nowhere and ends running status, a message split over two calls.
  EXPECT_EQ(t.send({0x90, 60, 100, 62, 0xf8, 90, 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7, 64, 100}),
            (std::vector<Message>{{0x90, 60, 100}, {0x90, 62, 90}}));
  EXPECT_EQ(t.send({0x91, 50}), std::vector<Message>{});
  EXPECT_EQ(t.send({70}), (std::vector<Message>{{0x91, 50, 70}}));
  // A program change and channel pressure take one data byte each: running
  // status makes two program changes of three bytes.
  std::vector<Message> programs;
  for (const Message& m : t.send({0xd1, 30, 0xc1, 5, 6})) {
    if (m[0] == 0xc1) programs.push_back(m);
  }
  EXPECT_EQ(programs, (std::vector<Message>{{0xc1, 5, 0}, {0xc1, 6, 0}}));
}

TEST(GmFrontEnd, MapsEachMessageToTheEnginesControllers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<Message> engine;
  };
  const Case cases[] = {
      {"modulation", {0xb0, 1, 90}, {{0xb0, 1, 90}}},
      {"volume x expression", {0xb0, 7, 127, 0xb0, 11, 64}, {{0xb0, 7, 127}, {0xb0, 7, 64}}},
      {"an unchanged level sends nothing", {0xb0, 7, 100}, {}},
      {"pan", {0xb0, 10, 0}, {{0xb0, 3, 0}}},
      {"reverb and chorus sends", {0xb0, 91, 70, 0xb0, 93, 20}, {{0xb0, 4, 70}, {0xb0, 5, 20}}},
      {"bend at the default range", {0xe0, 0x7f, 0x7f, 0xe0, 0, 0}, {{0xb0, 2, 127}, {0xb0, 2, 0}}},
      {"bend range 1 semitone", {0xb0, 101, 0, 0xb0, 100, 0, 0xb0, 6, 1, 0xe0, 0x7f, 0x7f},
       {{0xb0, 2, 96}}},
      {"bend range 12 held at 2", {0xb0, 101, 0, 0xb0, 100, 0, 0xb0, 6, 12, 0xe0, 0, 0}, {{0xb0, 2, 0}}},
      {"data entry for another parameter", {0xb0, 101, 0, 0xb0, 100, 1, 0xb0, 6, 12, 0xe0, 0x7f, 0x7f},
       {{0xb0, 2, 127}}},
      {"bank select", {0xb0, 0, 1, 0xb0, 32, 1}, {}},
      {"a program change sends back what it clears",
       {0xb0, 1, 30, 0xc0, 8}, {{0xb0, 1, 30}, {0xc0, 8, 0}, {0xb0, 1, 30}, {0xb0, 2, 64}, {0xb0, 3, 64}, {0xb0, 4, 40}}},
      {"the same program again", {0xc0, 0}, {}},
      {"a kit channel keeps its kit", {0xc9, 8}, {}},
      {"a kit key without a drum", {0x99, 30, 100, 0x89, 30, 0}, {}},
      {"a kit key", {0x99, 36, 100, 0x89, 36, 0}, {{0x99, 36, 100}, {0x99, 36, 0}}},
      {"reset all controllers", {0xb0, 11, 10, 0xb0, 1, 5, 0xe0, 0, 0, 0xb0, 121, 0},
       {{0xb0, 7, 8}, {0xb0, 1, 5}, {0xb0, 2, 0}, {0xb0, 7, 100}, {0xb0, 1, 0}, {0xb0, 2, 64}}},
  };
  for (const Case& k : cases) {
    Front t;
    EXPECT_EQ(t.send(k.bytes), k.engine) << k.what;
  }
}

TEST(GmFrontEnd, SaysWhatItDrops) {
  Front t(true);
  struct Case {
    uint8_t status, d0, d1;
    GmDrop drop;
  };
  const Case cases[] = {
      {0xa0, 60, 10, kGmPolyPressure}, {0xd0, 10, 0, kGmChannelPressure}, {0xb0, 74, 10, kGmController},
      {0xb0, 4, 10, kGmController},    {0xbf, 4, 2, kGmKept},            {0xbf, 91, 2, kGmSpeechSend},
      {0x99, 30, 100, kGmDrumKey},     {0x99, 36, 100, kGmKept},         {0xb0, 6, 2, kGmDataEntry},
  };
  for (const Case& k : cases) EXPECT_EQ(gm_message(t.f, k.status, k.d0, k.d1), k.drop) << int{k.status} << " " << int{k.d0};
  // Registered parameter 0 selected: the bend range, held at 2 semitones above it.
  gm_message(t.f, 0xb0, 101, 0);
  gm_message(t.f, 0xb0, 100, 0);
  EXPECT_EQ(gm_message(t.f, 0xb0, 6, 2), kGmKept);
  EXPECT_EQ(gm_message(t.f, 0xb0, 6, 3), kGmWideBend);
}

TEST(GmFrontEnd, ThePedalHoldsNoteOffsUntilItLifts) {
  Front t;
  EXPECT_EQ(t.send({0xb0, 64, 127, 0x90, 60, 100, 0x80, 60, 0, 0x90, 62, 100, 0x80, 62, 0}),
            (std::vector<Message>{{0x90, 60, 100}, {0x90, 62, 100}}));
  // A held key struck again ends its held note first.
  EXPECT_EQ(t.send({0x90, 60, 90}), (std::vector<Message>{{0x90, 60, 0}, {0x90, 60, 90}}));
  // All notes off leaves the notes to the pedal; lifting it ends them.
  EXPECT_EQ(t.send({0xb0, 123, 0}), std::vector<Message>{});
  EXPECT_EQ(t.send({0xb0, 64, 0}), (std::vector<Message>{{0x90, 60, 0}, {0x90, 62, 0}}));
  // All sound off ends every note, held or down.
  EXPECT_EQ(t.send({0xb0, 64, 127, 0x90, 64, 100, 0x80, 64, 0, 0x90, 65, 100, 0xb0, 120, 0}),
            (std::vector<Message>{{0x90, 64, 100}, {0x90, 65, 100}, {0x90, 65, 0}, {0x90, 64, 0}}));
  EXPECT_EQ(t.send({0xb0, 64, 0}), std::vector<Message>{}) << "nothing left to release";
}

TEST(GmFrontEnd, ASongsOwnProgramsTakeTheEnginesMessagesAsTheyCome) {
  Recorder r;
  GmFrontEnd f{};
  GmSettings s;
  s.raw = true;
  gm_init(f, s, Recorder::sink, &r);
  EXPECT_TRUE(r.got.empty()) << "nothing at the start";
  const uint8_t bytes[] = {0xc0, 0, 0xb0, 7, 100, 7, 100, 0xe0, 1, 2, 0x99, 30, 100, 0xb9, 64, 127, 0x89, 30, 0};
  gm_bytes(f, bytes, sizeof bytes);
  EXPECT_EQ(r.got, (std::vector<Message>{{0xc0, 0, 0}, {0xb0, 7, 100}, {0xb0, 7, 100}, {0xe0, 1, 2}, {0x99, 30, 100}}))
      << "no dedupe, no kit, and the pedal still holds the note off";
  EXPECT_EQ(gm_message(f, 0xb0, 10, 0), kGmController);
}

TEST(GmGroup, SendsAnInstantInASongTicksOrder) {
  auto engine = std::make_unique<SynthEngine>();
  GmGroup g{};
  gm_group_init(g, engine.get());
  const Message arrived[] = {
      {0x91, 60, 100}, {0xb1, 7, 50}, {0x90, 40, 90}, {0xc1, 4, 0}, {0xb1, 7, 60}, {0x91, 62, 100}, {0xb0, 3, 10},
  };
  for (const Message& m : arrived) gm_group_sink(&g, m[0], m[1], m[2]);
  // Channel by channel: the program, each controller's last value, the notes as they came.
  const std::vector<uint8_t> expected = {0xb0, 3, 10, 0x90, 40, 90, 0xc1, 4, 0xb1, 7, 60,
                                         0x91, 60, 100, 0x91, 62, 100, kMidiEnd};
  gm_group_flush(g);
  EXPECT_EQ(std::vector<uint8_t>(g.bytes, g.bytes + expected.size()), expected);
  EXPECT_EQ(g.pending, 0u);
  EXPECT_EQ(g.notes, 0u);
}

}  // namespace
}  // namespace pel
