/*
 * Checks the fixture tool through its command line: its images are valid, --no-noise leaves out
 * the noise sources, the demo has a sensible length and level, and bad calls fail with the right
 * exit code. To judge noise, noise_use reads the programs straight from the image bytes. Each test
 * works in its own TempDir.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "player/song.h"
#include "tools/tool_runner.h"

namespace pel {
namespace {

using ::testing::HasSubstr;

// Wave parameter indexes of a Program: three oscillators and two LFOs.
constexpr int kOscWaves[] = {2, 8, 14};
constexpr int kLfoWaves[] = {44, 51};

struct NoiseUse {
  bool noise_oscillator = false;
  bool sample_and_hold = false;
};

// What the Programs that the song's channels select can use. A route to a wave
// parameter could switch a wave at run time, so it counts as use.
NoiseUse noise_use(const std::vector<uint8_t>& image) {
  SongLayout layout{};
  EXPECT_EQ(song_parse(image.data(), layout), 1);
  NoiseUse use;
  const uint8_t* bank = layout.program_bank;
  // Table entries are 4 bytes apart and begin with a little-endian 16-bit offset from the start of
  // the bank. The first offset is thus the table's size: 12 means three programs.
  const uint32_t programs = (bank[0] | bank[1] << 8) / 4;  // the first body follows the table
  for (uint32_t p = 0; p < programs; ++p) {
    const uint8_t* body = bank + (bank[4 * p] | bank[4 * p + 1] << 8);
    // Only the low three bits count for an oscillator, so 12 matches as well as 4; an LFO's byte
    // is compared whole.
    for (int i : kOscWaves) use.noise_oscillator |= body[i] % 8 == 4;
    for (int i : kLfoWaves) use.sample_and_hold |= body[i] == 4;
    // Byte 85 is the number of routes, which take three bytes each from 86 on. The third is the
    // destination: bytes 88, 91 and so on.
    for (int r = 0; r < body[85]; ++r) {
      const int dest = body[86 + 3 * r + 2];
      for (int i : kOscWaves) use.noise_oscillator |= dest == i;
      for (int i : kLfoWaves) use.sample_and_hold |= dest == i;
    }
  }
  return use;
}

TEST(FixtureTool, WritesValidImagesWithAndWithoutNoiseSources) {
  TempDir dir;
  ASSERT_EQ(run(tool("fixture") + " -o " + quoted(dir / "noisy.bin")).exit_code, 0);
  ASSERT_EQ(run(tool("fixture") + " --no-noise -o " + quoted(dir / "quiet.bin")).exit_code, 0);
  const std::vector<uint8_t> noisy = read_bytes(dir / "noisy.bin");
  const std::vector<uint8_t> quiet = read_bytes(dir / "quiet.bin");
  std::string error;
  EXPECT_TRUE(song_check(noisy.data(), noisy.size(), &error)) << error;
  EXPECT_TRUE(song_check(quiet.data(), quiet.size(), &error)) << error;
  const NoiseUse with = noise_use(noisy);
  const NoiseUse without = noise_use(quiet);
  // These show that noise_use can find both sources; without them the EXPECT_FALSE checks below
  // could pass on a blind scan.
  EXPECT_TRUE(with.noise_oscillator);
  EXPECT_TRUE(with.sample_and_hold);
  EXPECT_FALSE(without.noise_oscillator);
  EXPECT_FALSE(without.sample_and_hold);
}

TEST(FixtureTool, DemoSoundsWellBelowClipping) {
  TempDir dir;
  ASSERT_EQ(run(tool("fixture") + " --no-noise -o " + quoted(dir / "quiet.bin")).exit_code, 0);
  ASSERT_EQ(run(tool("render") + " " + quoted(dir / "quiet.bin") + " --float -o " + quoted(dir / "q.wav")).exit_code, 0);
  const WavFile w = read_wav(dir / "q.wav");
  ASSERT_TRUE(w.valid);
  std::vector<float> x(w.data.size() / 4);
  std::memcpy(x.data(), w.data.data(), x.size() * 4);
  float peak = 0.0f;
  double energy = 0.0;
  for (float v : x) {
    // fmax passes over a NaN sample, but energy then turns NaN and the last level check fails.
    peak = std::fmax(peak, std::fabs(v));
    energy += static_cast<double>(v) * v;
  }
  // Two floats make a stereo frame: 1,764,000 floats are 882,000 frames, or 20 seconds.
  const double seconds = x.size() / 2 / 44100.0;
  EXPECT_GT(seconds, 15.0);
  EXPECT_LT(seconds, 30.0);
  EXPECT_LT(peak, 0.8f);
  EXPECT_GT(std::sqrt(energy / x.size()), 0.03);
}

TEST(FixtureTool, UsageAndWriteErrors) {
  TempDir dir;
  for (const char* args : {"", "--no-noise", "-o", "-o x.bin --loud"}) {
    const ToolResult r = run(tool("fixture") + " " + args);
    EXPECT_EQ(r.exit_code, 2) << args;
    EXPECT_THAT(r.err, HasSubstr("usage: pelodrine-fixture -o OUT.bin [--no-noise]")) << args;
  }
  // The arguments are well formed but the parent directory does not exist, so the exit code is 1
  // for a failed write, not 2 for usage.
  const ToolResult r = run(tool("fixture") + " -o " + quoted(dir / "missing/out.bin"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("out.bin: No such file"));
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace pel
