// The factory General MIDI bank (banks/gm.txt): it parses, every program speaks
// at a balanced level and follows velocity and the controller convention, chords
// stay off the clamp, identical notes sound alike, there is no DC, every
// percussion key sounds, and the listing in docs/gm-bank.md matches the bank.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/synth.h"
#include "host/song_writer.h"
#include "songc/gm_drums.h"
#include "songc/patch.h"

namespace pel {
namespace {

constexpr uint32_t kRate = 44100;
constexpr int kMelodic = 128;

const char* const kFamilies[16] = {
    "Piano", "Chromatic percussion", "Organ", "Guitar", "Bass", "Strings", "Ensemble",
    "Brass", "Reed", "Pipe", "Synth lead", "Synth pad", "Synth effects", "Ethnic",
    "Percussive", "Sound effects",
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct GmBank {
  std::string text;
  Patch patch;
  std::vector<uint8_t> bank;       // the melodic programs and the drums, as the text holds them
  std::vector<uint8_t> drum_bank;  // the drum programs alone, numbered from 0
  std::string error;

  int program(const std::string& name) const {
    for (size_t i = 0; i < patch.programs.size(); ++i)
      if (patch.programs[i].name == name) return static_cast<int>(i);
    return -1;
  }
};

const GmBank& gm_bank() {
  static const GmBank* bank = [] {
    auto* b = new GmBank;
    b->text = read_file(std::string(PELODRINE_SOURCE_DIR) + "/banks/gm.txt");
    bool ok = patch_parse(b->text, "banks/gm.txt", &b->patch, &b->error);
    if (!ok && b->error.find("more than 128 programs") != std::string::npos) {
      // A parser that stops at the 128 program-change numbers: read the drum
      // programs, which only the compiler's drum map reaches, on their own.
      const size_t split = b->text.find("\n# ---- Drum groups");
      Patch drums;
      ok = split != std::string::npos &&
           patch_parse(b->text.substr(0, split), "banks/gm.txt", &b->patch, &b->error) &&
           patch_parse(b->text.substr(split), "banks/gm.txt (drums)", &drums, &b->error);
      if (ok) {
        b->error.clear();
        for (PatchProgram& d : drums.programs) b->patch.programs.push_back(std::move(d));
      }
    }
    if (ok) {
      std::vector<ProgramDef> defs;
      for (const PatchProgram& p : b->patch.programs) defs.push_back(p.def);
      b->bank = song_bank_bytes(defs);
      if (defs.size() > kMelodic) {
        defs.erase(defs.begin(), defs.begin() + kMelodic);
        b->drum_bank = song_bank_bytes(defs);
      }
    }
    return b;
  }();
  return *bank;
}

// The controllers the compiler sends after a program change, at their General
// MIDI defaults: no modulation, bend centred, pan centred, reverb 40, no chorus,
// channel volume 100.
struct Controllers {
  uint8_t mod = 0, bend = 64, pan = 64, reverb = 40, chorus = 0, volume = 100;
  bool dry = false;  // reverb and delay off in the globals, to time a sound's own decay
};

// One engine per player, started afresh for every measurement. A program change
// reaches programs 0..127 only: the drum programs, which the compiler places in
// a song's own bank, play from a bank of their own.
class GmPlayer {
 public:
  void start(int program, const Controllers& c = {}) {
    const GmBank& b = gm_bank();
    const std::vector<uint8_t>& bank = program < kMelodic ? b.bank : b.drum_bank;
    if (program >= kMelodic) program -= kMelodic;
    // The noise is seeded, so that a measurement of a noisy sound is the same on every run.
    synth_seed_noise(*e_, 1);
    synth_init(*e_, bank.data(), kRate, static_cast<uint32_t>(bank.size()));
    std::vector<uint8_t> globals = b.patch.globals;
    if (c.dry) globals[3] = 0, globals[4] = 64;  // reverb input gain 0, delay mix off
    synth_set_globals(*e_, globals.data());
    midi({0xc0, static_cast<uint8_t>(program), 0xb0, 1, c.mod, 2, c.bend, 3, c.pan, 4, c.reverb,
          5, c.chorus, 7, c.volume});
  }
  void midi(std::vector<uint8_t> bytes) {
    bytes.push_back(0xfd);
    synth_process_midi(*e_, bytes.data());
  }
  void note_on(int note, int velocity) {
    midi({0x90, static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)});
  }
  void note_off(int note) { midi({0x90, static_cast<uint8_t>(note), 0}); }
  // Appends seconds of stereo output to out (interleaved left, right).
  void render(double seconds, std::vector<float>* out) {
    const uint32_t n = static_cast<uint32_t>(seconds * kRate);
    const size_t at = out->size();
    out->resize(at + 2 * n);
    synth_render(*e_, out->data() + at, n);
  }
  // The evaluated voice parameters of channel 1's first voice, or null.
  const float* voice_params() const {
    for (int v = 0; v < kVoices; ++v)
      if (e_->voice_to_channel[v] == 0) return e_->voice_params[v];
    return nullptr;
  }

 private:
  std::unique_ptr<SynthEngine> e_ = std::make_unique<SynthEngine>();
};

double loudness(const std::vector<float>& s) {
  ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
  ebur128_add_frames_float(st, s.data(), s.size() / 2);
  double lufs = -HUGE_VAL;
  ebur128_loudness_global(st, &lufs);
  ebur128_destroy(&st);
  return lufs;
}

float peak(const std::vector<float>& s) {
  float m = 0;
  for (float x : s) m = std::max(m, std::fabs(x));
  return m;
}

// A note in the register the program is usually played in.
int test_note(int program) {
  switch (program) {
    case 42: case 47: case 57: case 70: case 116: return 48;  // cello, timpani, trombone, bassoon, taiko
    case 43: case 58: case 67: return 41;                     // contrabass, tuba, baritone sax
    default: break;
  }
  static const int kFamilyNote[16] = {60, 72, 60, 55, 40, 64, 60, 60,
                                      62, 72, 67, 60, 60, 60, 60, 60};
  return kFamilyNote[program / 8];
}

// One note held for a second, then a second of release.
std::vector<float> play_note(GmPlayer& p, int program, int note, int velocity,
                             double hold = 1.0, double tail = 1.0, const Controllers& c = {}) {
  std::vector<float> out;
  p.start(program, c);
  p.note_on(note, velocity);
  p.render(hold, &out);
  p.note_off(note);
  p.render(tail, &out);
  return out;
}

TEST(GmBank, HoldsTheGmProgramsThenTheDrumGroupsAndTheKit) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  ASSERT_GE(b.patch.programs.size(), static_cast<size_t>(kMelodic + kDrumGroups + 1));
  EXPECT_EQ(b.patch.programs[0].name, "acoustic_grand_piano");
  EXPECT_EQ(b.patch.programs[127].name, "gunshot");
  for (int g = 0; g < kDrumGroups; ++g)
    EXPECT_GE(b.program(kDrumGroupPrograms[g]), kMelodic) << kDrumGroupPrograms[g];
  EXPECT_GE(b.program(kDrumKitProgram), kMelodic);
  for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(b.patch.channel_program[ch], -1);
  EXPECT_TRUE(b.patch.texts.empty());
}

TEST(GmBank, DocumentListsTheBank) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  // The family comments of the bank text, in order, each opening eight programs.
  std::vector<std::string> families;
  std::istringstream text(b.text);
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("# ---- ", 0) != 0) continue;
    const size_t paren = line.find(" (");
    families.push_back(line.substr(7, paren == std::string::npos ? paren : paren - 7));
  }
  ASSERT_GE(families.size(), 16u);
  for (int f = 0; f < 16; ++f) EXPECT_EQ(families[f], kFamilies[f]);

  std::string expected;
  for (size_t i = 0; i < b.patch.programs.size(); ++i) {
    const std::string& name = b.patch.programs[i].name;
    const char* family = i < kMelodic ? kFamilies[i / 8]
                         : name == kDrumKitProgram ? "Drum kit"
                                                   : "Drum group";
    expected += "| " + std::to_string(i) + " | `" + name + "` | " + family + " |\n";
  }
  std::string listed;
  std::istringstream doc(read_file(std::string(PELODRINE_SOURCE_DIR) + "/docs/gm-bank.md"));
  for (std::string line; std::getline(doc, line);)
    if (line.size() > 2 && line[0] == '|' && std::isdigit(static_cast<unsigned char>(line[2])))
      listed += line + "\n";
  EXPECT_EQ(listed, expected) << "docs/gm-bank.md is stale: run python3 banks/make_gm.py";
}

// A note of every program at velocity 100 lies within 3 LU of the bank's median;
// softer is quieter; and nothing leaves DC behind.
TEST(GmBank, NotesAreBalancedVelocitySensitiveAndFreeOfDc) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  GmPlayer player;
  std::vector<double> lufs(kMelodic);
  for (int p = 0; p < kMelodic; ++p) {
    const std::string& name = b.patch.programs[p].name;
    const std::vector<float> out = play_note(player, p, test_note(p), 100);
    lufs[p] = loudness(out);
    double sum_l = 0, sum_r = 0;
    for (size_t i = 0; i < out.size(); i += 2) sum_l += out[i], sum_r += out[i + 1];
    const double frames = static_cast<double>(out.size() / 2);
    EXPECT_LT(std::fabs(sum_l / frames), 1e-3) << name << ": DC on the left";
    EXPECT_LT(std::fabs(sum_r / frames), 1e-3) << name << ": DC on the right";

    const double soft = loudness(play_note(player, p, test_note(p), 50));
    EXPECT_LT(soft, lufs[p] - 3.0) << name << ": velocity 50 is not quieter than 100";
  }
  if (const char* path = std::getenv("PEL_GM_LEVELS")) {
    // Measurements for banks/make_gm.py --tune.
    FILE* f = std::fopen(path, "w");
    for (int p = 0; p < kMelodic && f; ++p)
      std::fprintf(f, "%s %.2f\n", b.patch.programs[p].name.c_str(), lufs[p]);
    if (f) std::fclose(f);
  }
  std::vector<double> sorted = lufs;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[kMelodic / 2 - 1] + sorted[kMelodic / 2]) / 2;
  std::printf("GM bank loudness: median %.2f LUFS, min %.2f, max %.2f\n", median, sorted.front(),
              sorted.back());
  for (int p = 0; p < kMelodic; ++p)
    EXPECT_NEAR(lufs[p], median, 3.0) << b.patch.programs[p].name;
}

// The same note played again later on the same channel comes out at the same
// level: nothing (an LFO, an oscillator's phase, the chorus) runs free between
// notes. The starts are irregular so that no period of a free-running part can
// line up with them; a program with a noise oscillator may vary a little more.
TEST(GmBank, IdenticalNotesComeOutAlike) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  constexpr double kStarts[4] = {0.0, 2.1, 4.35, 10.0};
  constexpr double kHold = 0.5;
  GmPlayer player;
  for (int p = 0; p < kMelodic; ++p) {
    const ProgramDef& def = b.patch.programs[p].def;
    bool noise = false;
    for (int byte : {2, 8, 14}) noise = noise || def.params[byte] == 4;  // osc wave: noise
    std::vector<float> out;
    player.start(p);
    double levels_db[4];
    double now = 0;
    for (int i = 0; i < 4; ++i) {
      player.render(kStarts[i] - now, &out);
      const size_t from = out.size();
      player.note_on(test_note(p), 100);
      player.render(kHold, &out);
      player.note_off(test_note(p));
      double sum = 0;
      for (size_t j = from; j < out.size(); ++j) sum += static_cast<double>(out[j]) * out[j];
      levels_db[i] = 10 * std::log10(sum / static_cast<double>(out.size() - from) + 1e-30);
      now = kStarts[i] + kHold;
    }
    const auto [lo, hi] = std::minmax_element(levels_db, levels_db + 4);
    EXPECT_LT(*hi - *lo, noise ? 2.0 : 1.0) << b.patch.programs[p].name;
  }
}

TEST(GmBank, EightNoteChordsAtFullVelocityStayOffTheClamp) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  GmPlayer player;
  float worst = 0;
  for (int p = 0; p < kMelodic; ++p) {
    const int root = test_note(p) - 12;
    static const int kChord[8] = {0, 7, 12, 16, 19, 24, 28, 31};
    std::vector<float> out;
    player.start(p);
    for (int i : kChord) player.note_on(root + i, 127);
    player.render(1.0, &out);
    for (int i : kChord) player.note_off(root + i);
    player.render(0.5, &out);
    const float m = peak(out);
    worst = std::max(worst, m);
    EXPECT_LT(m, 1.0f) << b.patch.programs[p].name;
  }
  std::printf("GM bank: highest peak of an 8-note chord %.3f (%.2f dBFS)\n", worst,
              20 * std::log10(worst));
}

// Controller 2 bends by 2 semitones either way, controller 1 brings in vibrato:
// read from the voice's evaluated transposition, in every melodic program.
TEST(GmBank, PitchBendSpansTwoSemitonesAndTheWheelAddsVibrato) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  GmPlayer player;
  for (int p = 0; p < kMelodic; ++p) {
    const std::string& name = b.patch.programs[p].name;
    float transpose[3];
    const uint8_t bends[3] = {0, 64, 127};
    for (int i = 0; i < 3; ++i) {
      Controllers c;
      c.bend = bends[i];
      player.start(p, c);
      player.note_on(60, 100);
      std::vector<float> out;
      player.render(128.0 / kRate, &out);
      const float* v = player.voice_params();
      ASSERT_NE(v, nullptr) << name;
      transpose[i] = v[1];
    }
    EXPECT_NEAR(transpose[1] - transpose[0], 2.0, 0.02) << name;
    EXPECT_NEAR(transpose[2] - transpose[1], 2.0, 0.05) << name;

    // Over a third of a second (two vibrato cycles) the wheel moves the pitch by
    // about a semitone, peak to peak.
    Controllers wheel;
    wheel.mod = 127;
    player.start(p, wheel);
    player.note_on(60, 100);
    float lo = 1e9f, hi = -1e9f;
    std::vector<float> out;
    for (int frame = 0; frame < 120; ++frame) {
      player.render(128.0 / kRate, &out);
      lo = std::min(lo, player.voice_params()[1]);
      hi = std::max(hi, player.voice_params()[1]);
    }
    EXPECT_GT(hi - lo, 0.6f) << name;
  }
}

// The period of the left channel's strongest repetition between lags lo and hi,
// refined between samples by a parabola through the peak.
double period(const std::vector<float>& s, int lo, int hi) {
  const size_t n = s.size() / 2 - hi;
  auto corr = [&](int lag) {
    double c = 0;
    for (size_t i = 0; i < n; ++i) c += s[2 * i] * s[2 * (i + lag)];
    return c;
  };
  int best = lo;
  double best_c = -HUGE_VAL;
  for (int lag = lo; lag <= hi; ++lag) {
    const double c = corr(lag);
    if (c > best_c) best_c = c, best = lag;
  }
  const double a = corr(best - 1), c = corr(best + 1);
  return best + 0.5 * (a - c) / (a - 2 * best_c + c);
}

// The bend as heard: the period of a square lead's note at the three bends.
TEST(GmBank, BentNoteSoundsTwoSemitonesAway) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  const int square = b.program("lead_1_square");
  ASSERT_GE(square, 0);
  GmPlayer player;
  auto note_period = [&](uint8_t bend) {
    Controllers c;
    c.bend = bend;
    player.start(square, c);
    player.note_on(57, 100);  // 220 Hz: about 200 samples
    std::vector<float> out;
    player.render(0.2, &out);  // past the attack
    out.clear();
    player.render(0.2, &out);
    return period(out, 150, 260);
  };
  const double centre = note_period(64);
  EXPECT_NEAR(centre, kRate / 220.0, 0.5);
  EXPECT_NEAR(12 * std::log2(centre / note_period(0)), -2.0, 0.05);
  EXPECT_NEAR(12 * std::log2(centre / note_period(127)), 1.97, 0.05);
}

TEST(GmDrums, EveryPercussionKeySoundsOnItsGroupAndOnTheKit) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  EXPECT_EQ(gm_drum_note(kFirstDrumKey - 1), nullptr);
  EXPECT_EQ(gm_drum_note(kLastDrumKey + 1), nullptr);
  GmPlayer player;
  const int kit = b.program(kDrumKitProgram);
  for (int key = kFirstDrumKey; key <= kLastDrumKey; ++key) {
    const DrumNote* d = gm_drum_note(key);
    ASSERT_NE(d, nullptr) << key;
    ASSERT_LT(d->group, kDrumGroups) << key;
    EXPECT_GE(d->velocity, 1) << key;
    EXPECT_LE(d->velocity, 100) << key;
    const int program = b.program(kDrumGroupPrograms[d->group]);
    const std::vector<float> out =
        play_note(player, program, d->note, 100 * d->velocity / 100, 0.1, 0.6);
    const double lufs = loudness(out);
    EXPECT_GT(lufs, -45.0) << "key " << key << " on " << kDrumGroupPrograms[d->group];
    EXPECT_LT(peak(out), 1.0f) << key;
    std::printf("drum key %d: %s note %d, %.1f LUFS\n", key, kDrumGroupPrograms[d->group],
                d->note, lufs);
    EXPECT_GT(loudness(play_note(player, kit, key, 100, 0.1, 0.6)), -45.0) << "key " << key
                                                                           << " on the kit";
  }
}

// Seconds until the level, in windows of 5 ms, stays 30 dB below its loudest window.
double ring_time(const std::vector<float>& s) {
  constexpr size_t kWindow = kRate / 200;
  std::vector<double> energy;
  for (size_t i = 0; i + 2 * kWindow <= s.size(); i += 2 * kWindow) {
    double sum = 0;
    for (size_t j = i; j < i + 2 * kWindow; ++j) sum += s[j] * s[j];
    energy.push_back(sum);
  }
  const double limit = *std::max_element(energy.begin(), energy.end()) / 1000;
  size_t last = 0;
  for (size_t w = 0; w < energy.size(); ++w)
    if (energy[w] > limit) last = w;
  return (last + 1) * 0.005;
}

// Within a group the key routes make the instruments: a closed hat is shorter
// than a pedal hat, which is shorter than an open one; the toms rise from the
// floor tom to the high tom; the short drums are short.
TEST(GmDrums, GroupNotesMakeTheirInstruments) {
  const GmBank& b = gm_bank();
  ASSERT_TRUE(b.error.empty()) << b.error;
  GmPlayer player;
  Controllers dry;
  dry.dry = true;
  auto play_key = [&](int key, double hold, double tail) {
    const DrumNote* d = gm_drum_note(key);
    return play_note(player, b.program(kDrumGroupPrograms[d->group]), d->note, 100, hold, tail,
                     dry);
  };
  const double closed = ring_time(play_key(42, 0.05, 1.5));
  const double pedal = ring_time(play_key(44, 0.05, 1.5));
  const double open = ring_time(play_key(46, 0.05, 1.5));
  EXPECT_LT(closed, pedal);
  EXPECT_LT(pedal * 2, open);

  double last = 0;
  for (int key : {41, 43, 45, 47, 48, 50}) {
    std::vector<float> out = play_key(key, 0.4, 0);
    out.erase(out.begin(), out.begin() + 2 * kRate * 3 / 20);  // after the pitch drop
    const double hz = kRate / period(out, 100, 1000);
    EXPECT_GT(hz, last * 1.1) << "tom key " << key;
    last = hz;
  }

  // Kicks, snares, the clap and the cowbell are over within a few tenths of a
  // second dry, as a drum kit's are: their length in a song is the room's.
  for (int key : {35, 36, 38, 39, 40, 56})
    EXPECT_LT(ring_time(play_key(key, 0.05, 1.5)), 0.4) << "key " << key;
}

}  // namespace
}  // namespace pel
