// The instrument on a bank for MIDI files, played as a keyboard plays it: the
// pitch wheel, the pedal, pan, volume and expression, modulation, program
// changes and channel 10's drums; and a MIDI file played live sounding as the
// song compiled from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/instrument.h"
#include "engine/synth.h"
#include "songc/compile.h"
#include "songc/smf.h"

namespace pel::api_test {
namespace {

constexpr uint32_t kRate = 44100;

struct Timed {
  uint32_t frame;
  std::vector<uint8_t> bytes;
};

// Interleaved stereo of frames frames, the messages sent at their frames.
std::vector<float> play(const pel_bank* bank, const std::vector<Timed>& midi, size_t frames) {
  SynthPtr s = make_synth(bank);
  // Noise from a fixed seed, so that two plays of the same messages are the same.
  synth_seed_noise(s->engine, 7);
  EXPECT_EQ(pel_synth_use_bank(s.get(), bank), PEL_OK);
  for (const Timed& m : midi) EXPECT_EQ(pel_synth_midi(s.get(), m.frame, m.bytes.data(), m.bytes.size()), PEL_OK);
  std::vector<float> out(2 * frames);
  EXPECT_EQ(pel_synth_render_float(s.get(), out.data(), frames), PEL_OK);
  return out;
}

double rms(const std::vector<float>& stereo, size_t from, size_t to, int side) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double{stereo[2 * i + side]} * stereo[2 * i + side];
  return std::sqrt(sum / static_cast<double>(to - from));
}
double rms(const std::vector<float>& stereo, size_t from, size_t to) {
  return std::hypot(rms(stereo, from, to, 0), rms(stereo, from, to, 1));
}

// The fundamental of the left side over [from, from + n), by the lag of the
// highest normalised autocorrelation between periods of 60 and 160 samples
// (275..735 Hz, around A4), refined by a parabola through its neighbours.
double pitch(const std::vector<float>& stereo, size_t from, size_t n) {
  auto r = [&](int lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < from + n; ++i) {
      const double x = stereo[2 * i], y = stereo[2 * (i + lag)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    return xy / std::sqrt(xx * yy + 1e-30);
  };
  int best = 60;
  std::vector<double> c(162);
  for (int lag = 59; lag <= 161; ++lag) c[lag] = r(lag);
  for (int lag = 60; lag <= 160; ++lag) {
    if (c[lag] > c[best]) best = lag;
  }
  const double a = c[best - 1], b = c[best], d = c[best + 1];
  const double shift = (a - d) / (2 * (a - 2 * b + d));
  return kRate / (best + shift);
}

double cents(double from, double to) { return 1200 * std::log2(to / from); }

// Zero crossings per sample of the left side over [from, to): low for a kick, high for a hi-hat.
double crossings(const std::vector<float>& stereo, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from + 1; i < to; ++i) n += (stereo[2 * i] >= 0) != (stereo[2 * (i - 1)] >= 0);
  return static_cast<double>(n) / static_cast<double>(to - from);
}

constexpr uint8_t kLead = 80;  // GM square lead: a steady tone to measure
const std::vector<uint8_t> kLeadOn = {0xc0, kLead, 0x90, 69, 100};

TEST(GmInstrument, ThePitchWheelBendsByItsRange) {
  const BankPtr bank = general_midi_bank();
  const size_t frames = kRate;
  const double plain = pitch(play(bank.get(), {{0, kLeadOn}}, frames), 11025, 8192);
  EXPECT_NEAR(plain, 440.0, 440.0 * 0.01);
  struct Case {
    const char* what;
    std::vector<uint8_t> before;  // sent before the note
    double expected_cents;
  };
  const Case cases[] = {
      {"full up, default range", {0xe0, 0x7f, 0x7f}, 200 * 8191.0 / 8192},
      {"full down, default range", {0xe0, 0x00, 0x00}, -200},
      {"half up, default range", {0xe0, 0x00, 0x60}, 100},
      {"full up, range 1 semitone", {0xb0, 101, 0, 0xb0, 100, 0, 0xb0, 6, 1, 0xe0, 0x7f, 0x7f}, 100},
      {"full up, range 12 held at 2", {0xb0, 101, 0, 0xb0, 100, 0, 0xb0, 6, 12, 0xe0, 0x7f, 0x7f}, 200 * 63.0 / 64},
      {"centre again", {0xe0, 0x7f, 0x7f, 0xe0, 0x00, 0x40}, 0},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> bytes = k.before;
    bytes.insert(bytes.end(), kLeadOn.begin(), kLeadOn.end());
    const double bent = pitch(play(bank.get(), {{0, bytes}}, frames), 11025, 8192);
    // The engine bends in 1/64 steps of its range: within 4 cents of the amount.
    EXPECT_NEAR(cents(plain, bent), k.expected_cents, 4.0) << k.what;
  }
  // A bend moves a sounding note too (the engine's set-up of a running
  // oscillator lands it some cents short of a note started bent).
  const std::vector<float> moved = play(bank.get(), {{0, kLeadOn}, {11025, {0xe0, 0x7f, 0x7f}}}, frames);
  EXPECT_NEAR(cents(plain, pitch(moved, 22050, 8192)), 200, 15.0);
  EXPECT_NEAR(cents(plain, pitch(moved, 4410, 4096)), 0, 4.0);
}

TEST(GmInstrument, ModulationAddsVibrato) {
  const BankPtr bank = general_midi_bank();
  auto spread = [&](uint8_t modulation) {
    const std::vector<float> out =
        play(bank.get(), {{0, {0xb0, 1, modulation, 0xc0, kLead, 0x90, 69, 100}}}, 2 * kRate);
    double low = 1e9, high = 0;
    for (size_t at = 22050; at + 2048 < 2 * kRate; at += 1024) {
      const double f = pitch(out, at, 1024);
      low = std::min(low, f);
      high = std::max(high, f);
    }
    return cents(low, high);
  };
  const double still = spread(0), vibrato = spread(127);
  EXPECT_LT(still, 5.0);
  EXPECT_GT(vibrato, 20.0);
}

TEST(GmInstrument, ThePedalHoldsNotesUntilItLifts) {
  const BankPtr bank = general_midi_bank();
  const std::vector<uint8_t> piano_on = {0xc0, 0, 0x90, 60, 110};
  const std::vector<uint8_t> off = {0x80, 60, 0};
  const size_t frames = 2 * kRate;
  const std::vector<float> free = play(bank.get(), {{0, piano_on}, {4410, off}}, frames);
  const std::vector<float> held =
      play(bank.get(), {{0, {0xb0, 64, 127}}, {0, piano_on}, {4410, off}}, frames);
  const std::vector<float> lifted =
      play(bank.get(), {{0, {0xb0, 64, 127}}, {0, piano_on}, {4410, off}, {22050, {0xb0, 64, 0}}}, frames);
  // Half a second after the key is let go the free note has faded to its
  // reverb; the held one sounds on.
  EXPECT_GT(rms(held, 22050, 26460), 3 * rms(free, 22050, 26460));
  EXPECT_GT(rms(lifted, 0, 22050), 0.0);
  EXPECT_EQ(std::vector<float>(held.begin(), held.begin() + 2 * 22050),
            std::vector<float>(lifted.begin(), lifted.begin() + 2 * 22050));
  EXPECT_LT(rms(lifted, 44100, 66150), rms(held, 44100, 66150) / 3) << "lifting the pedal ends the note";
  // All notes off leaves the pedal's notes to it; all sound off ends them, as
  // note-offs (a song image has no stream for a cut).
  const std::vector<float> notes_off =
      play(bank.get(), {{0, {0xb0, 64, 127}}, {0, piano_on}, {4410, {0xb0, 123, 0}}}, frames);
  EXPECT_EQ(notes_off, held);
  const std::vector<float> sound_off =
      play(bank.get(), {{0, {0xb0, 64, 127}}, {0, piano_on}, {4410, {0xb0, 120, 0}}}, frames);
  EXPECT_EQ(sound_off, free) << "as if the key had been let go without the pedal";
}

TEST(GmInstrument, PanVolumeAndExpressionShapeTheLevel) {
  const BankPtr bank = general_midi_bank();
  const size_t frames = kRate / 2;
  auto with = [&](std::vector<uint8_t> controls) {
    controls.insert(controls.end(), kLeadOn.begin(), kLeadOn.end());
    return play(bank.get(), {{0, controls}}, frames);
  };
  const std::vector<float> left = with({0xb0, 10, 0}), right = with({0xb0, 10, 127}), centre = with({});
  // Measured over the first 50 ms, before the stereo echo spreads the note.
  const size_t onset = kRate / 20;
  EXPECT_GT(rms(left, 0, onset, 0), 4 * rms(left, 0, onset, 1));
  EXPECT_GT(rms(right, 0, onset, 1), 4 * rms(right, 0, onset, 0));
  EXPECT_NEAR(rms(centre, 0, onset, 0) / rms(centre, 0, onset, 1), 1.0, 0.25);

  // The level is volume x expression: either at half gives the same sound.
  const std::vector<float> full = with({0xb0, 7, 127});
  const std::vector<float> half_volume = with({0xb0, 7, 64, 0xb0, 11, 127});
  const std::vector<float> half_expression = with({0xb0, 7, 127, 0xb0, 11, 64});
  EXPECT_EQ(half_volume, half_expression);
  EXPECT_LT(rms(half_volume, 4410, frames), 0.8 * rms(full, 4410, frames));
  // Reset all controllers brings expression back, not the volume.
  const std::vector<float> reset = with({0xb0, 7, 64, 0xb0, 11, 10, 0xb0, 121, 0});
  EXPECT_EQ(reset, half_volume);
}

TEST(GmInstrument, ProgramChangesChooseTheBanksPrograms) {
  const BankPtr bank = general_midi_bank();
  ASSERT_GE(pel_bank_program_count(bank.get()), 128);
  const size_t frames = kRate / 2;
  auto program = [&](uint8_t p) { return play(bank.get(), {{0, {0xc0, p, 0x90, 60, 100}}}, frames); };
  const std::vector<float> piano = program(0), organ = program(19), strings = program(48);
  EXPECT_NE(piano, organ);
  EXPECT_NE(piano, strings);
  EXPECT_NE(organ, strings);
  EXPECT_EQ(program(0), play(bank.get(), {{0, {0x90, 60, 100}}}, frames)) << "channels start on program 0";
  // Channel 16 is a sixteenth channel like the others: the bank has no speech texts.
  EXPECT_EQ(play(bank.get(), {{0, {0xcf, 19, 0x9f, 60, 100}}}, frames), organ);
  // Bank select changes nothing: the bank has one bank.
  EXPECT_EQ(play(bank.get(), {{0, {0xb0, 0, 1, 0xb0, 32, 3, 0xc0, 19, 0x90, 60, 100}}}, frames), organ);
}

TEST(GmInstrument, ChannelTenPlaysDrumsBesideAMelodicChannel) {
  const BankPtr bank = general_midi_bank();
  const size_t frames = kRate / 2;
  const std::vector<float> kick = play(bank.get(), {{0, {0x99, 36, 110}}}, frames);
  const std::vector<float> hat = play(bank.get(), {{0, {0x99, 42, 110}}}, frames);
  ASSERT_GT(rms(kick, 0, 4410), 0.01);
  ASSERT_GT(rms(hat, 0, 4410), 0.001);
  EXPECT_LT(crossings(kick, 0, 4410), 0.02) << "a kick is a low thump";
  EXPECT_GT(crossings(hat, 0, 4410), 0.2) << "a closed hi-hat is bright noise";
  EXPECT_LT(rms(hat, 8820, frames), rms(hat, 0, 4410) / 10) << "and short";
  // A program change on channel 10 does not leave the kit.
  EXPECT_EQ(play(bank.get(), {{0, {0xc9, 40, 0x99, 36, 110}}}, frames), kick);

  // The drums and a melody at once: each voice sounds, none moved off its channel.
  SynthPtr s = make_synth(bank.get());
  const uint8_t all[] = {0xc0, 48, 0x90, 60, 100, 0x99, 36, 110, 0x99, 42, 110};
  ASSERT_EQ(pel_synth_midi(s.get(), 0, all, sizeof all), PEL_OK);
  std::vector<float> out(2 * 256);
  ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), 256), PEL_OK);
  EXPECT_EQ(pel_synth_active_voices(s.get()), 3);
  int on_ten = 0, on_one = 0;
  for (int v = 0; v < kVoices; ++v) {
    on_ten += s->engine.voice_to_channel[v] == 9;
    on_one += s->engine.voice_to_channel[v] == 0;
  }
  EXPECT_EQ(on_ten, 2);
  EXPECT_EQ(on_one, 1);
}

TEST(GmInstrument, FactoryBankListsItsProgramsAndLoadsAsAPatchText) {
  const BankPtr bank = general_midi_bank();
  const int count = pel_bank_program_count(bank.get());
  EXPECT_GT(count, 128) << "the drum programs follow the 128 GM programs";
  EXPECT_STREQ(pel_bank_program_name(bank.get(), 0), "acoustic_grand_piano");
  EXPECT_EQ(pel_bank_program_name(bank.get(), count), nullptr);
  EXPECT_EQ(pel_bank_program_name(bank.get(), -1), nullptr);
  EXPECT_EQ(pel_bank_program_count(nullptr), 0);
  EXPECT_EQ(pel_bank_factory(nullptr), PEL_ERROR_ARGUMENT);

  std::ifstream in(std::string(PELODRINE_SOURCE_DIR) + "/banks/gm.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  const BankPtr from_text = patch_bank(text);
  ASSERT_NE(from_text, nullptr) << pel_last_error();
  EXPECT_EQ(pel_bank_program_count(from_text.get()), count);
  const std::vector<Timed> notes = {{0, {0xc0, 48, 0x90, 60, 100, 0x99, 36, 100, 0x99, 42, 100}}};
  EXPECT_EQ(play(from_text.get(), notes, kRate / 4), play(bank.get(), notes, kRate / 4));

  // A patch text that replaces a factory program plays the rest of the bank as it is.
  const BankPtr replaced = patch_bank("[program 48 mine]\nosc1_wave = pulse\n");
  ASSERT_NE(replaced, nullptr);
  EXPECT_STREQ(pel_bank_program_name(replaced.get(), 48), "mine");
  EXPECT_NE(play(replaced.get(), notes, kRate / 4), play(bank.get(), notes, kRate / 4));
  const std::vector<Timed> organ = {{0, {0xc0, 19, 0x90, 60, 100}}};
  EXPECT_EQ(play(replaced.get(), organ, kRate / 4), play(bank.get(), organ, kRate / 4));

  // A song's own programs keep the engine's messages: the pitch wheel does nothing there.
  const BankPtr own = patch_bank();
  EXPECT_EQ(pel_bank_program_count(own.get()), 2);
  EXPECT_STREQ(pel_bank_program_name(own.get(), 1), "pad");
  const std::vector<float> plain = play(own.get(), {{0, {0x90, 60, 100}}}, kRate / 4);
  EXPECT_EQ(play(own.get(), {{0, {0xe0, 0x7f, 0x7f, 0x90, 60, 100}}}, kRate / 4), plain);
}

// ---- A MIDI file live and compiled ------------------------------------------

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Plays the file's channel messages into a synth at the sample positions the
// song's pump gives their ticks: the tempo in force from each tick to the next,
// the samples the floor of the running sum, as the pump's remainder keeps it.
std::vector<float> play_live(const Smf& smf, const pel_bank* bank, uint32_t seed, size_t frames) {
  SynthPtr s = make_synth(bank);
  // The song's engine draws its noise seeds at its second initialisation
  // from the seed (a song loads, then starts playing): so does this one.
  synth_seed_noise(s->engine, seed);
  EXPECT_EQ(pel_synth_use_bank(s.get(), bank), PEL_OK);
  EXPECT_EQ(pel_synth_use_bank(s.get(), bank), PEL_OK);
  std::vector<float> out(2 * frames);
  const uint64_t divisor = uint64_t{smf.division} * 10000;
  uint64_t tempo = 500000ull * 441, last_tick = 0, sum = 0;
  size_t done = 0;
  for (const SmfEvent& e : smf.events) {
    sum += (e.tick - last_tick) * tempo;
    last_tick = e.tick;
    const size_t at = std::min<uint64_t>(sum / divisor, frames);
    if (at > done) {
      EXPECT_EQ(pel_synth_render_float(s.get(), out.data() + 2 * done, at - done), PEL_OK);
      done = at;
    }
    if (done == frames) break;
    if (e.status == kSmfMeta && e.data[0] == kMetaTempo) {
      tempo = (uint64_t{e.meta[0]} << 16 | e.meta[1] << 8 | e.meta[2]) * 441;
    }
    if (e.status >= 0x80 && e.status < 0xf0) {
      const int kind = e.status & 0xf0;
      const uint8_t bytes[3] = {e.status, e.data[0], e.data[1]};
      EXPECT_EQ(pel_synth_midi(s.get(), 0, bytes, kind == 0xc0 || kind == 0xd0 ? 2 : 3), PEL_OK);
    }
  }
  EXPECT_EQ(pel_synth_render_float(s.get(), out.data() + 2 * done, frames - done), PEL_OK);
  return out;
}

TEST(GmInstrument, AMidiFilePlayedLiveSoundsAsTheSongCompiledFromIt) {
  const char* const kFiles[] = {"tttheme2.mid", "busy_schedule.mid", "city_blues_redfarn.mid"};
  const BankPtr bank = general_midi_bank();
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> midi = read_file(std::string("/usr/share/games/openttd/baseset/openmsx/") + name);
    ASSERT_FALSE(midi.empty()) << "scripts/setup.sh installs openttd-openmsx";
    Smf smf;
    std::string error;
    ASSERT_TRUE(smf_parse(midi.data(), midi.size(), &smf, &error)) << error;
    std::vector<uint8_t> image;
    std::vector<std::string> warnings;
    ASSERT_TRUE(compile_midi(midi.data(), midi.size(), name, nullptr, "", {}, &image, &warnings, &error)) << error;

    pel_song* raw = nullptr;
    ASSERT_EQ(pel_song_open(image.data(), image.size(), &raw), PEL_OK) << pel_last_error();
    const SongPtr song(raw);
    constexpr uint32_t kSeed = 1234;
    ASSERT_EQ(pel_song_set_noise_seed(song.get(), kSeed), PEL_OK);
    const size_t frames = std::min<uint64_t>(pel_song_length(song.get()) + kRate, 40 * kRate);
    std::vector<float> compiled(2 * frames);
    ASSERT_EQ(pel_song_render_float(song.get(), compiled.data(), frames), PEL_OK);
    ASSERT_GT(rms(compiled, 0, frames), 0.01);

    const std::vector<float> live = play_live(smf, bank.get(), kSeed, frames);
    size_t first = 0;
    while (first < compiled.size() && std::memcmp(&compiled[first], &live[first], sizeof(float)) == 0) ++first;
    EXPECT_EQ(first, compiled.size()) << "the first difference at frame " << first / 2 << " of " << frames;
  }
}

}  // namespace
}  // namespace pel::api_test
