// Sound parameters through the library: the table as a host reads it, editing
// the program a channel plays, and the edited sounds exported as a patch text
// that compiles back into the same sounds.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "pelodrine/pelodrine.hpp"
#include "tools/songc_midi.h"

namespace pel::api_test {
namespace {

namespace fs = std::filesystem;

void send(pel_synth* s, std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> b(bytes);
  ASSERT_EQ(pel_synth_midi(s, 0, b.data(), b.size()), PEL_OK) << pel_last_error();
}

uint8_t get(const pel_synth* s, int channel, int index) {
  uint8_t v = 255;
  EXPECT_EQ(pel_synth_get_program_param(s, channel, index, &v), PEL_OK) << pel_last_error();
  return v;
}

std::string patch_text(const pel_synth* s) {
  return text_of([&](char* buffer, size_t size, size_t* needed) {
    return pel_synth_patch_text(s, buffer, size, needed);
  });
}

// Two programs of plain oscillators, no effects, both channels on the first.
constexpr const char* kPlainPatch = R"([program plain]
osc1_wave = pulse
osc1_volume = 90
[program other]
osc1_wave = sine
[channels]
1 = plain
2 = plain
)";

// Each parameter as the library describes it, and as the patch text reader
// takes it: the same names, the same ranges, the same defaults.
TEST(ParamTable, TheLibraryDescribesWhatPatchTextsAccept) {
  struct Known {
    bool global;
    const char* name;
    int index;
    int minimum, maximum, default_value;
    const char* unit;
    int value_names;
  };
  const Known known[] = {
      {false, "pan", 0, 0, 127, 64, "", 0},
      {false, "transpose", 1, 0, 127, 76, "semitone", 0},
      {false, "filter1_type", 20, 0, 127, 0, "", 6},
      {false, "volume", 59, 0, 127, 100, "", 0},
      {false, "comp_lookahead", 78, 0, 127, 0, "ms", 0},
      {false, "polyphony", 84, 1, 127, 32, "voices", 0},
      {true, "reverb_time", 0, 0, 127, 51, "", 0},
      {true, "master_comp_gain", 21, 0, 127, 64, "", 0},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.name);
    pel_param_info info{};
    ASSERT_EQ((k.global ? pel_global_param_info : pel_program_param_info)(k.index, &info), PEL_OK);
    EXPECT_STREQ(info.name, k.name);
    EXPECT_EQ(info.index, k.index);
    EXPECT_EQ(info.minimum, k.minimum);
    EXPECT_EQ(info.maximum, k.maximum);
    EXPECT_EQ(info.default_value, k.default_value);
    EXPECT_STREQ(info.unit, k.unit);
    EXPECT_EQ(info.value_names, k.value_names);
    EXPECT_GT(std::strlen(info.meaning), 10u);
    EXPECT_EQ((k.global ? pel_global_param_find : pel_program_param_find)(k.name), k.index);
  }
  EXPECT_STREQ(pel_param_value_name(0, 20, 1), "lowpass");
  EXPECT_STREQ(pel_param_value_name(1, 13, 2), "rms");
  EXPECT_EQ(pel_param_value_name(0, 20, 6), nullptr);
  EXPECT_EQ(pel_param_value_name(0, 0, 64), nullptr);

  // Every parameter: its limits are what a patch text may set and its default
  // what a patch text that leaves it out gives.
  const ProgramDef defaults = patch_default_program();
  const Patch global_defaults = patch_defaults();
  for (int global = 0; global < 2; ++global) {
    const int count = global != 0 ? PEL_GLOBAL_PARAMS : PEL_PROGRAM_PARAMS;
    for (int i = 0; i < count; ++i) {
      pel_param_info info{};
      ASSERT_EQ((global != 0 ? pel_global_param_info : pel_program_param_info)(i, &info), PEL_OK);
      SCOPED_TRACE(info.name);
      EXPECT_EQ((global != 0 ? pel_global_param_find : pel_program_param_find)(info.name), i);
      EXPECT_EQ(info.group == PEL_PARAM_GLOBAL, global != 0);
      EXPECT_EQ(info.default_value, global != 0 ? global_defaults.globals[i] : defaults.params[i]);
      const std::string head = global != 0 ? "[globals]\n" : "[program a]\n";
      auto accepts = [&](int v) {
        Patch patch;
        std::string error;
        return patch_parse(head + info.name + " = " + std::to_string(v) + "\n", "t.txt", &patch, &error);
      };
      EXPECT_TRUE(accepts(info.minimum));
      EXPECT_TRUE(accepts(info.maximum));
      if (info.minimum > 0) {
        EXPECT_FALSE(accepts(info.minimum - 1));
      }
      EXPECT_FALSE(accepts(info.maximum + 1));
      for (int v = 0; v < info.value_names; ++v) {
        const char* name = pel_param_value_name(global, i, v);
        ASSERT_NE(name, nullptr);
        Patch patch;
        std::string error;
        ASSERT_TRUE(patch_parse(head + info.name + " = " + name + "\n", "t.txt", &patch, &error)) << error;
        EXPECT_EQ(global != 0 ? patch.globals[i] : patch.programs[0].def.params[i], v);
      }
    }
  }

  pel_param_info info{};
  EXPECT_EQ(pel_program_param_info(85, &info), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_global_param_info(-1, &info), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_global_param_info(0, nullptr), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_program_param_find("reverb_time"), -1);
  EXPECT_EQ(pel_global_param_find(nullptr), -1);

  const pelodrine::ParamInfo cutoff = pelodrine::program_param_info(pelodrine::program_param_find("filter2_type"));
  EXPECT_EQ(cutoff.index, 23);
  EXPECT_EQ(cutoff.value_name(3), "highpass");
  EXPECT_THROW(pelodrine::global_param_info(22), pelodrine::Error);
}

// An edit reaches a sounding note at the next engine frame, and only there.
TEST(ProgramEdit, IsHeardFromTheNextEngineFrame) {
  const BankPtr bank = patch_bank(kPlainPatch);
  SynthPtr plain = make_synth(bank.get());
  SynthPtr edited = make_synth(bank.get());
  for (pel_synth* s : {plain.get(), edited.get()}) send(s, {0x90, 60, 100});
  const std::vector<float> a1 = render(plain.get(), 1000), b1 = render(edited.get(), 1000);
  ASSERT_TRUE(same_bits(a1.data(), b1.data(), a1.size()));
  ASSERT_EQ(pel_synth_set_program_param(edited.get(), 0, pel_program_param_find("env1_gain"), 0), PEL_OK);
  const std::vector<float> a2 = render(plain.get(), 2000), b2 = render(edited.get(), 2000);
  // The frame under way (to sample 1024) keeps its set-up; the next ramps to silence.
  EXPECT_TRUE(same_bits(a2.data(), b2.data(), 2 * 24));
  EXPECT_FALSE(same_bits(a2.data() + 2 * 24, b2.data() + 2 * 24, 2 * 128));
  EXPECT_GT(energy(a2.data() + 2 * 500, 2 * 1500), 1.0);
  EXPECT_LT(energy(b2.data() + 2 * 500, 2 * 1500), 1e-3);
  EXPECT_EQ(get(edited.get(), 0, pel_program_param_find("env1_gain")), 0);
}

// Setting every parameter of every channel to the value it holds, mid-song,
// changes no sample: the edit starts the set-up over, and set-up from the same
// values sets up the same sound.
TEST(ProgramEdit, RewritingTheSameValuesChangesNoSample) {
  const BankPtr bank = patch_bank();
  SynthPtr plain = make_synth(bank.get());
  SynthPtr edited = make_synth(bank.get());
  const std::vector<float> reference = play_events(plain.get(), song_events(), 60000, 512);
  std::vector<float> out(reference.size());
  const std::vector<TimedMidi> events = song_events();
  size_t next = 0;
  for (uint64_t at = 0; at < 60000; at += 512) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(512, 60000 - at));
    while (next < events.size() && tick_sample(events[next].tick) < at + n) {
      ASSERT_EQ(pel_synth_midi(edited.get(), static_cast<uint32_t>(tick_sample(events[next].tick) - at),
                               events[next].bytes.data(), events[next].bytes.size()),
                PEL_OK);
      ++next;
    }
    if (at % 4096 == 0) {
      for (int ch : {0, 1, 15}) {
        for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
          ASSERT_EQ(pel_synth_set_program_param(edited.get(), ch, i, get(edited.get(), ch, i)), PEL_OK);
        }
      }
    }
    ASSERT_EQ(pel_synth_render_float(edited.get(), out.data() + 2 * at, n), PEL_OK);
  }
  EXPECT_GT(energy(reference.data(), reference.size()), 1.0);
  EXPECT_TRUE(same_bits(reference.data(), out.data(), out.size()));
}

// The copy is the channel's: another channel on the same program keeps the
// bank's sound, a program change plays the bank's and a change back the edit,
// a MIDI reset keeps it and a new bank drops it.
TEST(ProgramEdit, BelongsToItsChannelAndProgram) {
  const BankPtr bank = patch_bank(kPlainPatch);
  const int wave = pel_program_param_find("osc1_wave"), volume = pel_program_param_find("osc1_volume");
  SynthPtr s = make_synth(bank.get());
  SynthPtr plain = make_synth(bank.get());
  ASSERT_EQ(pel_synth_set_program_param(s.get(), 0, volume, 20), PEL_OK);
  EXPECT_EQ(get(s.get(), 0, volume), 20);
  EXPECT_EQ(get(s.get(), 1, volume), 90);
  for (pel_synth* x : {s.get(), plain.get()}) send(x, {0x91, 64, 100});
  const std::vector<float> a = render(plain.get(), 3000), b = render(s.get(), 3000);
  EXPECT_GT(energy(a.data(), a.size()), 1.0);
  EXPECT_TRUE(same_bits(a.data(), b.data(), a.size())) << "channel 2 plays the bank's program";

  send(s.get(), {0xc0, 1});
  render(s.get(), 1);
  EXPECT_EQ(get(s.get(), 0, wave), 3) << "program 1 as the bank has it";
  EXPECT_EQ(get(s.get(), 0, volume), 64);
  send(s.get(), {0xc0, 0});
  render(s.get(), 1);
  EXPECT_EQ(get(s.get(), 0, volume), 20);
  send(s.get(), {0xff});
  render(s.get(), 1);
  EXPECT_EQ(get(s.get(), 0, volume), 20) << "a reset keeps the instrument's sounds";

  // Editing a channel that moved on starts from the program it plays now.
  send(s.get(), {0xc0, 1});
  render(s.get(), 1);
  ASSERT_EQ(pel_synth_set_program_param(s.get(), 0, volume, 30), PEL_OK);
  EXPECT_EQ(get(s.get(), 0, wave), 3);
  send(s.get(), {0xc0, 0});
  render(s.get(), 1);
  EXPECT_EQ(get(s.get(), 0, volume), 90) << "only one copy per channel";

  ASSERT_EQ(pel_synth_use_bank(s.get(), bank.get()), PEL_OK);
  EXPECT_EQ(get(s.get(), 0, volume), 90);
  send(s.get(), {0xc0, 1});
  render(s.get(), 1);
  EXPECT_EQ(get(s.get(), 0, volume), 64);
}

TEST(ProgramEdit, RefusesWhatIsOutOfRange) {
  const BankPtr bank = patch_bank(kPlainPatch);
  SynthPtr s = make_synth(bank.get());
  struct Case {
    pel_synth* synth;
    int channel, index, value;
  };
  const int polyphony = pel_program_param_find("polyphony");
  const Case cases[] = {
      {nullptr, 0, 0, 0},  {s.get(), -1, 0, 0},  {s.get(), 16, 0, 0},        {s.get(), 0, -1, 0},
      {s.get(), 0, 85, 0}, {s.get(), 0, 0, 128}, {s.get(), 0, polyphony, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pel_synth_set_program_param(c.synth, c.channel, c.index, static_cast<uint8_t>(c.value)),
              PEL_ERROR_ARGUMENT)
        << c.channel << " " << c.index << " " << c.value;
    EXPECT_NE(std::string(pel_last_error()).find("pel_synth_set_program_param"), std::string::npos);
  }
  // A program number beyond the bank: nothing to edit or read.
  send(s.get(), {0xc2, 9});
  render(s.get(), 1);
  EXPECT_EQ(pel_synth_set_program_param(s.get(), 2, 0, 10), PEL_ERROR_ARGUMENT);
  EXPECT_NE(std::string(pel_last_error()).find("does not hold"), std::string::npos);
  uint8_t v = 0;
  EXPECT_EQ(pel_synth_get_program_param(s.get(), 2, 0, &v), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_synth_get_program_param(s.get(), 0, 85, &v), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_synth_get_program_param(s.get(), 0, 0, nullptr), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_synth_get_global(s.get(), 22, &v), PEL_ERROR_ARGUMENT);
  ASSERT_EQ(pel_synth_set_global(s.get(), 3, 70), PEL_OK);
  ASSERT_EQ(pel_synth_get_global(s.get(), 3, &v), PEL_OK);
  EXPECT_EQ(v, 70);
}

// The edited synth of the interface's test patch: channel 1's lead edited
// (channel 16 plays it as the bank has it), channel 2's pad edited in place,
// a global and the texts as they were.
SynthPtr edited_synth(const pel_bank* bank) {
  SynthPtr s = make_synth(bank);
  const struct {
    int channel;
    const char* name;
    uint8_t value;
  } edits[] = {
      {0, "filter1_cutoff", 70}, {0, "osc2_wave", 5},   {0, "chorus_depth", 60}, {0, "polyphony", 2},
      {1, "env1_attack", 10},    {1, "lfo1_rate", 100}, {1, "comp_ratio", 20},
  };
  for (const auto& e : edits) {
    EXPECT_EQ(pel_synth_set_program_param(s.get(), e.channel, pel_program_param_find(e.name), e.value), PEL_OK)
        << pel_last_error();
  }
  EXPECT_EQ(pel_synth_set_global(s.get(), pel_global_param_find("reverb_time"), 90), PEL_OK);
  return s;
}

constexpr uint64_t kRoundTripFrames = 70000;

// Edit, export, compile the text: the compiled sounds play sample for sample
// as the edited synth does, from a bank made of the text and from a song image
// the song compiler makes of it.
TEST(PatchExport, CompilesBackIntoTheEditedSounds) {
  const BankPtr bank = patch_bank();
  SynthPtr edited = edited_synth(bank.get());
  const std::string text = patch_text(edited.get());
  EXPECT_NE(text.find("[program program0_channel1]"), std::string::npos) << text;
  EXPECT_NE(text.find("lfo1_rate = 100"), std::string::npos);
  EXPECT_NE(text.find("reverb_time = 90"), std::string::npos);
  const std::vector<float> reference = play_events(edited.get(), song_events(), kRoundTripFrames, 441);
  SynthPtr unedited = make_synth(bank.get());
  const std::vector<float> original = play_events(unedited.get(), song_events(), kRoundTripFrames, 441);
  ASSERT_FALSE(same_bits(reference.data(), original.data(), reference.size())) << "the edits are heard";

  const BankPtr from_text = patch_bank(text);
  ASSERT_NE(from_text, nullptr);
  SynthPtr again = make_synth(from_text.get());
  const std::vector<float> replay = play_events(again.get(), song_events(), kRoundTripFrames, 441);
  EXPECT_TRUE(same_bits(reference.data(), replay.data(), reference.size()));

  // The song compiler, as a program: a MIDI file with a note on each channel
  // the events play, and the exported text as its patches.
  char dir_pattern[] = "/tmp/pelodrine-export-XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const fs::path dir = dir_pattern;
  test::TrackBytes t;
  t.at(0, {0x90, 60, 1}).at(0, {0x91, 60, 1}).at(0, {0x9f, 60, 1}).at(1, {0x80, 60, 0});
  t.at(0, {0x81, 60, 0}).at(0, {0x8f, 60, 0}).end();
  const test::Bytes midi = test::smf({t});
  std::ofstream(dir / "s.mid", std::ios::binary).write(reinterpret_cast<const char*>(midi.data()), midi.size());
  std::ofstream(dir / "p.txt", std::ios::binary) << text;
  const std::string command = std::string(PELODRINE_BUILD_DIR) + "/pelodrine-songc " + (dir / "s.mid").string() + " " +
                              (dir / "p.txt").string() + " -q -o " + (dir / "s.bin").string();
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::ifstream in(dir / "s.bin", std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(dir);
  pel_bank* raw = nullptr;
  ASSERT_EQ(pel_bank_from_song(image.data(), image.size(), &raw), PEL_OK) << pel_last_error();
  const BankPtr from_song(raw);
  SynthPtr compiled = make_synth(from_song.get());
  const std::vector<float> song_replay = play_events(compiled.get(), song_events(), kRoundTripFrames, 441);
  EXPECT_TRUE(same_bits(reference.data(), song_replay.data(), reference.size()));
}

// On the factory bank an edit replaces the program it changed: the text plays
// the edited sounds on the factory bank as the synth does (the channels that
// play the program unedited take the edit), and one program edited two ways on
// two channels is refused, naming them.
TEST(PatchExport, TheFactoryBanksEditsReplaceTheirPrograms) {
  const BankPtr factory = general_midi_bank();
  ASSERT_NE(factory, nullptr);
  // Piano on channel 1, fingered bass on channel 2: no noise in either.
  const std::vector<TimedMidi> events = {
      {0, {0xc1, 33}}, {0, {0x90, 60, 100}}, {0, {0x91, 40, 90}}, {200, {0x80, 60, 0}}, {220, {0x81, 40, 0}},
  };
  SynthPtr edited = make_synth(factory.get());
  ASSERT_EQ(pel_synth_midi(edited.get(), 0, events[0].bytes.data(), 2), PEL_OK);
  ASSERT_EQ(pel_synth_render_float(edited.get(), nullptr, 0), PEL_OK);
  for (const auto& [channel, name, value] : {std::tuple{0, "filter1_cutoff", 40}, std::tuple{1, "env1_attack", 30}}) {
    ASSERT_EQ(pel_synth_set_program_param(edited.get(), channel, pel_program_param_find(name), value), PEL_OK)
        << pel_last_error();
  }
  const std::string text = patch_text(edited.get());
  EXPECT_NE(text.find("[program 0 "), std::string::npos) << text;
  EXPECT_NE(text.find("[program 33 "), std::string::npos) << text;
  const std::vector<float> reference = play_events(edited.get(), events, kRoundTripFrames, 441);
  SynthPtr unedited = make_synth(factory.get());
  const std::vector<float> original = play_events(unedited.get(), events, kRoundTripFrames, 441);
  ASSERT_FALSE(same_bits(reference.data(), original.data(), reference.size())) << "the edits are heard";

  const BankPtr from_text = patch_bank(text);
  ASSERT_NE(from_text, nullptr);
  EXPECT_EQ(pel_bank_program_count(from_text.get()), pel_bank_program_count(factory.get()));
  SynthPtr again = make_synth(from_text.get());
  const std::vector<float> replay = play_events(again.get(), events, kRoundTripFrames, 441);
  EXPECT_TRUE(same_bits(reference.data(), replay.data(), reference.size()));

  // Channel 3 also on the bass, edited another way: the bass has two sounds.
  const uint8_t bass[2] = {0xc2, 33};
  ASSERT_EQ(pel_synth_midi(edited.get(), 0, bass, 2), PEL_OK);
  ASSERT_EQ(pel_synth_render_float(edited.get(), nullptr, 0), PEL_OK);
  ASSERT_EQ(pel_synth_set_program_param(edited.get(), 2, pel_program_param_find("env1_attack"), 90), PEL_OK);
  size_t needed = 0;
  EXPECT_EQ(pel_synth_patch_text(edited.get(), nullptr, 0, &needed), PEL_ERROR_PATCH);
  EXPECT_NE(std::string(pel_last_error()).find("channels 2 and 3 edited program 33 two ways"), std::string::npos)
      << pel_last_error();
}

std::string program_text(const pel_bank* bank, int index) {
  return text_of([&](char* buffer, size_t size, size_t* needed) {
    return pel_bank_program_text(bank, index, buffer, size, needed);
  });
}

// A program's own text, where a user starts an edit: on the factory bank the
// texts of a melodic program and of every drum program replace them with the
// sounds they are, sample for sample; on a bank of its own programs it is a
// program of that kind.
TEST(ProgramText, WritesTheProgramAsItSounds) {
  const BankPtr factory = general_midi_bank();
  ASSERT_NE(factory, nullptr);
  const std::string bass = program_text(factory.get(), 33);
  EXPECT_EQ(bass.rfind("[program 33 electric_bass_finger]\n", 0), 0u) << bass;
  std::string drums;
  for (int p = 128; p < pel_bank_program_count(factory.get()); ++p) {
    const std::string text = program_text(factory.get(), p);
    const std::string name = pel_bank_program_name(factory.get(), p);
    EXPECT_EQ(text.rfind("[program " + name + " " + name + "]\n", 0), 0u) << text;
    drums += text;
  }
  std::vector<TimedMidi> events = {{0, {0xc0, 33}}, {0, {0x90, 40, 100}}, {300, {0x80, 40, 0}}};
  for (uint8_t key = 35; key <= 81; ++key) events.push_back({static_cast<uint32_t>(8 * key), {0x99, key, 110}});
  const BankPtr edited = patch_bank(bass + drums);
  ASSERT_NE(edited, nullptr) << pel_last_error();
  SynthPtr original = make_synth(factory.get()), again = make_synth(edited.get());
  // The drums are noise: both synths draw it from the same seed.
  for (pel_synth* s : {original.get(), again.get()}) ASSERT_EQ(pel_synth_set_noise_seed(s, 7), PEL_OK);
  const std::vector<float> reference = play_events(original.get(), events, kRoundTripFrames, 441);
  const std::vector<float> replay = play_events(again.get(), events, kRoundTripFrames, 441);
  EXPECT_GT(energy(reference.data(), reference.size()), 0.0);
  EXPECT_TRUE(same_bits(reference.data(), replay.data(), reference.size()));

  const BankPtr own = patch_bank(kPlainPatch);
  const std::string other = program_text(own.get(), 1);
  EXPECT_EQ(other.rfind("[program other]  # program 1\n", 0), 0u) << other;
  EXPECT_NE(other.find("osc1_wave = sine\n"), std::string::npos) << other;

  size_t needed = 0;
  EXPECT_EQ(pel_bank_program_text(nullptr, 0, nullptr, 0, &needed), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_bank_program_text(own.get(), 2, nullptr, 0, &needed), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_bank_program_text(own.get(), -1, nullptr, 0, &needed), PEL_ERROR_ARGUMENT);
}

TEST(PatchExport, SaysWhatTheBufferNeeds) {
  const BankPtr bank = patch_bank();
  SynthPtr s = edited_synth(bank.get());
  size_t needed = 0;
  ASSERT_EQ(pel_synth_patch_text(s.get(), nullptr, 0, &needed), PEL_OK);
  std::vector<char> small(needed - 1, 'x');
  size_t told = 0;
  EXPECT_EQ(pel_synth_patch_text(s.get(), small.data(), small.size(), &told), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(told, needed);
  EXPECT_NE(std::string(pel_last_error()).find("needs " + std::to_string(needed)), std::string::npos);
  EXPECT_EQ(pel_synth_patch_text(nullptr, nullptr, 0, &told), PEL_ERROR_ARGUMENT);
  EXPECT_EQ(pel_synth_patch_text(s.get(), nullptr, 5, &told), PEL_ERROR_ARGUMENT);

  // The wrapper hands the same text over, and edits through the same calls.
  pelodrine::Bank wrapped = pelodrine::Bank::from_patch_text(kPlainPatch);
  pelodrine::Synth synth(44100, wrapped);
  EXPECT_EQ(synth.set_program_param(1, 7, 33), PEL_OK);
  EXPECT_EQ(synth.program_param(1, 7), 33);
  EXPECT_EQ(synth.global(0), 51);
  const std::string text = synth.patch_text();
  EXPECT_NE(text.find("osc1_volume = 33"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THROW(synth.program_param(16, 0), pelodrine::Error);
}

// Sounds no patch text can hold are refused, not written wrongly: a 129th
// distinct program, and a byte from a song image outside its parameter's range.
TEST(PatchExport, RefusesSoundsNoPatchTextCanHold) {
  std::string full;
  for (int p = 0; p < 128; ++p) full += "[program p" + std::to_string(p) + "]\n";
  full += "[channels]\n1 = p0\n2 = p0\n";
  const BankPtr bank = patch_bank(full);
  SynthPtr s = make_synth(bank.get());
  size_t needed = 0;
  ASSERT_EQ(pel_synth_patch_text(s.get(), nullptr, 0, &needed), PEL_OK) << pel_last_error();
  ASSERT_EQ(pel_synth_set_program_param(s.get(), 0, 0, 10), PEL_OK);
  EXPECT_EQ(pel_synth_patch_text(s.get(), nullptr, 0, &needed), PEL_ERROR_PATCH);
  EXPECT_NE(std::string(pel_last_error()).find("more than 128 programs"), std::string::npos) << pel_last_error();
  // Edited alike on every channel that plays it (the others moved on), the
  // program is replaced in place.
  ASSERT_EQ(pel_synth_set_program_param(s.get(), 1, 0, 10), PEL_OK);
  for (uint8_t ch = 2; ch < 16; ++ch) send(s.get(), {static_cast<uint8_t>(0xc0 + ch), 1});
  render(s.get(), 1);
  EXPECT_EQ(pel_synth_patch_text(s.get(), nullptr, 0, &needed), PEL_OK) << pel_last_error();

  SongBuilder b;
  b.programs.push_back(patch_default_program());
  b.programs[0].params[pel_program_param_find("osc1_volume")] = 200;
  song_note(b, 0, 0, 60, 100);
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(song_write(b, &image, &error)) << error;
  pel_bank* raw = nullptr;
  ASSERT_EQ(pel_bank_from_song(image.data(), image.size(), &raw), PEL_OK) << pel_last_error();
  const BankPtr song_bank(raw);
  SynthPtr t = make_synth(song_bank.get());
  EXPECT_EQ(pel_synth_patch_text(t.get(), nullptr, 0, &needed), PEL_ERROR_PATCH);
  EXPECT_NE(std::string(pel_last_error()).find("osc1_volume"), std::string::npos) << pel_last_error();
}

}  // namespace
}  // namespace pel::api_test
