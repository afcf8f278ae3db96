#include "dsp/oscillator.h"
#include "support/test_rate.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fastmath.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

constexpr uint32_t kHalf = 0x80000000u;

class OscillatorTest : public ::testing::Test {
 protected:
};

// A record as the engine leaves it after zero-filling and osc_init.
Oscillator make_osc(int32_t mode, uint32_t step, uint32_t width, float gain = 1.0f,
                    uint32_t phase = 0) {
  Oscillator osc{};
  osc_init(osc, kTestRate, 1);
  osc.mode = mode;
  osc.step = step;
  osc.width = width;
  osc.gain = gain;
  osc.phase = phase;
  return osc;
}

// Renders count samples onto a zeroed buffer, in frames of the given lengths, repeating.
std::vector<float> render(Oscillator& osc, int count, std::vector<int> frames = {128}) {
  std::vector<float> out(count, 0.0f);
  int done = 0;
  for (size_t f = 0; done < count; ++f) {
    const int n = std::min(frames[f % frames.size()], count - done);
    osc_render(osc, out.data() + done, n);
    done += n;
  }
  return out;
}

// The ideal waveforms integrated from 0 to t, for any real t.
double triangle_integral(double t, double w, double g) {
  const double u = t - std::floor(t);
  if (u < w) return -g * u + g * u * u / w;
  const double v = u - w;
  return g * v - g * v * v / (1.0 - w);
}
double pulse_integral(double t, double w, double g) {
  const double cycles = std::floor(t), u = t - cycles;
  const double part = u < w ? g * u : g * w - g * (u - w);
  return cycles * (g * w - g * (1.0 - w)) + part;
}

TEST_F(OscillatorTest, PulseAndTriangleSixteenSampleCycles) {
  const float pulse[16] = {-1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
  const float triangle[16] = {-0.875f, -0.875f, -0.625f, -0.375f, -0.125f, 0.125f,
                              0.375f,  0.625f,  0.875f,  0.875f,  0.625f,  0.375f,
                              0.125f,  -0.125f, -0.375f, -0.625f};
  struct Case { int32_t mode; const float* cycle; };
  for (const Case& c : {Case{kOscPulse, pulse}, Case{kOscTriangle, triangle}}) {
    // Uneven frames check that the first sample of a frame sees the same wrap as the rest.
    for (const auto& frames : {std::vector<int>{128}, std::vector<int>{5, 11, 1, 16}}) {
      Oscillator osc = make_osc(c.mode, 1u << 28, kHalf);
      const std::vector<float> out = render(osc, 80, frames);
      for (int i = 0; i < 80; ++i) ASSERT_EQ(out[i], c.cycle[i % 16]) << c.mode << " @" << i;
      EXPECT_EQ(osc.phase, 80u << 28);
    }
  }
}

// Every closed form, including the double crossings, against the exact average of
// the ideal waveform. Phases, steps and widths are multiples of 2^9, so the float
// views are exact and only the closed forms' own rounding is left.
TEST_F(OscillatorTest, TriangleAndPulseAverageTheIdealWaveform) {
  const double widths[] = {0.0, 0.25, 0.5, 0.75, 0.9};
  const double steps[] = {1.0 / 64, 0.3, 0.6, 0.95};
  for (int mode : {kOscTriangle, kOscPulse}) {
    for (double w : widths) {
      for (double d : steps) {
        const uint32_t width = static_cast<uint32_t>(std::lround(w * 8388608.0)) << 9;
        const uint32_t step = static_cast<uint32_t>(std::lround(d * 8388608.0)) << 9;
        Oscillator osc = make_osc(mode, step, width, 0.75f, 0x12345600u);
        uint32_t phase = osc.phase;
        const std::vector<float> out = render(osc, 300, {128, 37});
        const double wf = phase_to_unit(width), df = phase_to_unit(step);
        for (int i = 0; i < 300; ++i, phase += step) {
          const double p = phase_to_unit(phase);
          const double area = mode == kOscTriangle
                                  ? triangle_integral(p, wf, 0.75) - triangle_integral(p - df, wf, 0.75)
                                  : pulse_integral(p, wf, 0.75) - pulse_integral(p - df, wf, 0.75);
          ASSERT_NEAR(out[i], area / df, 1e-4)
              << "mode " << mode << " W " << w << " D " << d << " sample " << i;
        }
      }
    }
  }
}

TEST_F(OscillatorTest, ShapeEndsGiveWidthZero) {
  struct Case { float shape; uint32_t width; float damp; };
  const Case cases[] = {{0, 0u, 1.0f}, {64, kHalf, 1.0f - std::sqrt(0.5f)}, {128, 0u, 0.0f}};
  for (const Case& c : cases) {
    Oscillator osc{};
    osc_init(osc, kTestRate, 1);
    const float values[6] = {1, 0, 64, 64, c.shape, 128};
    osc_set(osc, values);
    EXPECT_EQ(osc.width, c.width) << c.shape;
    EXPECT_EQ(osc.noise_damp, c.damp) << c.shape;
    EXPECT_EQ(osc.gain, 1.0f);
  }
  // Width 0: the pulse's high part is empty, the triangle is a falling saw.
  Oscillator pulse = make_osc(kOscPulse, 1u << 26, 0, 0.5f);
  for (float y : render(pulse, 200)) ASSERT_EQ(y, -0.5f);
  Oscillator saw = make_osc(kOscTriangle, 1u << 26, 0, 0.5f);
  const std::vector<float> out = render(saw, 128);
  for (int i = 1; i < 128; ++i) {
    if (i % 64 == 1) {
      EXPECT_GT(out[i], 0.49f) << i;  // the first interval after the jump back to +g
    } else {
      EXPECT_LT(out[i], out[i - 1]) << i;
    }
  }
}

TEST_F(OscillatorTest, RingModulationMultipliesTheBuffer) {
  for (int mode : {kOscTriangle, kOscPulse, kOscSine, kOscNoise, kOscFm}) {
    Oscillator osc = make_osc(mode, 12740060u, kHalf / 2);
    osc.flags = kOscRing | 6;  // only bit 0 counts
    osc.noise_freq = 0.03125f;
    osc.noise_damp = 0.5f;
    // On the cleared buffer of a first oscillator: silence.
    for (float y : render(osc, 256)) ASSERT_EQ(y, 0.0f) << mode;
  }
  Oscillator osc = make_osc(kOscPulse, 1u << 28, kHalf, 0.5f);
  osc.flags = kOscRing;
  std::vector<float> buffer(16, 3.0f);
  osc_render(osc, buffer.data(), 16);
  EXPECT_EQ(buffer[0], -1.5f);
  EXPECT_EQ(buffer[1], 1.5f);
  EXPECT_EQ(buffer[12], -1.5f);
}

TEST_F(OscillatorTest, ModeUsesLowThreeBitsAndOffLeavesEverything) {
  std::vector<float> base(64);
  for (int i = 0; i < 64; ++i) base[i] = 0.01f * static_cast<float>(i) - 0.3f;
  for (int32_t mode = 0; mode < 16; ++mode) {
    Oscillator osc = make_osc(mode, 40000000u, kHalf / 3, 0.8f, 777u);
    osc.noise_freq = 0.03125f;
    osc.noise_damp = 0.7f;
    osc.seed = 99;
    Oscillator same = osc;
    same.mode = mode & 7;
    std::vector<float> a = base, b = base;
    osc_render(osc, a.data(), 64);
    osc_render(same, b.data(), 64);
    EXPECT_EQ(a, b) << mode;
    EXPECT_EQ(osc.phase, same.phase) << mode;
    const int wave = mode & 7;
    if (wave == 0 || wave >= 6) {
      EXPECT_EQ(a, base) << mode;
    }
    const bool uses_phase = wave >= 1 && wave <= 5 && wave != kOscNoise;
    EXPECT_EQ(osc.phase, uses_phase ? 777u + 64u * 40000000u : 777u) << mode;
  }
}

TEST_F(OscillatorTest, SineFollowsThePhase) {
  // Quarter cycles: 0, the polynomial's peak, 0, minus its peak.
  Oscillator osc = make_osc(kOscSine, 1u << 30, 0, 1.0f);
  const std::vector<float> quarters = render(osc, 8);
  const float peak = fast_sin(kHalfPi);
  const float expected[4] = {0.0f, peak, 0.0f, -peak};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(quarters[i], expected[i % 4], 1e-6f) << i;
  EXPECT_EQ(quarters[0], 0.0f);

  const uint32_t step = 9876543u;
  Oscillator sweep = make_osc(kOscSine, step, 0, 0.6f, 3000000000u);
  uint32_t phase = sweep.phase;
  const std::vector<float> out = render(sweep, 2000, {128, 100});
  for (int i = 0; i < 2000; ++i, phase += step) {
    const double reference = 0.6 * std::sin(2.0 * M_PI * phase / 4294967296.0);
    ASSERT_NEAR(out[i], reference, 6e-6) << i;
  }
}

TEST_F(OscillatorTest, FmReplacesTheBufferWithAPhaseModulatedSine) {
  const uint32_t step = 12740060u;
  Oscillator sine = make_osc(kOscSine, step, 0, 0.7f, 123456789u);
  Oscillator fm = sine;
  fm.mode = kOscFm;
  const std::vector<float> plain = render(sine, 500);
  const std::vector<float> empty = render(fm, 500);
  for (int i = 0; i < 500; ++i) ASSERT_NEAR(empty[i], plain[i], 1e-5f) << i;
  EXPECT_EQ(fm.phase, sine.phase);

  // A buffer of 0.25 moves the phase half a cycle; the incoming signal is not heard.
  Oscillator shifted = make_osc(kOscFm, step, 0, 0.7f, 123456789u);
  std::vector<float> buffer(500, 0.25f);
  osc_render(shifted, buffer.data(), 500);
  for (int i = 0; i < 500; ++i) ASSERT_NEAR(buffer[i], -plain[i], 2e-5f) << i;
}

// Blocks wholly inside one part take a loop of their own, entered while the phase
// left before width or the cycle end covers a whole block. Put width and the cycle
// end one phase unit before, on and after the first and the last sample of a block,
// at steps that allow such runs, a zero step, a tiny one, and steps too large for
// them: both lane variants must give the one-sample values bit for bit.
TEST_F(OscillatorTest, TriangleAndPulseBlocksMeetEdgesAsOneSampleDoes) {
  const uint32_t steps[] = {12740060u, 1u << 20, 0u, 300u, 0x1fffffffu, 0x20000000u, 0x3fffffffu};
  const uint32_t widths[] = {0u, kHalf, 0xe0000000u};
  for_each_lane_variant([&] {
    for (const int mode : {kOscTriangle, kOscPulse}) {
      for (const uint32_t step : steps) {
        for (const uint32_t width : widths) {
          for (const uint32_t edge : {width, 0u}) {
            for (const uint32_t sample : {0u, 3u, 4u, 7u, 8u, 9u, 15u, 16u}) {
              for (const uint32_t delta : {0xffffffffu, 0u, 1u}) {
                // Sample `sample` lands delta units past the edge.
                Oscillator block = make_osc(mode, step, width, 0.9f, edge + delta - sample * step);
                Oscillator single = block;
                std::vector<float> blocks(64, 0.125f), singles = blocks;
                osc_render(block, blocks.data(), 64);
                for (float& b : singles) osc_render(single, &b, 1);
                ASSERT_EQ(std::memcmp(blocks.data(), singles.data(), 64 * sizeof(float)), 0)
                    << "mode " << mode << " step " << step << " width "
                    << width << " edge " << edge << " sample " << sample << " delta " << delta;
                ASSERT_EQ(block.phase, single.phase);
              }
            }
          }
        }
      }
    }
  });
}

// The block loops reduce FM's argument by exact subtractions within some cycles
// of zero and by the one-sample remainder beyond: at and next to every whole and
// half cycle, negative ones included, out to huge, infinite and NaN arguments,
// both lane variants must give the one-sample values bit for bit.
TEST_F(OscillatorTest, FmBlocksReduceEveryArgumentAsOneSampleDoes) {
  std::vector<float> modulator;
  for (int k = -80; k <= 80; ++k) {
    const float b = 0.25f * static_cast<float>(k);  // x = 2*pi * (1 + 2b), step 0
    modulator.insert(modulator.end(), {std::nextafter(b, -1e9f), b, std::nextafter(b, 1e9f)});
  }
  modulator.insert(modulator.end(), {-1e6f, 1e6f, 1e30f, -INFINITY, INFINITY, NAN, -0.0f, -0.5f});
  for_each_lane_variant([&] {
    for (const int ring : {0, 1}) {
      Oscillator block = make_osc(kOscFm, 0, 0, 0.8f, 0);
      block.flags = ring;
      Oscillator single = block;
      std::vector<float> blocks = modulator, singles = modulator;
      osc_render(block, blocks.data(), static_cast<int>(blocks.size()));
      for (float& b : singles) osc_render(single, &b, 1);
      for (size_t i = 0; i < modulator.size(); ++i) {
        ASSERT_EQ(std::memcmp(&blocks[i], &singles[i], sizeof(float)), 0)
            << "ring " << ring << " b " << modulator[i];
      }
    }
  });
}

TEST_F(OscillatorTest, NoiseFilter) {
  // Shape 0 (damping 1): y = g * (n + f * high), white noise with a slight tilt.
  Oscillator white = make_osc(kOscNoise, 5000000u, 0, 0.5f, 42u);
  const float values[6] = {4, 0, 64, 64, 0, 64};
  osc_set(white, values);
  EXPECT_EQ(white.noise_freq, 0.03125f);
  white.seed = 2024;
  uint32_t seed = 2024;
  const std::vector<float> out = render(white, 4000, {128, 3});
  int white_crossings = 0;
  for (int i = 0; i < 4000; ++i) {
    seed = lcg_next(seed);
    ASSERT_NEAR(out[i], 0.5f * random_bipolar(seed), 0.05f) << i;
    if (i > 0) white_crossings += (out[i - 1] < 0.0f) != (out[i] < 0.0f);
  }
  EXPECT_NEAR(white_crossings, 2000, 150);
  EXPECT_EQ(white.phase, 42u);
  EXPECT_EQ(white.seed, seed);

  // High shape narrows it to a band around the filter frequency; for this filter
  // f = 2 sin(pi fc / fs). Crossings are counted with hysteresis, so the faint
  // white part riding on the band does not add crossings of its own.
  Oscillator narrow{};
  osc_init(narrow, kTestRate, 1);
  const float resonant[6] = {4, 0, 64, 64, 126, 128};
  osc_set(narrow, resonant);
  const std::vector<float> band = render(narrow, 44100);
  double power = 0.0;
  for (float y : band) power += static_cast<double>(y) * y;
  const float threshold = 0.2f * static_cast<float>(std::sqrt(power / band.size()));
  int crossings = 0;
  bool high = band[0] > 0.0f;
  for (float y : band) {
    if (high ? y < -threshold : y > threshold) {
      high = !high;
      ++crossings;
    }
  }
  const double expected = 44100.0 * 2.0 * std::asin(0.03125 / 2.0) / M_PI;
  EXPECT_NEAR(crossings, expected, 0.1 * expected);
}

TEST_F(OscillatorTest, PitchFromNoteAndTransposition) {
  struct Case { float note, transpose, detune; uint32_t step; };
  const Case cases[] = {
      {60, 64, 64, 12740060u},   // 130.81 Hz
      {72, 64, 64, 25480120u},   // an octave up doubles the step
      {60, 76, 64, 25480120u},   // so does a transposition of 12
      {48, 64, 64, 6370030u},
      {160, 64, 64, kHalf},      // too high: half a cycle per sample
  };
  for (const Case& c : cases) {
    Oscillator osc{};
    osc_init(osc, kTestRate, 1);
    osc.note = c.note;
    const float values[6] = {1, 0, c.transpose, c.detune, 64, 100};
    osc_set(osc, values);
    EXPECT_EQ(osc.step, c.step) << c.note << " " << c.transpose;
  }
  // Detune 128 is half a semitone up.
  Oscillator detuned{};
  osc_init(detuned, kTestRate, 1);
  detuned.note = 60;
  const float values[6] = {1, 0, 64, 128, 64, 100};
  osc_set(detuned, values);
  EXPECT_EQ(detuned.semitones, 0.5f);
  EXPECT_NEAR(detuned.step, 12740060.0 * std::exp2(0.5 / 12.0), 2.0);
  // The noise filter follows the transposition only, not the note.
  Oscillator a{}, b{};
  osc_init(a, kTestRate, 1);
  osc_init(b, kTestRate, 1);
  a.note = 30;
  b.note = 90;
  const float up[6] = {4, 0, 76, 64, 64, 100};
  osc_set(a, up);
  osc_set(b, up);
  EXPECT_EQ(a.noise_freq, b.noise_freq);
  EXPECT_NEAR(a.noise_freq, 0.03125f * std::exp2(10.0f * 12.0f / 128.0f), 1e-7f);
  // osc_set_pitch alone picks up a new note.
  a.note = 42;
  osc_set_pitch(a);
  EXPECT_EQ(a.step, static_cast<uint32_t>(round_i32(exp2(-6.0f / 12.0f) * kTestRate.osc_step_scale)));
}

// Steps below 2^9 read as D == 0: a crossing sample takes the value of the part entered.
TEST_F(OscillatorTest, TinyStepCrossingsTakeThePartEntered) {
  struct Case { const char* name; uint32_t phase, width; float triangle, pulse; };
  const Case cases[] = {
      {"crosses width", kHalf + 100, kHalf, 1.0f, -1.0f},
      {"crosses the cycle start", 100, kHalf, -1.0f, 1.0f},
      {"width, then the cycle start", 50, 0xffffff9cu, -1.0f, 1.0f},
      {"the cycle start, then width", 50, 20, 1.0f, -1.0f},
  };
  for (const Case& c : cases) {
    for (int mode : {kOscTriangle, kOscPulse}) {
      Oscillator osc = make_osc(mode, 300, c.width, 1.0f, c.phase);
      const std::vector<float> out = render(osc, 64);
      EXPECT_EQ(out[0], mode == kOscTriangle ? c.triangle : c.pulse) << c.name << " " << mode;
      for (float y : out) ASSERT_TRUE(std::isfinite(y)) << c.name << " " << mode;
    }
  }
}

// A width below 2^9 reads as W == 0; the rising slope g / W must not turn into NaN.
TEST_F(OscillatorTest, TinyWidthTriangleStaysFinite) {
  Oscillator tiny = make_osc(kOscTriangle, 1u << 24, 256, 1.0f);
  Oscillator zero = make_osc(kOscTriangle, 1u << 24, 0, 1.0f);
  const std::vector<float> a = render(tiny, 1024);
  const std::vector<float> b = render(zero, 1024);
  for (int i = 0; i < 1024; ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
}

}  // namespace
}  // namespace pel
