// The engine frame, voices and channel strips seen through rendered output.
#include <cfenv>
#include <cmath>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"
#include "support/test_rate.h"
#include "engine_fixture.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

using test::EngineFixture;

// Zero crossings from below over the whole run give the frequency of a clean tone.
double frequency_of(const std::vector<StereoSample>& s, int skip) {
  // The last rising crossing is kept as well as the first, so that averaging over the whole span
  // shrinks the error of placing a crossing on a whole sample.
  int first = -1, last = -1, crossings = 0;
  // The loop starts at skip + 1 because each step looks back one sample; callers pass skip to
  // leave out the start of the note.
  for (size_t i = skip + 1; i < s.size(); ++i) {
    if (s[i - 1].left < 0.0f && s[i].left >= 0.0f) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  // n crossings enclose n - 1 periods: 101 of them spread over 44100 samples mean 100 Hz. With
  // fewer than two there is no period to measure and the result is 0, which also avoids dividing
  // by last - first = 0.
  return crossings > 1 ? 44100.0 * (crossings - 1) / (last - first) : 0.0;
}

TEST(EngineFrame, FramesAreComputedOnDemandAndDeliveredAcrossCalls) {
  EngineFixture f;
  f.init({test::basic_program()});
  EXPECT_EQ(kTestRate.frame_length, 128);
  f.midi({0x90, 60, 100});
  f.render(100);
  EXPECT_EQ(f.e().frame_remaining, 28u);
  // A count of 0 may come with a null pointer and must neither write nor start a frame, so the 28
  // samples left of 128 stay pending.
  synth_render(f.e(), nullptr, 0);
  EXPECT_EQ(f.e().frame_remaining, 28u);
  f.render(28);
  EXPECT_EQ(f.e().frame_remaining, 0u);
}

TEST(EngineFrame, BlockSizesDoNotChangeASample) {
  std::vector<StereoSample> whole, pieces;
  for (int pass = 0; pass < 2; ++pass) {
    EngineFixture f;
    f.init({test::basic_program()});
    f.midi({0x90, 60, 100, 67, 90});
    std::vector<StereoSample> out;
    // One round adds up to 500, so six rounds reach 3000 exactly. The sizes cover calls within a
    // frame, calls of one frame length and calls that cross several frame boundaries.
    const uint32_t sizes[] = {1, 7, 128, 300, 64};
    uint32_t total = 0;
    for (int i = 0; total < 3000; ++i) {
      const uint32_t n = pass == 0 ? 3000 : sizes[i % 5];
      const auto part = f.render(n);
      out.insert(out.end(), part.begin(), part.end());
      total += n;
    }
    out.resize(3000);
    (pass == 0 ? whole : pieces) = out;
  }
  // Comparing bytes is stricter than comparing floats: even 0.0 against -0.0 would count as a
  // difference.
  EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), whole.size() * sizeof(StereoSample)), 0);
}

// A caller that rounds toward zero, flushes subnormals to zero and has flags
// raised gets the same samples as one with the defaults, and its settings and
// flags back. The flush is a control bit C's fenv has no call for; glibc's
// environment record holds the register it lives in.
TEST(EngineFrame, RendersTheSameWhateverTheCallersFloatSettings) {
  std::vector<StereoSample> out[2];
  for (int pass = 0; pass < 2; ++pass) {
    EngineFixture f;
    // The engine is set up before the float settings change, so only the MIDI parsing and the
    // rendering run under them.
    f.init({test::basic_program()});
    std::fenv_t before;
    std::fegetenv(&before);
    std::fenv_t caller = before;
    if (pass == 1) {
#if defined(__x86_64__) && defined(__GLIBC__)
      caller.__mxcsr |= 0x8040u;  // flush to zero, denormals are zero
#elif defined(__aarch64__) && defined(__GLIBC__)
      caller.__fpcr |= 1u << 24;  // flush to zero
#endif
      std::fesetenv(&caller);
      std::fesetround(FE_TOWARDZERO);
      // Flags left from earlier work are cleared first, because the check after the render expects
      // exactly the two raised here.
      std::feclearexcept(FE_ALL_EXCEPT);
      std::feraiseexcept(FE_INEXACT | FE_OVERFLOW);
      // The record is read back after all the changes, so that it also holds the rounding mode and
      // the raised flags when it is compared with the state after the render.
      std::fegetenv(&caller);
    }
    f.midi({0x90, 60, 100, 67, 90});
    out[pass] = f.render(1000);
    if (pass == 1) {
      std::fenv_t after;
      std::fegetenv(&after);
      EXPECT_EQ(std::memcmp(&after, &caller, sizeof after), 0);
      EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
      EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INEXACT | FE_OVERFLOW);
    }
    // The settings are put back in both passes, so that neither the comparison below nor later
    // tests run with altered rounding.
    std::fesetenv(&before);
  }
  EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(StereoSample)), 0);
}

TEST(EngineFrame, PlanarOutputMatchesInterleavedAndCanAdd) {
  EngineFixture a, b;
  a.init({test::basic_program()});
  b.init({test::basic_program()});
  a.midi({0x90, 60, 100});
  b.midi({0x90, 60, 100});
  const auto interleaved = a.render(500);
  // The two sides start from different nonzero values, so overwriting instead of adding, or
  // swapping left and right, shows up.
  std::vector<float> left(500, 1.0f), right(500, 2.0f);
  synth_render(b.e(), left.data(), 500, right.data(), 1);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(left[i], 1.0f + interleaved[i].left) << i;
    ASSERT_EQ(right[i], 2.0f + interleaved[i].right) << i;
  }
}

TEST(EngineFrame, SilentUntilGlobalsAreSet) {
  EngineFixture f;
  f.bank = test::make_bank({test::basic_program()});
  // The fixture's init() would also set the globals, so the engine is initialised directly here.
  synth_init(f.e(), f.bank.data(), 44100, f.bank.size());
  f.midi({0x90, 60, 100});
  for (const StereoSample& s : f.render(1024)) ASSERT_EQ(s.left, 0.0f);
  // The note from before is still held, so setting the globals is enough to make it heard without
  // a new note on.
  synth_set_globals(f.e(), f.globals.data());
  float peak = 0.0f;
  for (const StereoSample& s : f.render(1024)) peak = std::max(peak, std::fabs(s.left));
  EXPECT_GT(peak, 0.05f);
}

TEST(EngineFrame, NoteSoundsAtItsPitch) {
  struct Case { uint8_t note; uint8_t transpose; double hz; };
  // A transpose of 64 is neutral and each step is a semitone: note 60 with 76 plays 12 higher and
  // must match note 72 with 64.
  const Case cases[] = {{60, 64, 130.8128}, {72, 64, 261.6256}, {57, 64, 110.0}, {60, 76, 261.6256}};
  for (const Case& c : cases) {
    test::ProgramSpec program = test::basic_program();
    program.p[kTranspose] = c.transpose;
    EngineFixture f;
    f.init({program});
    f.midi({0x90, c.note, 100});
    // One second less 1024 samples leaves about 43000 to measure, where a one-sample error is
    // about 2.3e-5 of the result, well inside the tolerance of 2e-4.
    EXPECT_NEAR(frequency_of(f.render(44100), 1024), c.hz, c.hz * 2e-4) << int(c.note);
  }
}

TEST(EngineFrame, ANoteEndedBeforeItsFirstFrameIsNeverRendered) {
  EngineFixture f;
  f.init({test::basic_program()});
  // The second pair uses running status, and its velocity 0 makes it a note off. Both arrive
  // before any frame is computed; since the attack is full in one frame, a voice rendered even
  // once would be heard.
  f.midi({0x90, 60, 100, 60, 0});
  for (const StereoSample& s : f.render(256)) ASSERT_EQ(s.left, 0.0f);
  EXPECT_EQ(f.owned_by(0), 0);
}

TEST(EngineFrame, ReleasedVoiceIsFreedWhenItsEnvelopeEnds) {
  EngineFixture f;
  f.init({test::basic_program()});
  f.midi({0x90, 60, 100});
  // 512 samples are four whole frames, so nothing is pending at the note off and the next 128
  // samples are one newly computed frame.
  f.render(512);
  f.midi({0x80, 60, 0});
  f.render(128);  // release 0: the level drops to 0 in one tick and the voice is freed
  EXPECT_EQ(f.owned_by(0), 0);
}

TEST(EngineFrame, SpeechChannelIsSilentWithoutItsOwnVoices) {
  EngineFixture f;
  // Channel 16 is index 15, the low half of the status bytes 0xbf and 0x9f below.
  std::vector<test::ProgramSpec> programs(16, test::basic_program());
  f.init(programs);
  f.midi({0xbf, 5, 64});  // a controller alone does not make channel 16 sound
  for (const StereoSample& s : f.render(1024)) ASSERT_EQ(s.left, 0.0f);
  f.midi({0x9f, 60, 100});
  float energy = 0.0f;
  for (const StereoSample& s : f.render(4096)) energy += s.left * s.left;
  EXPECT_GT(energy, 0.0f);
}

TEST(Voice, PanAndFilterBalance) {
  struct Case { float pan, balance, left, right, mix1, mix2; };
  // The pan gains keep the sum of their squares at 1, hence 0.7071 on both sides at 64. Balance
  // leaves both filters at full level at 64 and fades only one of them to either side: 96 gives
  // filter 1 (128 - 96) / 64 = 0.5 and filter 2 stays at 1.
  const Case cases[] = {
      {0, 64, 1.0f, 0.0f, 1.0f, 1.0f},
      {128, 96, 0.0f, 1.0f, 0.5f, 1.0f},
      {64, 32, 0.70710677f, 0.70710677f, 1.0f, 0.5f},
      {64, 0, 0.70710677f, 0.70710677f, 1.0f, 0.0f},
      {64, 128, 0.70710677f, 0.70710677f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    float p[kVoiceParams];
    const auto base = test::basic_program().p;
    for (int i = 0; i < kVoiceParams; ++i) p[i] = base[i];
    p[kPan] = c.pan;
    p[kFilterBalance] = c.balance;
    Voice voice{};
    voice_apply_params(voice, p);
    EXPECT_FLOAT_EQ(voice.pan_left, c.left) << c.pan;
    EXPECT_FLOAT_EQ(voice.pan_right, c.right) << c.pan;
    EXPECT_EQ(voice.filter1_mix, c.mix1) << c.balance;
    EXPECT_EQ(voice.filter2_mix, c.mix2) << c.balance;
  }
}

// The mix into the channel buffer takes the voices in order for each sample,
// whatever the length splits into blocks and tails, on both lane paths.
TEST(Voice, MixAddsTheVoicesInOrderAtAnyLength) {
  constexpr int kMixed = 5;
  Voice voices[kMixed] = {};
  const Voice* order[kMixed];
  static float signals[kMixed][kMaxFrame];
  const float* scaled[kMixed];
  uint32_t seed = 1;
  for (int k = 0; k < kMixed; ++k) {
    // Each voice gets its own pair of gains, so a voice taken twice, left out or matched with
    // another's signal changes the sums.
    voices[k].pan_left = 0.3f + 0.1f * static_cast<float>(k);
    voices[k].pan_right = 0.9f - 0.15f * static_cast<float>(k);
    order[k] = &voices[k];
    scaled[k] = signals[k];
    for (float& x : signals[k]) x = random_bipolar(seed = lcg_next(seed));
  }
  for_each_lane_variant([&] {
    for (const int count : {1, 2, kMixed}) {
      // The lengths lie on and around multiples of 4, 8 and 16, and go up to the longest frame the
      // buffers can hold.
      for (const int n : {1, 3, 4, 7, 8, 15, 16, 33, 64, 100, 140, kMaxFrame}) {
        StereoSample out[kMaxFrame];
        voice_mix(order, scaled, count, out, n);
        for (int i = 0; i < n; ++i) {
          // Float addition depends on its order, so the reference adds voice by voice from 0 and
          // the results must match exactly, not nearly.
          float left = 0.0f, right = 0.0f;
          for (int k = 0; k < count; ++k) {
            left += signals[k][i] * voices[k].pan_left;
            right += signals[k][i] * voices[k].pan_right;
          }
          ASSERT_EQ(out[i].left, left) << count << " voices, n " << n << " @" << i;
          ASSERT_EQ(out[i].right, right) << count << " voices, n " << n << " @" << i;
        }
      }
    }
  });
}

TEST(ChannelStrip, VolumeRouteAndSendGains) {
  test::ProgramSpec program = test::basic_program();
  program.p[kChannelParamBase + kVolume] = 0;
  program.p[kChannelParamBase + kReverbSend] = 64;
  // Controller 7 stands at 127 and an amount of 64 is neutral, so the route adds 127 * (89 - 64) /
  // 64 = 49.609375 to the volume of 0.
  program.routes = {{7, 89, kChannelParamBase + kVolume}};
  EngineFixture f;
  f.init({program});
  // Asking for one sample computes a whole frame, and with it the channel's parameters and gains;
  // no note is needed for that.
  f.render(1);
  const ChannelStrip& strip = f.e().strips[0];
  EXPECT_FLOAT_EQ(f.e().channel_params[0][kVolume], 49.609375f);
  // 49.609375 / 128 * 0.6 is about 0.2325. The send gain is built on this one, so turning the
  // channel down lowers its reverb too.
  EXPECT_NEAR(strip.volume_gain, 0.2325f, 1e-4f);
  EXPECT_FLOAT_EQ(strip.reverb_send_gain, 0.5f * 0.6f * strip.volume_gain);
  EXPECT_EQ(strip.delay_send_gain, 0.0f);
}

TEST(ChannelStrip, SendsAddTheSumOfBothSides) {
  test::ProgramSpec program = test::basic_program();
  program.p[kChannelParamBase + kReverbSend] = 128 - 28;
  EngineFixture f;
  f.init({program});
  f.midi({0x90, 60, 100});
  // Two whole frames are rendered, so the channel buffer and the buses both hold the second one
  // when they are compared.
  f.render(256);
  for (int i = 0; i < kTestRate.frame_length; ++i) {
    const StereoSample& s = f.e().channel_buffer[i];
    // One channel alone feeds the bus, so its content equals that channel's contribution exactly;
    // the sides are summed, not averaged.
    ASSERT_EQ(f.e().reverb_bus[i], (s.left + s.right) * f.e().strips[0].reverb_send_gain) << i;
    ASSERT_EQ(f.e().delay_bus[i], 0.0f);
  }
}

}  // namespace
}  // namespace pel
