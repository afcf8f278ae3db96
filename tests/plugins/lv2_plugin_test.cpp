// The LV2 plugin as a host sees it: loaded by lilv from the build tree, fed the
// demo song's MIDI at the sequencer's sample positions, compared with the
// player's offline render; conversion to 48 kHz, reloads, errors and state.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "lv2/pelodrine_uris.h"
#include "plugins/lv2_host.h"
#include "plugins/song_events.h"

namespace pel::test {
namespace {

constexpr double kSongRate = 44100.0;
constexpr uint64_t kTail = 44100;  // a second of ring-out after the last event

// A sine that holds while the key is down: its pitch is easy to measure.
constexpr const char* kSinePatch =
    "[globals]\n"
    "master_high_cut = 127\n"
    "[program tone]\n"
    "osc1_wave = sine\n"
    "osc1_volume = 127\n"
    "env1_sustain = 127\n"
    "velocity -> env1_gain 127\n"
    "[channels]\n"
    "1 = tone\n";

std::string temp_dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/pel-lv2-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

std::string write_text(const std::string& name, const std::string& text) {
  const std::string path = temp_dir() + "/" + name;
  // Written beside and renamed, as editors save, so a reader never sees half.
  const std::string temp = path + ".new";
  std::ofstream(temp, std::ios::binary) << text;
  std::rename(temp.c_str(), path.c_str());
  return path;
}

// The demo song, its events, its sounds as a patch text file and its render.
struct Demo {
  std::vector<uint8_t> image = demo_song_image();
  SongEvents song = song_events(image);
  std::string text = patch_text_of(image);
  std::string path = write_text("demo.txt", text);
  std::vector<float> reference = song_render(image, kTail);
  uint64_t frames() const { return song.length + kTail; }
};

const Demo& demo() {
  static const Demo d;
  return d;
}

// Plays events (at 44.1 kHz positions, scaled to the instance's rate) from the
// instance's next block on, in blocks of block frames, for frames frames.
void play(Lv2Instance& inst, const std::vector<SongEvent>& events, double rate, uint64_t frames, uint32_t block) {
  size_t next = 0;
  for (uint64_t at = 0; at < frames; at += block) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, frames - at));
    for (; next < events.size(); ++next) {
      const uint64_t f = static_cast<uint64_t>(std::llround(events[next].frame * rate / kSongRate));
      if (f >= at + n) break;
      inst.midi(static_cast<uint32_t>(f - at), events[next].bytes, events[next].size);
    }
    inst.run(n);
  }
}

// Chooses a patch file and runs one block, so the new sounds are in from the
// next block on: the worker runs after a block and its bank is swapped in at
// the start of the next.
//
// Then it runs on to a host frame where the engine starts a frame of its own,
// with the song's events after it falling where the offline render has them:
// the engine takes MIDI on a grid of 128 engine frames that starts with the
// instance. At 44,100 Hz that is a multiple of 128; at another rate, a host
// frame whose engine frame is a multiple of 128 and lies so far past it that
// events at host frames rounded from the song's land on the song's frames.
void choose(Lv2Instance& inst, const std::string& path, uint32_t block) {
  const size_t logged = inst.log().size();
  inst.set_patch_file(path);
  inst.run(block);
  const double rate = inst.rate();
  const auto on_grid = [rate](uint64_t h) {
    if (rate == kSongRate) return h % 128 == 0;
    const double t = h * kSongRate / rate, e = std::ceil(t), half = 0.5 * kSongRate / rate;
    return static_cast<uint64_t>(e) % 128 == 0 && e - t >= half && e - t < 1.0 - half;
  };
  uint64_t start = inst.position();
  while (!on_grid(start)) ++start;
  if (start > inst.position()) inst.run_for(static_cast<uint32_t>(start - inst.position()), block);
  inst.clear_output();
  ASSERT_EQ(inst.log().size(), logged + 1);
  EXPECT_EQ(inst.log().back(), "pelodrine: loaded " + path + "\n");
}

std::vector<float> interleave(const Lv2Instance& inst_const) {
  auto& inst = const_cast<Lv2Instance&>(inst_const);
  std::vector<float> out(inst.left().size() * 2);
  for (size_t i = 0; i < inst.left().size(); ++i) {
    out[2 * i] = inst.left()[i];
    out[2 * i + 1] = inst.right()[i];
  }
  return out;
}

// The first frame at which two renders differ, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i / 2);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(n / 2);
}

// Frequency from rising zero crossings between from and to, interpolated.
double frequency(const std::vector<float>& x, double rate, size_t from, size_t to) {
  double first = -1, last = -1;
  int cycles = -1;
  for (size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++cycles;
    }
  }
  return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

// Plays an A4 for a fifth of a second at the song rate, in blocks of block
// frames, and measures its pitch.
double note_pitch(Lv2Instance& inst, uint32_t block) {
  const uint8_t on[] = {0x90, 69, 100}, off[] = {0x80, 69, 0};
  inst.clear_output();
  inst.midi(0, on, 3);
  inst.run_for(8820, block);
  inst.midi(0, off, 3);
  inst.run(block);
  return frequency(inst.left(), kSongRate, 2205, 8820);
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / (to - from)) : 0.0;
}

double loudness(const std::vector<float>& left, const std::vector<float>& right, double rate) {
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I);
  std::vector<float> frames(left.size() * 2);
  for (size_t i = 0; i < left.size(); ++i) {
    frames[2 * i] = left[i];
    frames[2 * i + 1] = right[i];
  }
  ebur128_add_frames_float(st, frames.data(), left.size());
  double lufs = 0;
  ebur128_loudness_global(st, &lufs);
  ebur128_destroy(&st);
  return lufs;
}

// The value of x (at 44.1 kHz) at a fractional frame, windowed-sinc interpolated.
double interpolate(const std::vector<float>& x, double t) {
  constexpr int kHalf = 24;
  const long base = static_cast<long>(std::floor(t));
  double sum = 0;
  for (long k = base - kHalf + 1; k <= base + kHalf; ++k) {
    if (k < 0 || k >= static_cast<long>(x.size())) continue;
    const double d = t - k;
    const double sinc = d == 0 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
    const double window = 0.5 + 0.5 * std::cos(M_PI * d / kHalf);
    sum += x[k] * sinc * window;
  }
  return sum;
}

// The delay in host frames at which converted (at rate) best matches
// reference (at 44.1 kHz), searched in 0..max_delay over a window of frames
// from start; *best_correlation gets the normalised correlation there.
double measured_delay(const std::vector<float>& converted, const std::vector<float>& reference, double rate,
                      size_t start, size_t frames, int max_delay, double* best_correlation) {
  const double step = kSongRate / rate;
  // The reference on the host's frame grid, once; a delay is then a shift.
  std::vector<double> ref(frames + max_delay + 1);
  for (size_t i = 0; i < ref.size(); ++i) {
    const double t = (static_cast<double>(start) + i - max_delay) * step;
    ref[i] = t < 0 ? 0.0 : interpolate(reference, t);
  }
  std::vector<double> score(max_delay + 1);
  for (int d = 0; d <= max_delay; ++d) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < frames; ++i) {
      const double y = converted[start + i];
      const double x = ref[i + max_delay - d];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    score[d] = xy / std::sqrt(xx * yy + 1e-30);
  }
  const int best = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
  *best_correlation = score[best];
  if (best == 0 || best == max_delay) return best;
  // The peak between frames, from the parabola through its neighbours.
  const double a = score[best - 1], b = score[best], c = score[best + 1];
  return best + 0.5 * (a - c) / (a - 2 * b + c);
}

class Lv2Plugin : public ::testing::Test {
 protected:
  Lv2World world;
};

TEST_F(Lv2Plugin, LilvFindsTheInstrumentWithItsPortsAndExtensions) {
  const LilvPlugin* p = world.plugin();
  ASSERT_NE(p, nullptr) << "no " PELODRINE_LV2_URI " in LV2_PATH";
  LilvWorld* w = world.world();
  auto uri = [w](const char* s) { return lilv_new_uri(w, s); };

  LilvNode* name = lilv_plugin_get_name(p);
  EXPECT_STREQ(lilv_node_as_string(name), "Pelodrine");
  lilv_node_free(name);
  EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_class_get_uri(lilv_plugin_get_class(p))), LV2_CORE__InstrumentPlugin);
  // The fixed ports first; the sound parameters follow (lv2_sound_test.cpp).
  ASSERT_GT(lilv_plugin_get_num_ports(p), 6u);

  struct PortCase {
    const char* symbol;
    const char* direction;
    const char* kind;
  };
  const PortCase ports[] = {{"control", LV2_CORE__InputPort, LV2_ATOM__AtomPort},
                            {"notify", LV2_CORE__OutputPort, LV2_ATOM__AtomPort},
                            {"out_l", LV2_CORE__OutputPort, LV2_CORE__AudioPort},
                            {"out_r", LV2_CORE__OutputPort, LV2_CORE__AudioPort},
                            {"gain", LV2_CORE__InputPort, LV2_CORE__ControlPort},
                            {"latency", LV2_CORE__OutputPort, LV2_CORE__ControlPort}};
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(ports[i].symbol);
    const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
    EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), ports[i].symbol);
    LilvNode* direction = uri(ports[i].direction);
    LilvNode* kind = uri(ports[i].kind);
    EXPECT_TRUE(lilv_port_is_a(p, port, direction));
    EXPECT_TRUE(lilv_port_is_a(p, port, kind));
    lilv_node_free(direction);
    lilv_node_free(kind);
  }
  LilvNode* midi_event = uri(LV2_MIDI__MidiEvent);
  EXPECT_TRUE(lilv_port_supports_event(p, lilv_plugin_get_port_by_index(p, 0), midi_event));
  lilv_node_free(midi_event);

  LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
  lilv_port_get_range(p, lilv_plugin_get_port_by_index(p, 4), &def, &min, &max);
  ASSERT_TRUE(def && min && max);
  EXPECT_EQ(lilv_node_as_float(def), 0.0f);
  EXPECT_EQ(lilv_node_as_float(min), -60.0f);
  EXPECT_EQ(lilv_node_as_float(max), 12.0f);
  lilv_node_free(def);
  lilv_node_free(min);
  lilv_node_free(max);
  EXPECT_EQ(lilv_plugin_get_latency_port_index(p), 5u);

  // Only the URID map is required: without a worker (lv2bench, say) the sounds
  // come from the session.
  LilvNodes* required = lilv_plugin_get_required_features(p);
  LilvNodes* optional = lilv_plugin_get_optional_features(p);
  LilvNode* map = uri(LV2_URID__map);
  LilvNode* schedule = uri(LV2_WORKER__schedule);
  EXPECT_TRUE(lilv_nodes_contains(required, map));
  EXPECT_EQ(lilv_nodes_size(required), 1u);
  EXPECT_TRUE(lilv_nodes_contains(optional, schedule));
  lilv_nodes_free(required);
  lilv_nodes_free(optional);
  lilv_node_free(map);
  lilv_node_free(schedule);
  for (const char* ext : {LV2_WORKER__interface, LV2_STATE__interface}) {
    LilvNode* node = uri(ext);
    EXPECT_TRUE(lilv_plugin_has_extension_data(p, node)) << ext;
    lilv_node_free(node);
  }

  // The file property, writable, a path: a generic UI's file chooser.
  LilvNode* writable = uri(LV2_PATCH__writable);
  LilvNode* property = uri(PELODRINE_LV2_PATCH_FILE);
  LilvNode* range = uri("http://www.w3.org/2000/01/rdf-schema#range");
  LilvNode* path = uri(LV2_ATOM__Path);
  LilvNodes* writables = lilv_plugin_get_value(p, writable);
  EXPECT_TRUE(writables != nullptr && lilv_nodes_contains(writables, property));
  EXPECT_TRUE(lilv_world_ask(w, property, range, path));
  lilv_nodes_free(writables);
  for (LilvNode* n : {writable, property, range, path}) lilv_node_free(n);
}

TEST_F(Lv2Plugin, AtTheSongRateTheSongEqualsTheOfflineRenderBitForBit) {
  const Demo& d = demo();
  ASSERT_FALSE(d.song.events.empty());
  for (const uint32_t block : {1u, 64u, 333u, 4096u}) {
    SCOPED_TRACE("block " + std::to_string(block));
    Lv2Instance inst(world, kSongRate);
    ASSERT_TRUE(inst.ok());
    // One host hands its sequences over aligned to 4 bytes, not 8; the
    // sanitizer build sees any read that relies on more.
    if (block == 333) inst.misalign_control();
    choose(inst, d.path, block);
    play(inst, d.song.events, kSongRate, d.frames(), block);
    EXPECT_EQ(inst.latency(), 0.0f);
    EXPECT_EQ(first_difference(interleave(inst), d.reference), -1);
    EXPECT_GT(rms(inst.left(), 0, inst.left().size()), 0.01);
  }
}

TEST_F(Lv2Plugin, TwoInstancesWithTwoPatchTextsEachEqualTheirSoloRenders) {
  const Demo& d = demo();
  // The same song with other sounds: oscillator 1 of every program a fifth up.
  const std::string other_path = write_text("other.txt", patch_text_of(d.image, 7));
  constexpr uint32_t kBlock = 333;

  Lv2Instance solo(world, kSongRate);
  choose(solo, other_path, kBlock);
  play(solo, d.song.events, kSongRate, d.frames(), kBlock);

  Lv2Instance a(world, kSongRate), b(world, kSongRate);
  choose(a, d.path, kBlock);
  choose(b, other_path, kBlock);
  size_t next = 0;
  for (uint64_t at = 0; at < d.frames(); at += kBlock) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBlock, d.frames() - at));
    for (; next < d.song.events.size() && d.song.events[next].frame < at + n; ++next) {
      const SongEvent& e = d.song.events[next];
      a.midi(static_cast<uint32_t>(e.frame - at), e.bytes, e.size);
      b.midi(static_cast<uint32_t>(e.frame - at), e.bytes, e.size);
    }
    a.run(n);
    b.run(n);
  }
  EXPECT_EQ(first_difference(interleave(a), d.reference), -1);
  EXPECT_EQ(first_difference(interleave(b), interleave(solo)), -1);
  EXPECT_NE(first_difference(interleave(a), interleave(b)), -1);
}

TEST_F(Lv2Plugin, At48kHzPitchLoudnessAndLatencyFollowTheSongRate) {
  const Demo& d = demo();
  constexpr double kRate = 48000.0;
  const std::string sine = write_text("sine.txt", kSinePatch);
  const uint8_t on[] = {0x90, 69, 100};

  // A held note: the same pitch at both rates.
  double hz[2];
  const double rates[2] = {kSongRate, kRate};
  for (int k = 0; k < 2; ++k) {
    Lv2Instance inst(world, rates[k]);
    choose(inst, sine, 256);
    inst.midi(0, on, 3);
    inst.run_for(static_cast<uint32_t>(rates[k]), 256);
    const size_t n = inst.left().size();
    hz[k] = frequency(inst.left(), rates[k], n / 4, n);
  }
  ASSERT_GT(hz[0], 20.0);
  EXPECT_LT(std::fabs(1200.0 * std::log2(hz[1] / hz[0])), 1.0) << hz[0] << " Hz, " << hz[1] << " Hz";

  // The song: as loud, and delayed by what the latency port says.
  Lv2Instance inst(world, kRate);
  choose(inst, d.path, 256);
  const uint64_t frames = static_cast<uint64_t>(std::ceil(d.frames() * kRate / kSongRate));
  play(inst, d.song.events, kRate, frames, 256);
  const double latency = inst.latency();
  ASSERT_GT(latency, 0.0);
  std::vector<float> ref_left(d.reference.size() / 2), ref_right(d.reference.size() / 2);
  for (size_t i = 0; i < ref_left.size(); ++i) {
    ref_left[i] = d.reference[2 * i];
    ref_right[i] = d.reference[2 * i + 1];
  }
  const double lu_ref = loudness(ref_left, ref_right, kSongRate);
  const double lu = loudness(inst.left(), inst.right(), kRate);
  EXPECT_LT(std::fabs(lu - lu_ref), 0.2) << lu << " LUFS against " << lu_ref;

  double correlation = 0;
  const size_t start = static_cast<size_t>(kRate);  // a second in, where the song sounds
  const double delay = measured_delay(inst.left(), ref_left, kRate, start, static_cast<size_t>(kRate / 4),
                                      static_cast<int>(latency) * 2 + 64, &correlation);
  EXPECT_GT(correlation, 0.99);
  EXPECT_NEAR(delay, latency, 1.0) << "measured " << delay << " frames, reported " << latency;
}

TEST_F(Lv2Plugin, AnEditedFileIsHeardWithinASecondAndABrokenOneKeepsTheSounds) {
  constexpr uint32_t kBlock = 256;
  const std::string path = write_text("edited.txt", kSinePatch);
  Lv2Instance inst(world, kSongRate);
  choose(inst, path, kBlock);

  const auto note_hz = [&inst] { return note_pitch(inst, kBlock); };
  const double before = note_hz();
  ASSERT_GT(before, 20.0);
  // The host's file chooser learns the file from the block the sounds came in.
  EXPECT_EQ(inst.notified_paths(), std::vector<std::string>{path});

  std::string up = kSinePatch;
  up.insert(up.find("osc1_volume"), "osc1_transpose = 76\n");  // an octave up
  write_text("edited.txt", up);
  const size_t loads = inst.log().size();
  inst.run_for(44100 + kBlock, kBlock);
  ASSERT_EQ(inst.log().size(), loads + 1);
  EXPECT_NE(inst.log().back().find("loaded " + path), std::string::npos) << inst.log().back();
  const double after = note_hz();
  EXPECT_NEAR(after / before, 2.0, 0.01);

  // An error on line 3: said once with its place, and the octave stays.
  write_text("edited.txt", "[program tone]\nosc1_wave = sine\nosc1_volume = loud\n");
  inst.run_for(3 * 44100, kBlock);
  ASSERT_EQ(inst.log().size(), loads + 2);
  EXPECT_NE(inst.log().back().find(path + ":3:"), std::string::npos) << inst.log().back();
  EXPECT_NEAR(note_hz() / before, 2.0, 0.01);
}

TEST_F(Lv2Plugin, RestoredStatePlaysTheSameSoundsWhenTheFileHasGone) {
  const Demo& d = demo();
  const std::string path = write_text("saved.txt", d.text);
  LilvState* state = nullptr;
  {
    Lv2Instance inst(world, kSongRate);
    choose(inst, path, 64);
    state = inst.save_state();
    ASSERT_NE(state, nullptr);
  }
  ASSERT_EQ(std::remove(path.c_str()), 0);
  Lv2Instance fresh(world, kSongRate);
  fresh.restore_state(state);
  lilv_state_free(state);
  play(fresh, d.song.events, kSongRate, d.frames(), 4096);
  EXPECT_EQ(first_difference(interleave(fresh), d.reference), -1);
  EXPECT_EQ(fresh.notified_paths(), std::vector<std::string>{path});
}

TEST_F(Lv2Plugin, AFreshInstanceSoundsAndTheGainScalesIt) {
  // Channel 1 plays the factory bank's first program (lv2_sound_test.cpp holds
  // it against the library's).
  const uint8_t on[] = {0x90, 60, 110};
  double level[2];
  const float gains[2] = {0.0f, -6.0f};
  for (int k = 0; k < 2; ++k) {
    Lv2Instance inst(world, kSongRate);
    inst.set_gain_db(gains[k]);
    inst.midi(0, on, 3);
    inst.run_for(22050, 512);
    level[k] = rms(inst.left(), 0, inst.left().size());
  }
  ASSERT_GT(level[0], 1e-3);
  EXPECT_NEAR(20 * std::log10(level[1] / level[0]), -6.0, 0.01);
}


// Plays notes (key, or key + 128 for its end) at host frames into a fresh
// instance in blocks of block frames (0: sizes that vary from 0 to 699),
// choosing the patch in the first block, and returns the left channel from
// the instance's first frame; *latency gets the reported latency.
std::vector<float> notes_in_blocks(Lv2World& world, const std::string& patch, double rate, uint32_t block,
                                   const std::vector<std::pair<uint64_t, uint8_t>>& events, uint64_t frames,
                                   float* latency = nullptr) {
  Lv2Instance inst(world, rate);
  inst.set_patch_file(patch);
  size_t next = 0;
  uint32_t seed = 12345;
  for (uint64_t at = 0; at < frames;) {
    uint32_t b = block;
    if (block == 0) {
      seed = seed * 1103515245u + 12345u;
      b = (seed >> 16) % 700;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(b, frames - at));
    // An event on the frame just past a block is sent at that frame: hosts
    // put it there or in the next block, and both must sound the same.
    for (; next < events.size() && events[next].first <= at + n; ++next) {
      const uint8_t key = events[next].second;
      const uint8_t message[] = {static_cast<uint8_t>(key < 128 ? 0x90 : 0x80), static_cast<uint8_t>(key & 0x7f),
                                 static_cast<uint8_t>(key < 128 ? 100 : 0)};
      inst.midi(static_cast<uint32_t>(events[next].first - at), message, 3);
    }
    inst.run(n);
    at += n;
  }
  EXPECT_EQ(inst.log().size(), 1u);  // loaded, in the first block
  if (latency != nullptr) *latency = inst.latency();
  return inst.left();
}

TEST_F(Lv2Plugin, ANoteSoundsAtTheSameFrameWhateverTheHostsBlockSize) {
  const std::string sine = write_text("timing.txt", kSinePatch);
  // After the longest first block, in which the sounds arrive; on the first
  // and last frame of blocks and between them.
  constexpr uint64_t kFrom = 12000;
  std::vector<std::pair<uint64_t, uint8_t>> events;
  for (const auto& [at, key] : std::vector<std::pair<uint64_t, uint8_t>>{
           {63, 60}, {64, 64}, {1023, 128 + 60}, {1024, 67}, {4099, 128 + 64}, {8191, 128 + 67},
           {10007, 72}, {10008, 128 + 72}, {12345, 76}, {20000, 128 + 76}}) {
    events.emplace_back(kFrom + at, key);
  }
  const uint32_t blocks[] = {1, 64, 256, 1024, 2048, 100, 333, 4097, 10000, 0};
  for (const double rate : {kSongRate, 48000.0, 96000.0}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const uint64_t frames = kFrom + static_cast<uint64_t>(rate / 2);
    const std::vector<float> first = notes_in_blocks(world, sine, rate, blocks[0], events, frames);
    ASSERT_GT(rms(first, kFrom, first.size()), 0.01);
    for (const uint32_t block : blocks) {
      SCOPED_TRACE("block " + std::to_string(block));
      const std::vector<float> out = notes_in_blocks(world, sine, rate, block, events, frames);
      ASSERT_EQ(out.size(), first.size());
      size_t worst = kFrom;
      for (size_t i = kFrom; i < out.size(); ++i) {
        if (std::fabs(out[i] - first[i]) > std::fabs(out[worst] - first[worst])) worst = i;
      }
      EXPECT_LT(std::fabs(out[worst] - first[worst]), 1e-5) << "the largest difference at frame " << worst;
    }

    // The sound leaves the converter as late as the latency port says: a held
    // note against the same note at 44.1 kHz (the oscillators run on from
    // the instance's start, so the tone's phase shows the stream's delay).
    constexpr uint64_t kAt = kFrom + 9600;  // a whole engine frame at 48 and 96 kHz
    const uint64_t engine_at = kAt * 44100 / static_cast<uint64_t>(rate);
    const std::vector<float> reference =
        notes_in_blocks(world, sine, kSongRate, 64, {{engine_at, 69}}, engine_at + 22050);
    for (const uint32_t block : {1u, 64u, 2048u, 333u}) {
      SCOPED_TRACE("delay, block " + std::to_string(block));
      float latency = 0;
      const std::vector<float> out = notes_in_blocks(world, sine, rate, block, {{kAt, 69}},
                                                     kAt + static_cast<uint64_t>(rate / 2), &latency);
      double correlation = 0;
      const double delay = measured_delay(out, reference, rate, kAt + static_cast<size_t>(latency),
                                          static_cast<size_t>(rate / 8), static_cast<int>(latency) * 2 + 64,
                                          &correlation);
      EXPECT_GT(correlation, 0.99);
      EXPECT_NEAR(delay, latency, 0.5) << "measured " << delay << " frames, reported " << latency;
    }
  }
}

// A held note's level over the last half of frames, after a gain of db.
double level_at_gain(Lv2World& world, float db, bool* finite) {
  const uint8_t on[] = {0x90, 60, 110};
  Lv2Instance inst(world, kSongRate);
  inst.set_gain_db(db);
  inst.midi(0, on, 3);
  inst.run_for(22050, 512);
  *finite = std::all_of(inst.left().begin(), inst.left().end(), [](float x) { return std::isfinite(x); });
  return rms(inst.left(), 11025, inst.left().size());
}

TEST_F(Lv2Plugin, TheGainPortKeepsToItsDeclaredRange) {
  bool finite = false;
  const double unity = level_at_gain(world, 0.0f, &finite);
  ASSERT_GT(unity, 1e-3);
  struct Case {
    float db;
    double heard_db;  // what is heard; -200 for silence
  };
  const Case cases[] = {{NAN, 0.0},         {INFINITY, 12.0},  {1000.0f, 12.0}, {12.0f, 12.0},
                        {-6.0f, -6.0},      {-INFINITY, -200}, {-1000.0f, -200}};
  for (const Case& c : cases) {
    SCOPED_TRACE("gain " + std::to_string(c.db) + " dB");
    const double level = level_at_gain(world, c.db, &finite);
    EXPECT_TRUE(finite);
    if (c.heard_db == -200) {
      EXPECT_EQ(level, 0.0);
    } else {
      EXPECT_NEAR(20 * std::log10(level / unity), c.heard_db, 0.01);
    }
  }
}

TEST_F(Lv2Plugin, ALoneSystemResetStopsTheVoicesAndTheInstrumentPlaysOn) {
  const std::string sine = write_text("reset.txt", kSinePatch);
  const uint8_t on[] = {0x90, 69, 100}, reset[] = {0xff};
  double after[2];
  for (int k = 0; k < 2; ++k) {
    Lv2Instance inst(world, kSongRate);
    choose(inst, sine, 256);
    inst.midi(0, on, 3);
    inst.run_for(4096, 256);
    if (k == 1) inst.midi(0, reset, 1);
    inst.clear_output();
    inst.run_for(4096, 256);
    after[k] = rms(inst.left(), 256, inst.left().size());
    if (k == 1) {
      // The engine starts over with the bank's programs: a new note sounds.
      inst.clear_output();
      inst.midi(0, on, 3);
      inst.run_for(4096, 256);
      EXPECT_NEAR(frequency(inst.left(), kSongRate, 1024, 4096), 440.0, 1.0);
    }
  }
  EXPECT_GT(after[0], 0.01);  // held, without the reset
  EXPECT_LT(after[1], 1e-6);
}

// Object bodies (an id and a type, then properties: key, context, value atom)
// built by hand, as a careless host might send them.
struct BodyWriter {
  std::vector<uint8_t> bytes;
  void u32(uint32_t v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    bytes.insert(bytes.end(), b, b + 4);
  }
  void raw(const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), b, b + n);
  }
  void pad() {
    while (bytes.size() % 8 != 0) bytes.push_back(0);
  }
};

TEST_F(Lv2Plugin, AHostMessageThatRunsPastItsEndIsIgnoredAndSaidOnce) {
  const uint32_t object = world.map(LV2_ATOM__Object), urid = world.map(LV2_ATOM__URID);
  const uint32_t path_type = world.map(LV2_ATOM__Path), midi = world.map(LV2_MIDI__MidiEvent);
  const uint32_t set = world.map(LV2_PATCH__Set), property = world.map(LV2_PATCH__property);
  const uint32_t value = world.map(LV2_PATCH__value), file = world.map(PELODRINE_LV2_PATCH_FILE);
  // A patch:Set head and its property: the file.
  auto head = [&](BodyWriter& w) {
    w.u32(0);
    w.u32(set);
    w.u32(property);
    w.u32(0);
    w.u32(4);
    w.u32(urid);
    w.u32(file);
    w.pad();
  };
  struct Case {
    const char* what;
    uint32_t type;     // of the event
    uint32_t claimed;  // the event's claimed size; 0: what it holds
    std::vector<uint8_t> body;
  };
  std::vector<Case> cases;
  {
    BodyWriter w;
    head(w);
    w.u32(value);
    w.u32(0);
    w.u32(4000);  // a 4-byte path that claims 4000
    w.u32(path_type);
    w.raw("/x\0", 4);
    cases.push_back({"a value claims more than the object holds", object, 0, w.bytes});
  }
  {
    BodyWriter w;
    head(w);
    w.u32(value);
    w.u32(0);
    w.u32(5);  // the value's header cut in half
    cases.push_back({"a value header cut in half", object, 0, w.bytes});
  }
  {
    BodyWriter w;
    w.u32(0);
    w.u32(set);
    w.u32(property);
    w.u32(0);
    w.u32(4);
    w.u32(urid);
    w.raw("\x01\x00", 2);  // the URID's body cut short
    cases.push_back({"a URID body cut short", object, 0, w.bytes});
  }
  cases.push_back({"an object shorter than its head", object, 0, {1, 0, 0, 0}});
  cases.push_back({"an event that claims more than the sequence holds", midi, 4000, {0x90, 60, 100}});

  const uint8_t on[] = {0x90, 60, 110};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lv2Instance inst(world, kSongRate);
    const uint32_t size = static_cast<uint32_t>(c.body.size());
    for (int twice = 0; twice < 2; ++twice) {
      inst.raw_event(0, c.type, c.claimed != 0 ? c.claimed : size, c.body.data(), size);
      inst.run(256);
    }
    ASSERT_EQ(inst.log().size(), 1u) << (inst.log().empty() ? "" : inst.log().back());
    EXPECT_NE(inst.log()[0].find("ignored a message from the host"), std::string::npos) << inst.log()[0];
    // And it plays on.
    inst.clear_output();
    inst.midi(0, on, 3);
    inst.run_for(4096, 256);
    EXPECT_GT(rms(inst.left(), 0, inst.left().size()), 1e-3);
  }
}

// Runs f on another thread; a call that has not returned within ten seconds
// is a failure (unblock then releases it, so the test can end).
template <typename F>
bool returns_promptly(F f, const std::function<void()>& unblock) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  unblock();
  done.wait();
  return false;
}

TEST_F(Lv2Plugin, APathThatIsNoReadableFileIsRefusedAtOnceWithItsReason) {
  const std::string dir = temp_dir();
  const std::string fifo = dir + "/fifo.txt", loop = dir + "/loop.txt", dangling = dir + "/dangling.txt";
  mkfifo(fifo.c_str(), 0600);
  symlink(loop.c_str(), loop.c_str());
  symlink((dir + "/gone.txt").c_str(), dangling.c_str());
  // A writer that opens the FIFO lets a reader stuck in open() go.
  const auto open_writer = [&fifo] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  };
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {{dir + "/missing.txt", "No such file or directory"},
                        {dangling, "a symbolic link to " + dir + "/gone.txt, which does not exist"},
                        {loop, "Too many levels of symbolic links"},
                        {dir, "a folder, not a file"},
                        {fifo, "a FIFO, not a file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Lv2Instance inst(world, kSongRate);
    ASSERT_TRUE(returns_promptly(
        [&inst, &c] {
          inst.set_patch_file(c.path);
          inst.run(64);
        },
        open_writer));
    ASSERT_EQ(inst.log().size(), 1u);
    EXPECT_NE(inst.log()[0].find(c.path + ": cannot read the patch text: " + c.why), std::string::npos)
        << inst.log()[0];
  }

  // A session saved with the FIFO as its file (and no text: none loaded) is
  // saved and restored without waiting on it; the worker then refuses it.
  Lv2Instance chooser(world, kSongRate);
  chooser.set_patch_file(fifo);
  ASSERT_TRUE(returns_promptly([&chooser] { chooser.run(64); }, open_writer));
  LilvState* state = nullptr;
  ASSERT_TRUE(returns_promptly([&] { state = chooser.save_state(); }, open_writer));
  ASSERT_NE(state, nullptr);
  Lv2Instance restored(world, kSongRate);
  ASSERT_TRUE(returns_promptly([&] { restored.restore_state(state); }, open_writer));
  lilv_state_free(state);
  ASSERT_TRUE(returns_promptly([&restored] { restored.run(64); }, open_writer));
  ASSERT_EQ(restored.log().size(), 1u);
  EXPECT_NE(restored.log()[0].find("a FIFO, not a file"), std::string::npos) << restored.log()[0];
  std::remove(fifo.c_str());
  std::remove(loop.c_str());
  std::remove(dangling.c_str());
}

TEST_F(Lv2Plugin, APatchTextWithNoProgramsKeepsTheSoundsWithOneMessage) {
  constexpr uint32_t kBlock = 256;
  const std::string path = write_text("emptied.txt", kSinePatch);
  Lv2Instance inst(world, kSongRate);
  choose(inst, path, kBlock);
  const auto note_hz = [&inst] { return note_pitch(inst, kBlock); };
  const double before = note_hz();
  ASSERT_GT(before, 20.0);
  const size_t logged = inst.log().size();
  // Emptied, as an editor that truncates first leaves it, then a text of
  // globals alone: one message for both, and the sounds stay.
  write_text("emptied.txt", "");
  inst.run_for(44100 + kBlock, kBlock);
  write_text("emptied.txt", "[globals]\nreverb_time = 10\n");
  inst.run_for(2 * 44100, kBlock);
  ASSERT_EQ(inst.log().size(), logged + 1);
  EXPECT_NE(inst.log().back().find(path + ": the patch text has no programs"), std::string::npos)
      << inst.log().back();
  EXPECT_NEAR(note_hz(), before, 0.5);
  // The next good save is picked up.
  std::string up = kSinePatch;
  up.insert(up.find("osc1_volume"), "osc1_transpose = 76\n");
  write_text("emptied.txt", up);
  inst.run_for(44100 + kBlock, kBlock);
  ASSERT_EQ(inst.log().size(), logged + 2);
  EXPECT_EQ(inst.log().back(), "pelodrine: loaded " + path + "\n");
  EXPECT_NEAR(note_hz() / before, 2.0, 0.01);
}

// Bytes the program holds from the allocator now.
size_t heap_in_use() { return mallinfo2().uordblks; }

TEST_F(Lv2Plugin, BanksOnTheirWayAreFreedAtCleanup) {
  const std::string path = write_text("leak.txt", demo().text);
  const auto reloads = [&](Lv2Instance& inst, int count) {
    for (int i = 0; i < count; ++i) {
      inst.set_patch_file(path);
      inst.run(64);
    }
  };
  {
    // The first instance's allocations of lilv and the library stay.
    Lv2Instance warm(world, kSongRate);
    reloads(warm, 2);
  }
  const size_t start = heap_in_use();
  {
    // A host that drops the worker's responses, as at shutdown.
    Lv2Instance inst(world, kSongRate);
    inst.drop_responses(true);
    reloads(inst, 200);
    ASSERT_EQ(inst.log().size(), 200u);
  }
  const size_t after_dropped = heap_in_use();
  {
    // A host whose worker queue refuses the plugin's frees: more old banks
    // than the plugin keeps slots for.
    Lv2Instance inst(world, kSongRate);
    inst.refuse_work_of_size(16);
    reloads(inst, 60);
  }
  const size_t after_refused = heap_in_use();
  // Each bank of the demo's sounds takes several kilobytes.
  EXPECT_LT(static_cast<long>(after_dropped) - static_cast<long>(start), 64 << 10);
  EXPECT_LT(static_cast<long>(after_refused) - static_cast<long>(start), 64 << 10);
}

}  // namespace
}  // namespace pel::test
