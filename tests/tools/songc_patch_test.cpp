// Patch text: values, names, routes, channels and texts; located errors; the
// printer's output reads back to the same patch.
#include <gtest/gtest.h>

#include "songc/params.h"
#include "songc/patch.h"

namespace pel {
namespace {

// Feeds small patch texts to patch_parse and checks the Patch or the error that comes back.
// Accepted texts go through parse_ok, which reports a refusal with the parser's message but still
// returns the patch, so the calling test goes on with whatever was filled in. Refused texts are
// matched against part of their message. The round trip parses, prints and parses again, and the
// last test checks the parameter tables by themselves.
Patch parse_ok(const std::string& text) {
  Patch patch;
  std::string error;
  EXPECT_TRUE(patch_parse(text, "p.txt", &patch, &error)) << error;
  return patch;
}

TEST(PatchText, ReadsValuesNamesRoutesChannelsAndTexts) {
  const Patch patch = parse_ok(
      "# a song\n"
      "[globals]\n"
      "reverb_time = 30   # shorter\n"
      "master_comp_mode = rms\n"
      "[program bass]\n"
      "osc1_wave = pulse\n"
      "filter_routing = parallel\n"
      "polyphony = 1\n"
      "velocity -> env1_gain 127\n"
      "controller7 -> volume 89\n"
      "key -> filter1_cutoff 0\n"
      "[program lead]\n"
      "transpose = 64\n"
      "[channels]\n"
      "2 = bass\n"
      "16 = 1\n"
      "[speech]\n"
      "text = \"!DHAX_ # not a comment \\\" \\\\ \\x7f\"\n");
  EXPECT_EQ(patch.globals[0], 30);
  EXPECT_EQ(patch.globals[13], 2);
  // A global that the text leaves out takes the default of its table entry.
  EXPECT_EQ(patch.globals[1], find_global_param("reverb_damping")->default_value);
  ASSERT_EQ(patch.programs.size(), 2u);
  const ProgramDef& bass = patch.programs[0].def;
  EXPECT_EQ(bass.params[2], 2);
  EXPECT_EQ(bass.params[26], 2);
  EXPECT_EQ(bass.params[84], 1);
  EXPECT_EQ(bass.params[1], 76) << "unset transpose plays MIDI notes at concert pitch";
  ASSERT_EQ(bass.routes.size(), 3u);
  // Sources are stored as numbers: velocity is 0, controller7 is 7 and key is 12. Routes keep the
  // order of the text, and one with amount 0 is kept too.
  EXPECT_EQ(bass.routes[0].source, 0);
  EXPECT_EQ(bass.routes[0].amount, 127);
  EXPECT_EQ(bass.routes[0].destination, 37);
  EXPECT_EQ(bass.routes[1].source, 7);
  EXPECT_EQ(bass.routes[1].destination, 59);
  EXPECT_EQ(bass.routes[2].source, 12);
  EXPECT_EQ(bass.routes[2].amount, 0);
  EXPECT_EQ(patch.programs[1].def.params[1], 64);
  // Channels are 1 to 16 in the text and 0 to 15 in the array: "2 = bass" puts program 0 in entry
  // 1. The right-hand side may also be a program's number, counted from 0, so "16 = 1" picks lead.
  // A channel the text does not name stays at -1.
  EXPECT_EQ(patch.channel_program[1], 0);
  EXPECT_EQ(patch.channel_program[15], 1);
  EXPECT_EQ(patch.channel_program[0], -1);
  ASSERT_EQ(patch.texts.size(), 1u);
  EXPECT_EQ(patch.texts[0], "!DHAX_ # not a comment \" \\ \x7f");
}

TEST(PatchText, RefusesMistakesWithFileLineAndReason) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[program a]\nosc4_wave = 1\n", "p.txt:2: unknown program parameter 'osc4_wave'"},
      {"[program a]\nreverb_time = 1\n", "p.txt:2: unknown program parameter 'reverb_time' (it belongs in [globals])"},
      {"[globals]\n\n\nvolume = 3\n", "p.txt:4: unknown global parameter 'volume' (it is a program parameter)"},
      {"[program a]\npan = 128\n", "p.txt:2: pan: value 128 is outside 0..127"},
      {"[program a]\npan = -1\n", "pan: value -1 is outside 0..127"},
      {"[program a]\nosc1_wave = saw\n", "'saw' is not a value of osc1_wave"},
      {"[program a]\npan = 1\npan = 2\n", "p.txt:3: pan is set twice"},
      {"[program a]\npolyphony = 0\n", "at least 1 voice"},
      {"[program a]\nlfo3 -> pan 70\n", "unknown route source 'lfo3'"},
      {"[program a]\nvelocity -> reverb_time 70\n", "global parameters cannot be modulated"},
      {"[program a]\nvelocity -> polyphony 70\n", "cannot act: polyphony is read when a note starts"},
      {"[program a]\nvelocity -> volume 70\n", "volume is a channel parameter, which only controller1 to controller7 can reach"},
      {"[program a]\nenv1 -> reverb_send 70\n", "reverb_send is a channel parameter"},
      {"[program a]\nvelocity -> pan 128\n", "route amount: value 128 is outside 0..127"},
      {"[program a]\nvelocity -> pan\n", "expected 'source -> destination amount'"},
      {"pan = 3\n", "p.txt:1: a setting outside any section"},
      {"[voices]\n", "unknown section [voices]"},
      {"[program a]\n[program a]\n", "p.txt:2: program 'a' is defined twice"},
      {"[program]\n", "a program needs a name"},
      {"[channels]\n1 = lead\n", "channel 1: no program 'lead' is defined above"},
      {"[program a]\n[channels]\n17 = a\n", "'17' is not a MIDI channel 1..16"},
      {"[program a]\n[channels]\n1 = a\n1 = a\n", "channel 1 is assigned twice"},
      {"[speech]\ntext = hello\n", "written in double quotes"},
      {"[speech]\ntext = \"a\\x00\"\n", "cannot hold a zero byte"},
      {"[speech]\ntext = \"a\\n\"\n", "unknown escape \\n"},
      {"[globals]\n[globals]\n", "[globals] appears twice"},
  };
  for (const Case& c : cases) {
    // Both are new for each case, so a message left by the case before cannot satisfy the check.
    Patch patch;
    std::string error;
    EXPECT_FALSE(patch_parse(c.text, "p.txt", &patch, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n-> " << error;
  }
}

TEST(PatchText, RefusesTextsTheSpeechBlockCannotHold) {
  std::string many = "[speech]\n";
  for (int i = 0; i < 64; ++i) many += "text = \"a\"\n";
  Patch patch;
  std::string error;
  EXPECT_FALSE(patch_parse(many, "p.txt", &patch, &error));
  EXPECT_NE(error.find("p.txt:65: more than 63 speech texts"), std::string::npos) << error;

  // The letters alone are fewer than the 8191 bytes of the message, so the refusal depends on the
  // parser counting at least two bytes more than them.
  const std::string long_text = "[speech]\ntext = \"" + std::string(8190, 'a') + "\"\n";
  EXPECT_FALSE(patch_parse(long_text, "p.txt", &patch, &error));
  EXPECT_NE(error.find("more than 8191 bytes"), std::string::npos) << error;
}

TEST(PatchText, PrintedPatchReadsBackUnchanged) {
  // Gathers what printing could lose: a program name with a hyphen, channels left unassigned, a
  // control byte and a quote inside a text, and an empty text that must still count as one.
  Patch patch = parse_ok(
      "[globals]\ndelay_mix = 127\n"
      "[program a]\nosc2_wave = fm\nlfo1_wave = hold\nenv2 -> osc1_volume 90\nlfo2 -> pan 3\n"
      "controller5 -> chorus_mix 100\n"
      "[program b-2]\nosc1_wave = 7\n"  // a value without a name stays a number
      "[channels]\n3 = b-2\n"
      "[speech]\ntext = \"!hEH_\\x01\\\"\"\ntext = \"\"\n");
  const std::string printed = patch_print(patch);
  const Patch again = parse_ok(printed);
  EXPECT_EQ(again.globals, patch.globals);
  // ASSERT ends the test on a different count, since the loop indexes both lists with the same i.
  // The route counts below are guarded for the same reason.
  ASSERT_EQ(again.programs.size(), patch.programs.size());
  for (size_t i = 0; i < patch.programs.size(); ++i) {
    EXPECT_EQ(again.programs[i].name, patch.programs[i].name);
    EXPECT_EQ(again.programs[i].def.params, patch.programs[i].def.params);
    ASSERT_EQ(again.programs[i].def.routes.size(), patch.programs[i].def.routes.size());
    for (size_t r = 0; r < patch.programs[i].def.routes.size(); ++r) {
      EXPECT_EQ(again.programs[i].def.routes[r].source, patch.programs[i].def.routes[r].source);
      EXPECT_EQ(again.programs[i].def.routes[r].amount, patch.programs[i].def.routes[r].amount);
      EXPECT_EQ(again.programs[i].def.routes[r].destination, patch.programs[i].def.routes[r].destination);
    }
  }
  EXPECT_EQ(again.channel_program, patch.channel_program);
  EXPECT_EQ(again.texts, patch.texts);
  EXPECT_EQ(patch_print(again), printed);
}

TEST(PatchText, TablesNameEveryByteOnce) {
  for (int i = 0; i < kProgramParams; ++i) {
    EXPECT_EQ(kProgramParamEntries[i].index, i);
    // Comparing addresses also catches a name used twice: the lookup gives one entry for a name,
    // so the other entry would fail.
    EXPECT_EQ(find_program_param(kProgramParamEntries[i].name), &kProgramParamEntries[i]);
    EXPECT_EQ(find_global_param(kProgramParamEntries[i].name), nullptr) << kProgramParamEntries[i].name;
  }
  for (int i = 0; i < kGlobalParams; ++i) {
    EXPECT_EQ(kGlobalParamEntries[i].index, i);
    EXPECT_EQ(find_global_param(kGlobalParamEntries[i].name), &kGlobalParamEntries[i]);
  }
  // Checks both sides of the border, so adding or moving a parameter there without changing
  // kFirstChannelParam fails.
  EXPECT_EQ(kProgramParamEntries[kFirstChannelParam].group, ParamGroup::kChannel);
  EXPECT_EQ(kProgramParamEntries[kFirstChannelParam - 1].group, ParamGroup::kVoice);
  EXPECT_EQ(kProgramParamEntries[kNoteOnParam].group, ParamGroup::kNoteOn);
  // Source 200 is named key as well, though the parser reads key as 12, so a name does not always
  // lead back to the number it came from.
  EXPECT_STREQ(route_source_name(200), "key");
}

}  // namespace
}  // namespace pel
