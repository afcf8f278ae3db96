// The sound parameters, the factory bank, presets, sessions and export as a
// host meets them: each render of the plugin is held against the library's own
// synth playing the same bank with the same edits at the same frames.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>
#include <lv2/units/units.h>

#include "lv2/pelodrine_ports.h"
#include "lv2/pelodrine_uris.h"
#include "pelodrine/pelodrine.h"
#include "plugins/lv2_host.h"

namespace pel::test {
namespace {

constexpr double kRate = 44100.0;
// The engine takes MIDI and edits on a grid of 128 frames: blocks of that size
// put both at the same frames in the plugin and in the reference.
constexpr uint32_t kBlock = 128;

// One knob turned, by its port symbol, as the reference applies it.
struct Turn {
  std::string symbol;
  int value;
};

// The library's synth playing what the plugin should: the same MIDI at the same
// frames and the same edits before the same blocks.
class Reference {
 public:
  explicit Reference(pel_result (*make)(pel_bank**)) {
    make(&bank_);
    pel_synth_create(static_cast<uint32_t>(kRate), bank_, &synth_);
  }
  // Takes bank.
  explicit Reference(pel_bank* bank) : bank_(bank) { pel_synth_create(static_cast<uint32_t>(kRate), bank_, &synth_); }
  // A patch text's sounds.
  static pel_bank* text_bank(const std::string& text) {
    pel_bank* bank = nullptr;
    EXPECT_EQ(pel_bank_from_patch_text(text.data(), text.size(), "test", &bank), PEL_OK) << pel_last_error();
    return bank;
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  ~Reference() {
    pel_synth_free(synth_);
    pel_bank_free(bank_);
  }
  pel_synth* synth() { return synth_; }
  void midi(std::vector<uint8_t> bytes) { pel_synth_midi(synth_, 0, bytes.data(), bytes.size()); }
  void turn(const Turn& t) {
    if (t.symbol == "channel") {
      channel_ = t.value - 1;
    } else if (t.symbol == "program") {
      midi({static_cast<uint8_t>(0xc0 | channel_), static_cast<uint8_t>(t.value)});
      pel_synth_render_planar(synth_, nullptr, nullptr, 0);
    } else if (const int g = pel_global_param_find(t.symbol.c_str()); g >= 0) {
      ASSERT_EQ(pel_synth_set_global(synth_, g, static_cast<uint8_t>(t.value)), PEL_OK);
    } else {
      const int i = pel_program_param_find(t.symbol.c_str());
      ASSERT_GE(i, 0) << t.symbol;
      ASSERT_EQ(pel_synth_set_program_param(synth_, channel_, i, static_cast<uint8_t>(t.value)), PEL_OK);
    }
  }
  void run(uint32_t frames) {
    const size_t at = left.size();
    left.resize(at + frames);
    std::vector<float> right(frames);
    pel_synth_render_planar(synth_, left.data() + at, right.data(), frames);
  }
  std::vector<float> left;

 private:
  pel_bank* bank_ = nullptr;
  pel_synth* synth_ = nullptr;
  int channel_ = 0;
};

// A few bars of notes on channels 1 and 4, each sent at the start of a block.
// (Drums, and the built-in song's channels 2 and 3, are left out: their noise
// is seeded from the clock, so no two engines play them alike sample for
// sample.)
using Script = std::vector<std::pair<int, std::vector<uint8_t>>>;  // block, message
const Script& notes() {
  static const Script s = {{2, {0x90, 60, 100}},  {2, {0x93, 64, 90}},    {10, {0x90, 72, 80}}, {40, {0x93, 55, 100}},
                           {80, {0x80, 60, 0}},    {90, {0x83, 64, 0}},    {120, {0x90, 67, 100}}, {150, {0x83, 55, 0}},
                           {200, {0x80, 67, 0}},   {200, {0x80, 72, 0}}};
  return s;
}

// Runs blocks [from, to) of the script in the plugin and the reference, turning
// the knobs of turns[k] before block k (each in both).
void play(Lv2Instance* inst, Reference* ref, int from, int to, const std::vector<std::vector<Turn>>& turns = {}) {
  for (int b = from; b < to; ++b) {
    if (b < static_cast<int>(turns.size())) {
      for (const Turn& t : turns[b]) {
        if (inst != nullptr) inst->set_control(t.symbol, static_cast<float>(t.value));
        if (ref != nullptr) ref->turn(t);
      }
    }
    for (const auto& [block, bytes] : notes()) {
      if (block != b) continue;
      if (inst != nullptr) inst->midi(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
      if (ref != nullptr) ref->midi(bytes);
    }
    if (inst != nullptr) inst->run(kBlock);
    if (ref != nullptr) ref->run(kBlock);
  }
}

constexpr int kBlocks = 400;

// Saves from's state and restores it into into, as a host reopens a session.
void reopen(Lv2Instance& from, Lv2Instance& into) {
  LilvState* state = from.save_state();
  into.restore_state(state);
  lilv_state_free(state);
}

long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

std::string temp_path(const std::string& name) {
  return "/tmp/pel-lv2-sound-" + std::to_string(getpid()) + "-" + name;
}

class Lv2Sound : public ::testing::Test {
 protected:
  Lv2World world;
};

TEST_F(Lv2Sound, EveryParameterIsAControlPortAsTheTableDescribesIt) {
  const LilvPlugin* p = world.plugin();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(lilv_plugin_get_num_ports(p), kPortCount);
  LilvWorld* w = world.world();
  LilvNode* integer = lilv_new_uri(w, LV2_CORE__integer);
  LilvNode* enumeration = lilv_new_uri(w, LV2_CORE__enumeration);
  LilvNode* unit = lilv_new_uri(w, LV2_UNITS__unit);
  Reference factory(pel_bank_factory);

  // What a port must say: from the table, its default the factory sound.
  struct Expect {
    uint32_t index;
    pel_param_info info;
    int value;
  };
  std::vector<Expect> expected;
  for (int i = 0; i < PEL_GLOBAL_PARAMS; ++i) {
    Expect e{kPortFirstGlobal + i, {}, 0};
    pel_global_param_info(i, &e.info);
    uint8_t v = 0;
    pel_synth_get_global(factory.synth(), i, &v);
    e.value = v;
    expected.push_back(e);
  }
  for (int i = 0; i < PEL_PROGRAM_PARAMS; ++i) {
    Expect e{kPortFirstProgram + i, {}, 0};
    pel_program_param_info(i, &e.info);
    uint8_t v = 0;
    pel_synth_get_program_param(factory.synth(), 0, i, &v);
    e.value = v;
    expected.push_back(e);
  }
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.info.name);
    const LilvPort* port = lilv_plugin_get_port_by_index(p, e.index);
    EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), e.info.name);
    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(p, port, &def, &min, &max);
    ASSERT_TRUE(def && min && max);
    EXPECT_EQ(lilv_node_as_float(min), e.info.minimum);
    EXPECT_EQ(lilv_node_as_float(max), e.info.maximum);
    EXPECT_EQ(lilv_node_as_float(def), e.value);
    for (LilvNode* n : {def, min, max}) lilv_node_free(n);
    EXPECT_TRUE(lilv_port_has_property(p, port, integer));
    // Named values reach the host as a menu.
    EXPECT_EQ(lilv_port_has_property(p, port, enumeration), e.info.value_names > 0);
    LilvScalePoints* points = lilv_port_get_scale_points(p, port);
    EXPECT_EQ(points != nullptr ? static_cast<int>(lilv_scale_points_size(points)) : 0, e.info.value_names);
    lilv_scale_points_free(points);
    LilvNodes* units = lilv_port_get_value(p, port, unit);
    const std::string u = e.info.unit;
    EXPECT_EQ(units != nullptr, !u.empty());
    if (u == "semitone" || u == "ms") {
      ASSERT_NE(units, nullptr);
      EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get_first(units)),
                   u == "ms" ? LV2_UNITS__ms : LV2_UNITS__semitone12TET);
    }
    lilv_nodes_free(units);
  }
  for (LilvNode* n : {integer, enumeration, unit}) lilv_node_free(n);
}

TEST_F(Lv2Sound, AFreshInstancePlaysTheFactoryBankAndProgramChangesChooseItsPrograms) {
  // The same notes, on the first program and after a change to another.
  std::vector<float> played[2];
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    Lv2Instance inst(world, kRate);
    Reference ref(pel_bank_factory);
    if (k == 1) {
      const std::vector<uint8_t> change = {0xc0, 40};
      inst.midi(0, change.data(), 2);
      ref.midi(change);
    }
    play(&inst, &ref, 0, kBlocks);
    EXPECT_EQ(first_difference(inst.left(), ref.left), -1);
    EXPECT_GT(rms(inst.left()), 1e-3);
    played[k] = inst.left();
  }
  EXPECT_NE(first_difference(played[0], played[1]), -1);
}

TEST_F(Lv2Sound, AKeyboardsControllersReachTheFrontEndAsInTheLibrary) {
  // Each on top of the notes, at the start of block 20 (after the first notes
  // started): the plugin must play what the library's synth plays, and differ
  // from the notes alone.
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> messages;
  };
  const Case cases[] = {
      {"pitch wheel up", {{0xe0, 0x00, 0x7f}}},
      {"sustain pedal held over the note-offs", {{0xb0, 64, 127}}},
      {"pan hard left", {{0xb0, 10, 0}}},
      {"volume and expression", {{0xb0, 7, 40}, {0xb3, 11, 30}}},
      {"modulation", {{0xb0, 1, 127}}},
      {"all notes off", {{0xb0, 123, 0}, {0xb3, 123, 0}}},
  };
  Lv2Instance plain(world, kRate);
  play(&plain, nullptr, 0, kBlocks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lv2Instance inst(world, kRate);
    Reference ref(pel_bank_factory);
    play(&inst, &ref, 0, 20);
    for (const auto& m : c.messages) {
      inst.midi(0, m.data(), static_cast<uint32_t>(m.size()));
      ref.midi(m);
    }
    play(&inst, &ref, 20, kBlocks);
    // The left side shows each: pan hard left raises it too.
    EXPECT_EQ(first_difference(inst.left(), ref.left), -1);
    EXPECT_NE(first_difference(inst.left(), plain.left()), -1);
  }
}

// Rising zero crossings per second: a kick's are few, a hi-hat's many.
double crossings(const std::vector<float>& x, double rate) {
  int n = 0;
  for (size_t i = 1; i < x.size(); ++i) n += x[i - 1] < 0.0f && x[i] >= 0.0f;
  return n * rate / static_cast<double>(x.size());
}

TEST_F(Lv2Sound, Channel10PlaysTheDrumKitAndTheOtherChannelsStayMelodic) {
  // key, channel: the same key on channel 1 is a note, not a drum.
  auto hit = [&](uint8_t key, uint8_t channel) {
    Lv2Instance inst(world, kRate);
    const uint8_t on[] = {static_cast<uint8_t>(0x90 | channel), key, 110};
    inst.midi(0, on, 3);
    inst.run_for(11025, kBlock);
    return inst.left();
  };
  const std::vector<float> kick = hit(36, 9), hat = hit(42, 9), note = hit(36, 0);
  ASSERT_GT(rms(kick), 1e-3);
  ASSERT_GT(rms(hat), 1e-3);
  EXPECT_LT(crossings(kick, kRate), 400.0);
  EXPECT_GT(crossings(hat, kRate), 3000.0);
  EXPECT_NE(first_difference(kick, note), -1);
}

TEST_F(Lv2Sound, ATurnedKnobAndItsAutomationAreHeardFromTheNextBlock) {
  // Before block k (the first block takes the controls as the host starts
  // them); each case is also held against the notes played untouched.
  struct Case {
    const char* what;
    std::vector<std::vector<Turn>> turns;
  };
  std::vector<std::vector<Turn>> ramp(200);
  for (int b = 50; b < 200; ++b) ramp[b] = {{"filter1_cutoff", 127 - (b - 50) * 100 / 150}};
  const Case cases[] = {
      {"a program parameter", {{}, {}, {}, {}, {}, {{"filter1_cutoff", 20}}}},
      {"a global", {{}, {}, {}, {{"reverb_time", 120}, {"delay_mix", 90}}}},
      {"another channel's program", {{}, {{"channel", 4}, {"transpose", 88}, {"osc1_wave", 2}}}},
      {"the program control, then an edit of that program",
       {{}, {{"program", 40}}, {}, {}, {}, {}, {}, {}, {{"filter1_cutoff", 30}}}},
      {"automation: a cutoff sweep, block by block", ramp},
  };
  Lv2Instance untouched(world, kRate);
  play(&untouched, nullptr, 0, kBlocks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lv2Instance inst(world, kRate);
    Reference ref(pel_bank_factory);
    play(&inst, &ref, 0, kBlocks, c.turns);
    EXPECT_EQ(first_difference(inst.left(), ref.left), -1);
    EXPECT_NE(first_difference(inst.left(), untouched.left()), -1);
  }
}

TEST_F(Lv2Sound, ControlsOutsideTheirRangeAreHeldToIt) {
  Lv2Instance inst(world, kRate);
  Reference ref(pel_bank_factory);
  play(&inst, &ref, 0, 2);
  // The edits of a block go to the channel the edit channel shows in it.
  inst.set_control("channel", 40.0f);  // channel 16
  inst.set_control("filter1_cutoff", 900.0f);
  inst.set_control("osc1_wave", -3.0f);
  inst.set_control("transpose", 70.4f);
  ref.turn({"channel", 16});
  ref.turn({"filter1_cutoff", 127});
  ref.turn({"osc1_wave", 0});
  ref.turn({"transpose", 70});
  play(&inst, &ref, 2, kBlocks);
  EXPECT_EQ(first_difference(inst.left(), ref.left), -1);
}

TEST_F(Lv2Sound, ASavedSessionReopensWithTheEditedSounds) {
  // The factory bank, and a patch text's own programs (a patch file chosen,
  // then gone before the session reopens: the session holds the text).
  const std::string text =
      "[program tone]\nosc1_wave = pulse\nosc1_volume = 100\nenv1_sustain = 100\nvelocity -> env1_gain 127\n"
      "[program bass]\nosc1_wave = triangle\nosc1_volume = 120\nenv1_sustain = 90\n"
      "[channels]\n1 = tone\n4 = bass\n";
  struct Case {
    const char* what;
    std::string patch;  // empty: the factory bank
    std::vector<std::vector<Turn>> edits;
  };
  const Case cases[] = {
      {"the factory bank",
       "",
       {{{"program", 40}, {"filter1_cutoff", 30}, {"reverb_time", 110}},
        {{"channel", 4}, {"transpose", 88}, {"env1_release", 90}}}},
      {"a patch text", text, {{{"osc1_transpose", 70}, {"delay_mix", 0}}, {{"channel", 4}, {"osc1_wave", 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LilvState* state = nullptr;
    const std::string path = temp_path("session.txt");
    {
      Lv2Instance inst(world, kRate);
      if (!c.patch.empty()) {
        std::ofstream(path) << c.patch;
        inst.set_patch_file(path);
      }
      inst.run(kBlock);
      inst.run(kBlock);  // the patch text plays from here
      for (const auto& block : c.edits) {
        for (const Turn& t : block) inst.set_control(t.symbol, static_cast<float>(t.value));
        inst.run(kBlock);
      }
      state = inst.save_state();
      ASSERT_NE(state, nullptr);
    }
    std::remove(path.c_str());
    Lv2Instance reopened(world, kRate);
    reopened.restore_state(state);
    lilv_state_free(state);
    EXPECT_EQ(reopened.control("channel"), 4.0f);
    // The sounds the session started from, on an engine of the test's own.
    const auto sounds = [&c] {
      return c.patch.empty() ? Reference(pel_bank_factory) : Reference(Reference::text_bank(c.patch));
    };
    Reference ref(sounds());
    for (const auto& block : c.edits) {
      for (const Turn& t : block) ref.turn(t);
    }
    play(&reopened, &ref, 0, kBlocks);
    EXPECT_EQ(first_difference(reopened.left(), ref.left), -1);
    Reference plain(sounds());
    play(nullptr, &plain, 0, kBlocks);
    EXPECT_NE(first_difference(reopened.left(), plain.left), -1);

    // Saved again, untouched since, it still holds every edit.
    Lv2Instance third(world, kRate);
    reopen(reopened, third);
    play(&third, nullptr, 0, kBlocks);
    EXPECT_EQ(first_difference(third.left(), ref.left), -1);
  }
}

TEST_F(Lv2Sound, AKnobTheHostTurnedJustBeforeSavingIsHeardInTheReopenedSession) {
  // The host saves before the instance has run with the new value, as Ardour
  // does when a script sets a control and saves at once; a knob moved to a
  // channel's program and left there when the edit channel changed stays
  // where it was.
  LilvState* state = nullptr;
  {
    Lv2Instance inst(world, kRate);
    inst.run(kBlock);
    inst.set_control("filter1_cutoff", 30);
    inst.run(kBlock);
    inst.set_control("channel", 4);
    inst.run(kBlock);
    inst.set_control("transpose", 88);
    inst.set_control("reverb_time", 120);
    state = inst.save_state();
  }
  Lv2Instance reopened(world, kRate);
  reopened.restore_state(state);
  lilv_state_free(state);
  Reference ref(pel_bank_factory);
  for (const Turn& t : std::vector<Turn>{{"filter1_cutoff", 30}, {"channel", 4}, {"transpose", 88}, {"reverb_time", 120}}) {
    ref.turn(t);
  }
  play(&reopened, &ref, 0, kBlocks);
  EXPECT_EQ(first_difference(reopened.left(), ref.left), -1);
}

TEST_F(Lv2Sound, PresetsAreListedAndSetTheEditChannelOrTheWholeInstrument) {
  LilvWorld* w = world.world();
  LilvNode* preset_class = lilv_new_uri(w, LV2_PRESETS__Preset);
  LilvNode* label = lilv_new_uri(w, "http://www.w3.org/2000/01/rdf-schema#label");
  LilvNodes* presets = lilv_plugin_get_related(world.plugin(), preset_class);
  ASSERT_NE(presets, nullptr);
  std::vector<std::string> labels;
  LILV_FOREACH(nodes, i, presets) {
    const LilvNode* preset = lilv_nodes_get(presets, i);
    lilv_world_load_resource(w, preset);
    LilvNodes* l = lilv_world_find_nodes(w, preset, label, nullptr);
    if (l != nullptr) labels.emplace_back(lilv_node_as_string(lilv_nodes_get_first(l)));
    lilv_nodes_free(l);
  }
  lilv_nodes_free(presets);
  lilv_node_free(preset_class);
  lilv_node_free(label);
  EXPECT_EQ(labels.size(), 128u + 2u);
  for (const char* wanted : {"001 Acoustic grand piano", "041 Violin", "128 Gunshot", "Drum kit (channel 10)",
                             "Built-in song's sounds"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), wanted), labels.end()) << wanted;
  }

  const std::string program_uri = std::string(PELODRINE_LV2_URI) + ":preset:" +
                                  [] {
                                    pel_bank* b = nullptr;
                                    pel_bank_factory(&b);
                                    std::string n = pel_bank_program_name(b, 40);
                                    pel_bank_free(b);
                                    return n;
                                  }();
  {
    SCOPED_TRACE("a program preset on edit channel 4");
    Lv2Instance inst(world, kRate);
    Reference ref(pel_bank_factory);
    inst.set_control("channel", 4);
    ref.turn({"channel", 4});
    inst.run(kBlock);
    ref.run(kBlock);
    ASSERT_TRUE(inst.load_preset(program_uri));
    EXPECT_EQ(inst.control("program"), 40.0f);
    ref.turn({"program", 40});
    play(&inst, &ref, 1, kBlocks);
    EXPECT_EQ(first_difference(inst.left(), ref.left), -1);
  }
  {
    SCOPED_TRACE("the built-in song's sounds, then the session keeps them");
    Lv2Instance inst(world, kRate);
    ASSERT_TRUE(inst.load_preset(std::string(PELODRINE_LV2_URI) + ":preset:builtin_song"));
    Reference ref(pel_bank_builtin);
    play(&inst, &ref, 0, kBlocks);
    EXPECT_EQ(first_difference(inst.left(), ref.left), -1);
    Lv2Instance reopened(world, kRate);
    reopen(inst, reopened);
    play(&reopened, nullptr, 0, kBlocks);
    EXPECT_EQ(first_difference(reopened.left(), ref.left), -1);
  }
}

TEST_F(Lv2Sound, ExportedSoundsCompileBackIntoTheSameSounds) {
  const std::string path = temp_path("export.txt");
  Lv2Instance inst(world, kRate);
  ASSERT_TRUE(inst.load_preset(std::string(PELODRINE_LV2_URI) + ":preset:builtin_song"));
  inst.run(kBlock);
  const std::vector<Turn> edits = {{"channel", 4}, {"filter1_cutoff", 25}, {"reverb_time", 100}, {"pan", 10}};
  for (const Turn& t : edits) inst.set_control(t.symbol, static_cast<float>(t.value));
  inst.run(kBlock);
  inst.set_export_path(path);
  inst.run(kBlock);  // the worker writes it after the block
  ASSERT_FALSE(inst.log().empty());
  EXPECT_EQ(inst.log().back(), "pelodrine: exported the sounds to " + path + "\n");

  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  pel_bank* exported = nullptr;
  ASSERT_EQ(pel_bank_from_patch_text(text.str().data(), text.str().size(), "export", &exported), PEL_OK)
      << pel_last_error();
  Reference compiled(exported);
  Reference edited(pel_bank_builtin);
  for (const Turn& t : edits) edited.turn(t);
  play(nullptr, &compiled, 0, kBlocks);
  play(nullptr, &edited, 0, kBlocks);
  EXPECT_EQ(first_difference(compiled.left, edited.left), -1);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace pel::test
