// The instrument face: MIDI at frame offsets, the render forms, banks, globals,
// texts, resets and the errors of every call.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "audio/convert.h"
#include "player/offline_render.h"
#include "songc/factory.h"

namespace pel::api_test {
namespace {

constexpr uint64_t kSongFrames = 80000;  // past the last event (about 44,800) with ring-out

bool collect(void* context, const StereoSample* samples, uint32_t count) {
  auto* out = static_cast<std::vector<float>*>(context);
  out->insert(out->end(), &samples[0].left, &samples[0].left + 2 * count);
  return true;
}

std::vector<float> song_render() {
  const std::vector<uint8_t> image = song_image();
  RenderOptions options;
  options.tail_samples = kSongFrames;
  std::vector<float> out;
  std::string error;
  EXPECT_TRUE(offline_render(image.data(), image.size(), options, collect, &out, &error)) << error;
  out.resize(2 * kSongFrames);
  return out;
}

// MIDI sent at a frame offset lands on the sample where the song's sequencer
// puts the same event, whatever the render block; and a bank from the patch
// text plays as the bank of the song compiled from it.
TEST(Instrument, MidiAtFrameOffsetsPlaysAsTheSong) {
  const std::vector<float> reference = song_render();
  ASSERT_GT(energy(reference.data(), reference.size()), 1.0);
  const std::vector<uint8_t> image = song_image();
  pel_bank* raw = nullptr;
  ASSERT_EQ(pel_bank_from_song(image.data(), image.size(), &raw), PEL_OK) << pel_last_error();
  const BankPtr song_bank(raw);
  const BankPtr text_bank = patch_bank();
  for (const pel_bank* bank : {song_bank.get(), text_bank.get()}) {
    for (uint32_t block : {1u, 127u, 128u, 1000u, 65536u}) {
      SynthPtr s = make_synth(bank);
      EXPECT_TRUE(same_bits(play_events(s.get(), song_events(), kSongFrames, block), reference))
          << "block " << block << (bank == song_bank.get() ? " (song bank)" : " (patch bank)");
    }
  }
}

// Planar and 16-bit output carry the float samples: the same left and right
// values, and the player's own conversion of them.
TEST(Instrument, RenderFormsCarryTheSameSamples) {
  const BankPtr bank = patch_bank();
  constexpr size_t kFrames = 3000;
  const uint8_t notes[] = {0x90, 60, 100, 0x91, 55, 90};
  SynthPtr a = make_synth(bank.get()), b = make_synth(bank.get()), c = make_synth(bank.get());
  for (pel_synth* s : {a.get(), b.get(), c.get()}) ASSERT_EQ(pel_synth_midi(s, 17, notes, sizeof notes), PEL_OK);
  std::vector<float> interleaved(2 * kFrames), left(kFrames), right(kFrames);
  std::vector<int16_t> s16(2 * kFrames), expected(2 * kFrames);
  ASSERT_EQ(pel_synth_render_float(a.get(), interleaved.data(), kFrames), PEL_OK);
  ASSERT_EQ(pel_synth_render_planar(b.get(), left.data(), right.data(), kFrames), PEL_OK);
  ASSERT_EQ(pel_synth_render_s16(c.get(), s16.data(), kFrames), PEL_OK);
  audio_convert_block(interleaved.data(), expected.data(), 2 * kFrames, 32768.0f);
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(left[i], interleaved[2 * i]) << i;
    ASSERT_EQ(right[i], interleaved[2 * i + 1]) << i;
  }
  EXPECT_EQ(s16, expected);
  EXPECT_GT(energy(interleaved.data(), interleaved.size()), 0.1);
}

// How offsets order: a frame earlier than one queued is taken as that one, a
// frame past the render's end applies at its end, and bytes split over two
// calls at one frame form one message.
TEST(Instrument, QueuedOffsetsKeepTheOrderSent) {
  const BankPtr bank = patch_bank();
  constexpr size_t kFrames = 2000;
  auto render = [&](auto send) {
    SynthPtr s = make_synth(bank.get());
    send(s.get());
    std::vector<float> out(4 * kFrames);
    EXPECT_EQ(pel_synth_render_float(s.get(), out.data(), kFrames), PEL_OK);
    EXPECT_EQ(pel_synth_render_float(s.get(), out.data() + 2 * kFrames, kFrames), PEL_OK);
    return out;
  };
  const uint8_t on[] = {0x90, 60, 100}, off[] = {0x90, 60, 0}, cc[] = {0xb0, 1, 100};
  const auto both_at_700 = render([&](pel_synth* s) {
    pel_synth_midi(s, 700, on, 3);
    pel_synth_midi(s, 700, cc, 3);
  });
  const auto late_then_early = render([&](pel_synth* s) {
    pel_synth_midi(s, 700, on, 3);
    pel_synth_midi(s, 100, cc, 3);
  });
  EXPECT_TRUE(same_bits(both_at_700, late_then_early));
  const auto split_message = render([&](pel_synth* s) {
    pel_synth_midi(s, 700, on, 1);
    pel_synth_midi(s, 700, on + 1, 2);
    pel_synth_midi(s, 700, cc, 3);
  });
  EXPECT_TRUE(same_bits(both_at_700, split_message));

  // A note queued past the render's end starts on its last sample, that is
  // sounds from the second call on as a note sent at its frame 0.
  const auto past_end = render([&](pel_synth* s) { pel_synth_midi(s, 5000, on, 3); });
  SynthPtr s = make_synth(bank.get());
  std::vector<float> out(4 * kFrames);
  ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), kFrames), PEL_OK);
  pel_synth_midi(s.get(), 0, on, 3);
  ASSERT_EQ(pel_synth_render_float(s.get(), out.data() + 2 * kFrames, kFrames), PEL_OK);
  EXPECT_TRUE(same_bits(past_end, out));
  EXPECT_EQ(energy(past_end.data(), 2 * kFrames), 0.0);

  // A note-off queued past its note ends it at the render's end, not before.
  SynthPtr held = make_synth(bank.get());
  pel_synth_midi(held.get(), 0, on, 3);
  pel_synth_midi(held.get(), 9999, off, 3);
  ASSERT_EQ(pel_synth_render_float(held.get(), out.data(), kFrames), PEL_OK);
  EXPECT_EQ(pel_synth_active_voices(held.get()), 1);
}

// A system reset, like pel_synth_use_bank, starts the instrument over as it was
// created: what plays after it is what a new instrument plays. The engine's own
// reset leaves the master section silent until the globals are applied again,
// so the instrument applies them.
TEST(Instrument, ResetAndNewBankStartOver) {
  const BankPtr bank = patch_bank();
  const BankPtr other = patch_bank("[program only]\nosc1_wave = sine\n[channels]\n1 = only\n");
  constexpr size_t kFrames = 4000;
  const uint8_t notes[] = {0x90, 60, 100, 0x91, 48, 100, 0xb1, 1, 30};
  const uint8_t after[] = {0x90, 62, 110, 0x91, 50, 90};
  SynthPtr fresh = make_synth(bank.get());
  std::vector<float> expected(2 * kFrames);
  pel_synth_midi(fresh.get(), 0, after, sizeof after);
  ASSERT_EQ(pel_synth_render_float(fresh.get(), expected.data(), kFrames), PEL_OK);
  ASSERT_GT(energy(expected.data(), expected.size()), 0.1);

  for (const bool by_midi : {true, false}) {
    SynthPtr s = make_synth(by_midi ? bank.get() : other.get());
    std::vector<float> out(2 * kFrames);
    pel_synth_midi(s.get(), 0, notes, sizeof notes);
    ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), kFrames), PEL_OK);
    if (by_midi) {
      const uint8_t reset_then_notes[] = {0xff, 0x90, 62, 110, 0x91, 50, 90};
      pel_synth_midi(s.get(), 0, reset_then_notes, sizeof reset_then_notes);
    } else {
      ASSERT_EQ(pel_synth_use_bank(s.get(), bank.get()), PEL_OK);
      pel_synth_midi(s.get(), 0, after, sizeof after);
    }
    ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), kFrames), PEL_OK);
    EXPECT_TRUE(same_bits(out, expected)) << (by_midi ? "system reset" : "use_bank");
  }
}

// A noise program, seeded: two synths seeded alike play the same noise, another
// seed other noise; the seed starts the synth over and keeps an edited sound.
TEST(Instrument, SeededNoiseRepeats) {
  const BankPtr bank = patch_bank("[program hiss]\nosc1_wave = noise\nosc1_volume = 100\n[channels]\n1 = hiss\n");
  const uint8_t note[] = {0x90, 60, 100};
  const auto play = [&](uint32_t seed, bool edited) {
    SynthPtr s = make_synth(bank.get());
    if (edited) {
      EXPECT_EQ(pel_synth_set_program_param(s.get(), 0, pel_program_param_find("osc1_volume"), 40), PEL_OK);
    }
    pel_synth_midi(s.get(), 0, note, sizeof note);  // dropped by the start the seed makes
    EXPECT_EQ(pel_synth_set_noise_seed(s.get(), seed), PEL_OK);
    std::vector<float> out(2 * 3000);
    pel_synth_midi(s.get(), 0, note, sizeof note);
    EXPECT_EQ(pel_synth_render_float(s.get(), out.data(), 3000), PEL_OK);
    return out;
  };
  const std::vector<float> once = play(5, false);
  EXPECT_GT(energy(once.data(), once.size()), 0.1);
  EXPECT_TRUE(same_bits(play(5, false), once));
  EXPECT_FALSE(same_bits(play(6, false), once));
  const std::vector<float> quieter = play(5, true);
  EXPECT_LT(energy(quieter.data(), quieter.size()), 0.5 * energy(once.data(), once.size()));
  EXPECT_EQ(pel_synth_set_noise_seed(nullptr, 1), PEL_ERROR_ARGUMENT);
}

// 0xFF is a system reset wherever it stands: after it the instrument plays as a
// new one on its bank with the globals it had (one set by a call included): the
// voices and the effects' tails are gone, a program changed before it is back
// to the bank's, and what it interrupted or left without a status is dropped.
TEST(Instrument, SystemResetWhereverItStands) {
  const BankPtr bank = patch_bank();
  constexpr size_t kFrames = 6000;
  const uint8_t before[] = {0x90, 60, 100, 0x91, 48, 100, 0xc0, 1, 0x90, 67, 90};
  const uint8_t after[] = {0x90, 62, 110};
  SynthPtr fresh = make_synth(bank.get());
  ASSERT_EQ(pel_synth_set_global(fresh.get(), 0, 90), PEL_OK);
  std::vector<float> expected(2 * kFrames);
  pel_synth_midi(fresh.get(), 0, after, sizeof after);
  ASSERT_EQ(pel_synth_render_float(fresh.get(), expected.data(), kFrames), PEL_OK);
  ASSERT_GT(energy(expected.data(), expected.size()), 0.1);

  const std::vector<std::vector<uint8_t>> cases = {
      {0xff},                          // alone
      {0x90, 64, 100, 0xff},           // after a message
      {0x90, 64, 100, 0xff, 65, 100},  // inside running status: 65 100 has none left
      {0x93, 0xff, 0x01},              // inside a message
      {0x91, 50, 0xff, 100},           // inside a message, its data after it
      {0x9f, 0xff},                    // a status alone before it
  };
  for (const std::vector<uint8_t>& bytes : cases) {
    SynthPtr s = make_synth(bank.get());
    ASSERT_EQ(pel_synth_set_global(s.get(), 0, 90), PEL_OK);
    std::vector<float> out(2 * kFrames);
    pel_synth_midi(s.get(), 0, before, sizeof before);
    ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), kFrames), PEL_OK);
    ASSERT_EQ(pel_synth_midi(s.get(), 0, bytes.data(), bytes.size()), PEL_OK);
    // Running status from before the reset does not carry the note either.
    const uint8_t data_only[] = {70, 100};
    pel_synth_midi(s.get(), 0, data_only, sizeof data_only);
    pel_synth_midi(s.get(), 0, after, sizeof after);
    ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), kFrames), PEL_OK);
    EXPECT_TRUE(same_bits(out, expected)) << testing::PrintToString(bytes);
    EXPECT_EQ(pel_synth_active_voices(s.get()), 1) << testing::PrintToString(bytes);
  }
}

// A global set on the instrument sounds as the same value in the bank.
TEST(Instrument, GlobalSetPlaysAsInTheBank) {
  std::string patch = kPatch;
  patch.replace(patch.find("reverb_time = 40"), 16, "reverb_time = 90\ndelay_feedback = 100");
  const BankPtr bank = patch_bank();
  const BankPtr longer = patch_bank(patch);
  constexpr size_t kFrames = 30000;
  const uint8_t note[] = {0x90, 60, 100};
  std::vector<float> expected(2 * kFrames), out(2 * kFrames), unchanged(2 * kFrames);
  SynthPtr a = make_synth(longer.get()), b = make_synth(bank.get()), c = make_synth(bank.get());
  ASSERT_EQ(pel_synth_set_global(b.get(), 0, 90), PEL_OK);
  ASSERT_EQ(pel_synth_set_global(b.get(), 5, 100), PEL_OK);
  for (pel_synth* s : {a.get(), b.get(), c.get()}) pel_synth_midi(s, 0, note, 3);
  pel_synth_render_float(a.get(), expected.data(), kFrames);
  pel_synth_render_float(b.get(), out.data(), kFrames);
  pel_synth_render_float(c.get(), unchanged.data(), kFrames);
  EXPECT_TRUE(same_bits(out, expected));
  EXPECT_FALSE(same_bits(out, unchanged));
}

// Texts set on the instrument are copied: they speak as the same texts in the
// bank after the caller's strings have changed.
TEST(Instrument, SpeechTextsAreCopied) {
  std::string patch = kPatch;
  patch.replace(patch.find("[speech]"), std::string::npos, "[speech]\ntext = \"sIHks \"\n");
  const BankPtr bank = patch_bank(), six = patch_bank(patch);
  constexpr size_t kFrames = 20000;
  const uint8_t speak[] = {0x9f, 57, 100};
  std::vector<float> expected(2 * kFrames), out(2 * kFrames);
  SynthPtr a = make_synth(six.get()), b = make_synth(bank.get());
  char text[] = "sIHks ";
  const char* texts[] = {text};
  ASSERT_EQ(pel_synth_set_speech_texts(b.get(), texts, 1), PEL_OK);
  std::memset(text, 'a', sizeof text - 1);
  for (pel_synth* s : {a.get(), b.get()}) pel_synth_midi(s, 0, speak, 3);
  pel_synth_render_float(a.get(), expected.data(), kFrames);
  pel_synth_render_float(b.get(), out.data(), kFrames);
  EXPECT_TRUE(same_bits(out, expected));
  EXPECT_GT(energy(out.data(), out.size()), 0.1);
}

// Instruments at two rates, rendered in turns, each play as if alone.
TEST(Instrument, InstancesAtTwoRatesPlayAsAlone) {
  const BankPtr bank = patch_bank();
  constexpr size_t kFrames = 6000;
  const uint8_t notes[] = {0x90, 60, 100, 0x91, 55, 90};
  auto alone = [&](uint32_t rate) {
    SynthPtr s = make_synth(bank.get(), rate);
    pel_synth_midi(s.get(), 10, notes, sizeof notes);
    std::vector<float> out(2 * kFrames);
    pel_synth_render_float(s.get(), out.data(), kFrames);
    return out;
  };
  const std::vector<float> a_alone = alone(48000), b_alone = alone(44100);
  SynthPtr a = make_synth(bank.get(), 48000), b = make_synth(bank.get(), 44100);
  pel_synth_midi(a.get(), 10, notes, sizeof notes);
  pel_synth_midi(b.get(), 10, notes, sizeof notes);
  std::vector<float> a_out(2 * kFrames), b_out(2 * kFrames);
  for (size_t at = 0; at < kFrames; at += 300) {
    pel_synth_render_float(a.get(), a_out.data() + 2 * at, 300);
    pel_synth_render_float(b.get(), b_out.data() + 2 * at, 300);
  }
  EXPECT_TRUE(same_bits(a_out, a_alone));
  EXPECT_TRUE(same_bits(b_out, b_alone));
  EXPECT_FALSE(same_bits(a_alone, b_alone));
}

TEST(Instrument, CountsItsVoices) {
  const BankPtr bank = patch_bank();
  SynthPtr s = make_synth(bank.get());
  std::vector<float> out(2 * 256);
  EXPECT_EQ(pel_synth_active_voices(s.get()), 0);
  const uint8_t chord[] = {0x90, 60, 100, 64, 100, 67, 100, 0x91, 48, 90};
  pel_synth_midi(s.get(), 0, chord, sizeof chord);
  pel_synth_render_float(s.get(), out.data(), 256);
  EXPECT_EQ(pel_synth_active_voices(s.get()), 4);
  const uint8_t sound_off[] = {0xb0, 120, 0};
  pel_synth_midi(s.get(), 0, sound_off, sizeof sound_off);
  pel_synth_render_float(s.get(), out.data(), 256);
  EXPECT_EQ(pel_synth_active_voices(s.get()), 1);
}

// Rates whose engine frame fits the frame buffers: 96 kHz does, 192 kHz would
// overrun them.
TEST(Instrument, SampleRatesWithinTheFrameBuffers) {
  const BankPtr bank = patch_bank();
  struct Case {
    uint32_t rate;
    pel_result result;
  };
  for (const Case c : {Case{8000, PEL_OK}, Case{22050, PEL_OK}, Case{48000, PEL_OK}, Case{96000, PEL_OK},
                       Case{96468, PEL_OK}, Case{7999, PEL_ERROR_ARGUMENT}, Case{96469, PEL_ERROR_ARGUMENT},
                       Case{192000, PEL_ERROR_ARGUMENT}, Case{0, PEL_ERROR_ARGUMENT}}) {
    pel_synth* s = nullptr;
    EXPECT_EQ(pel_synth_create(c.rate, bank.get(), &s), c.result) << c.rate;
    EXPECT_EQ(s != nullptr, c.result == PEL_OK) << c.rate;
    if (c.result != PEL_OK) {
      EXPECT_NE(std::string(pel_last_error()).find(std::to_string(c.rate)), std::string::npos);
    }
    if (s != nullptr) {
      std::vector<float> out(2 * 1000);
      const uint8_t note[] = {0x90, 72, 100};
      pel_synth_midi(s, 0, note, 3);
      EXPECT_EQ(pel_synth_render_float(s, out.data(), 1000), PEL_OK);
      EXPECT_GT(energy(out.data(), out.size()), 0.0) << c.rate;
    }
    pel_synth_free(s);
  }
}

// The factory bank's General MIDI programs with its globals, as a bank.
BankPtr factory_programs() {
  std::string error;
  const FactoryBank* factory = factory_bank(&error);
  EXPECT_NE(factory, nullptr) << error;
  if (factory == nullptr) return nullptr;
  SongBuilder b;
  b.globals = factory->patch.globals;
  for (int p = 0; p < kGmPrograms; ++p) b.programs.push_back(factory->patch.programs[p].def);
  std::vector<uint8_t> image;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  pel_bank* bank = nullptr;
  EXPECT_EQ(pel_bank_from_song(image.data(), image.size(), &bank), PEL_OK) << pel_last_error();
  return BankPtr(bank);
}

// Sounds are tuned at 44.1 kHz; at every other rate an engine accepts, low or
// high, every program of the built-in and the factory bank still plays a chord
// and its release as finite, sounding samples. Scaled by the rate, filter and
// reverb coefficients once passed their stable range below 44.1 kHz, and from
// 88.2 kHz the amplitude ramp overshot more every frame: both ran to infinity.
TEST(Instrument, EveryProgramPlaysAtEveryRate) {
  pel_bank* builtin = nullptr;
  ASSERT_EQ(pel_bank_builtin(&builtin), PEL_OK);
  const BankPtr song_bank(builtin);
  const BankPtr gm = factory_programs();
  ASSERT_NE(gm, nullptr);
  const struct {
    const pel_bank* bank;
    int programs;
  } banks[] = {{song_bank.get(), 16}, {gm.get(), kGmPrograms}};
  for (const uint32_t rate : {8000u, 11025u, 22050u, 32000u, 48000u, 88200u, 96000u, 96468u}) {
    const uint32_t half = rate / 2;
    std::vector<float> out(2 * 2 * half);
    for (const auto& b : banks) {
      for (int program = 0; program < b.programs; ++program) {
        SynthPtr s = make_synth(b.bank, rate);
        const uint8_t on[] = {0xc0, static_cast<uint8_t>(program), 0x90, 60, 100, 0x90, 67, 100};
        const uint8_t off[] = {0x80, 60, 0, 0x80, 67, 0};
        ASSERT_EQ(pel_synth_midi(s.get(), 0, on, sizeof on), PEL_OK);
        pel_synth_render_float(s.get(), out.data(), half);
        ASSERT_EQ(pel_synth_midi(s.get(), 0, off, sizeof off), PEL_OK);
        pel_synth_render_float(s.get(), out.data() + 2 * half, half);
        size_t invalid = 0;
        for (const float x : out) invalid += std::isfinite(x) ? 0 : 1;
        EXPECT_EQ(invalid, 0u) << "program " << program << " at " << rate << " Hz";
        EXPECT_GT(energy(out.data(), out.size()), 0.0) << "program " << program << " at " << rate << " Hz";
      }
    }
  }
}

// Every refused call says so with its code and a message, and changes nothing.
TEST(Instrument, RefusedCallsNameTheProblem) {
  const BankPtr bank = patch_bank();
  SynthPtr s = make_synth(bank.get());
  pel_synth* none = nullptr;
  float f[2];
  int16_t i16[2];
  const uint8_t note[] = {0x90, 60, 100};
  const uint8_t marker[] = {0x90, 60, 0xfd};
  const char* texts[64] = {};
  struct Case {
    const char* what;
    std::function<pel_result()> call;
    const char* message_has;
  };
  const Case cases[] = {
      {"create without bank", [&] { return pel_synth_create(44100, nullptr, &none); }, "bank"},
      {"create without out", [&] { return pel_synth_create(44100, bank.get(), nullptr); }, "out"},
      {"midi on null", [&] { return pel_synth_midi(nullptr, 0, note, 3); }, "synth"},
      {"midi without bytes", [&] { return pel_synth_midi(s.get(), 0, nullptr, 3); }, "bytes"},
      {"end marker", [&] { return pel_synth_midi(s.get(), 0, marker, 3); }, "0xFD"},
      {"global index", [&] { return pel_synth_set_global(s.get(), 22, 10); }, "index"},
      {"negative index", [&] { return pel_synth_set_global(s.get(), -1, 10); }, "index"},
      {"global value", [&] { return pel_synth_set_global(s.get(), 0, 128); }, "value"},
      {"64 texts", [&] { return pel_synth_set_speech_texts(s.get(), texts, 64); }, "0..63"},
      {"null text", [&] { return pel_synth_set_speech_texts(s.get(), texts, 1); }, "text 0"},
      {"render float to null", [&] { return pel_synth_render_float(s.get(), nullptr, 4); }, "output"},
      {"render planar to null", [&] { return pel_synth_render_planar(s.get(), f, nullptr, 1); }, "output"},
      {"render s16 on null", [&] { return pel_synth_render_s16(nullptr, i16, 1); }, "synth"},
      {"use_bank without bank", [&] { return pel_synth_use_bank(s.get(), nullptr); }, "bank"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), PEL_ERROR_ARGUMENT) << c.what;
    EXPECT_NE(std::string(pel_last_error()).find(c.message_has), std::string::npos) << c.what << ": " << pel_last_error();
  }
  EXPECT_EQ(none, nullptr);
  // Nothing of the refused bytes was queued: the synth is still silent.
  std::vector<float> out(2 * 512);
  ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), 512), PEL_OK);
  EXPECT_EQ(pel_synth_active_voices(s.get()), 0);
  EXPECT_EQ(pel_synth_active_voices(nullptr), 0);
  EXPECT_EQ(pel_synth_render_float(s.get(), nullptr, 0), PEL_OK);
}

// The queue holds what one render needs and refuses the rest whole; it is
// empty again after the render.
TEST(Instrument, FullQueueRefusesWholeCalls) {
  const BankPtr bank = patch_bank();
  SynthPtr s = make_synth(bank.get());
  const uint8_t cc[] = {0xb0, 1, 10};
  int accepted = 0;
  pel_result r = PEL_OK;
  // Each call at a new frame takes a run of its own, so runs fill first.
  for (uint32_t frame = 0; r == PEL_OK && frame < 100000; ++frame) {
    r = pel_synth_midi(s.get(), frame, cc, 3);
    accepted += r == PEL_OK;
  }
  EXPECT_EQ(r, PEL_ERROR_QUEUE_FULL);
  EXPECT_NE(std::string(pel_last_error()).find("queue"), std::string::npos);
  EXPECT_GE(accepted, 256);
  std::vector<uint8_t> big(20000, 1);
  big[0] = 0xb0;
  std::vector<float> out(2 * 64);
  ASSERT_EQ(pel_synth_render_float(s.get(), out.data(), 64), PEL_OK);
  EXPECT_EQ(pel_synth_midi(s.get(), 0, big.data(), big.size()), PEL_ERROR_QUEUE_FULL);
  EXPECT_EQ(pel_synth_midi(s.get(), 0, big.data(), 8000), PEL_OK);
}

// Failures are reported per thread: another thread's failure leaves this
// thread's message alone.
TEST(Instrument, LastErrorBelongsToItsThread) {
  EXPECT_EQ(pel_synth_set_global(nullptr, 0, 0), PEL_ERROR_ARGUMENT);
  const std::string mine = pel_last_error();
  std::string theirs;
  std::thread([&] {
    theirs = pel_last_error();
    pel_bank* b = nullptr;
    pel_bank_from_patch_text("[program x]\nnope = 1\n", 21, "other.txt", &b);
  }).join();
  EXPECT_EQ(theirs, "");
  EXPECT_EQ(pel_last_error(), mine);
}

}  // namespace
}  // namespace pel::api_test
