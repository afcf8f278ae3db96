#include <algorithm>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio_output.h"
#include "tools/tool_runner.h"

namespace pel {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class RenderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exists(tool("render"))) << "build pelodrine-render first";
    ASSERT_EQ(run(tool("fixture") + " -o " + quoted(dir_ / "quiet.bin") + " --no-noise").exit_code, 0);
    ASSERT_EQ(run(tool("fixture") + " -o " + quoted(dir_ / "noisy.bin")).exit_code, 0);
  }
  ToolResult render(const std::string& args) { return run(tool("render") + " " + args); }
  std::string in(const std::string& name) { return quoted(dir_ / name); }

  TempDir dir_;
};

std::vector<float> floats(const WavFile& w) {
  std::vector<float> v(w.data.size() / 4);
  std::memcpy(v.data(), w.data.data(), v.size() * 4);
  return v;
}

TEST_F(RenderTool, UsageErrorsExitWith2AndShowTheUsage) {
  const std::string song = in("quiet.bin");
  const std::string out = " -o " + in("out.wav");
  const std::string cases[] = {
      "",
      song,
      song + " -o",
      song + out + " --tail",
      song + out + " --tail abc",
      song + out + " --tail -1",
      song + out + " --seed",
      song + out + " --seed 12x",
      song + out + " --seed 4294967296",
      song + out + " --loud",
      song + " " + song + out,
  };
  for (const std::string& args : cases) {
    const ToolResult r = render(args);
    EXPECT_EQ(r.exit_code, 2) << args;
    EXPECT_THAT(r.err, HasSubstr("usage: pelodrine-render [SONG_IMAGE] -o OUT.wav")) << args;
  }
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("quiet.bin", "noisy.bin"));
}

TEST_F(RenderTool, WithoutASongImageRendersTheBuiltInSong) {
  const ToolResult r = render("-o " + in("builtin.wav") + " --tail 0");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // About three minutes of 16-bit stereo.
  EXPECT_GT(read_bytes(dir_ / "builtin.wav").size(), 120u * 44100 * 4);
}

TEST_F(RenderTool, BadInputsAndWriteErrorsExitWith1AndLeaveNoFile) {
  std::vector<uint8_t> truncated = read_bytes(dir_ / "quiet.bin");
  truncated.resize(truncated.size() / 2);
  {
    FILE* f = std::fopen((dir_ / "half.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(truncated.data(), 1, truncated.size(), f);
    std::fclose(f);
  }
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {in("missing.bin") + " -o " + in("out.wav"), "missing.bin: No such file"},
      {in("half.bin") + " -o " + in("out.wav"), "half.bin: "},
      {in("quiet.bin") + " -o " + in("no/such/dir/out.wav"), "out.wav: No such file"},
  };
  for (const Case& c : cases) {
    const ToolResult r = render(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_THAT(render(in("half.bin") + " -o " + in("out.wav")).err, HasSubstr("runs past the end of the image"));

  // A file size limit makes the writes fail part-way through the render.
  const ToolResult limited = run("trap '' XFSZ; ulimit -f 64; exec " + tool("render") + " " + in("quiet.bin") +
                                 " -o " + in("out.wav"));
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_THAT(limited.err, HasSubstr("out.wav: write error"));
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("quiet.bin", "noisy.bin", "half.bin"));
}

TEST_F(RenderTool, SixteenBitOutputIsTheSharedConversionOfTheFloatRender) {
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("f.wav") + " --float").exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("i.wav")).exit_code, 0);
  const WavFile f = read_wav(dir_ / "f.wav");
  const WavFile i = read_wav(dir_ / "i.wav");
  ASSERT_TRUE(f.valid);
  ASSERT_TRUE(i.valid);
  EXPECT_EQ(f.format_tag, 3);
  EXPECT_EQ(f.bits, 32);
  EXPECT_EQ(i.format_tag, 1);
  EXPECT_EQ(i.bits, 16);
  for (const WavFile* w : {&f, &i}) {
    EXPECT_EQ(w->channels, 2);
    EXPECT_EQ(w->rate, 44100u);
    EXPECT_EQ(w->riff_size, w->file_size - 8);
  }
  const std::vector<float> x = floats(f);
  ASSERT_EQ(i.data.size() * 2, f.data.size());
  size_t nonzero = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    int16_t v;
    std::memcpy(&v, &i.data[2 * k], 2);
    ASSERT_EQ(v, audio_convert(x[k], 32768.0f)) << "value " << k;
    nonzero += v != 0;
  }
  EXPECT_GT(nonzero, x.size() / 2);
}

TEST_F(RenderTool, RendersAreReproducibleWithoutNoiseOrWithASeed) {
  struct Pair {
    const char* song;
    const char* first;
    const char* second;
  };
  const Pair pairs[] = {
      {"quiet.bin", "--float", "--float"},
      {"noisy.bin", "--float --seed 11", "--seed 11 --float"},
  };
  for (const Pair& p : pairs) {
    ASSERT_EQ(render(in(p.song) + " " + p.first + " -o " + in("a.wav")).exit_code, 0);
    ASSERT_EQ(render(in(p.song) + " " + p.second + " -o " + in("b.wav")).exit_code, 0);
    const std::vector<uint8_t> a = read_bytes(dir_ / "a.wav");
    EXPECT_GT(a.size(), 1000000u);
    EXPECT_TRUE(a == read_bytes(dir_ / "b.wav")) << p.song;
  }
  // The seed does reach the noise: another seed gives other samples.
  ASSERT_EQ(render(in("noisy.bin") + " --float --seed 12 -o " + in("c.wav")).exit_code, 0);
  EXPECT_FALSE(read_bytes(dir_ / "a.wav") == read_bytes(dir_ / "c.wav"));
}

TEST_F(RenderTool, TailAddsExactlyItsSeconds) {
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("t0.wav") + " --tail 0").exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("t1.wav") + " --tail 1.5").exit_code, 0);
  ASSERT_EQ(render(in("quiet.bin") + " -o " + in("t3.wav")).exit_code, 0);
  const size_t base = read_wav(dir_ / "t0.wav").data.size();
  EXPECT_EQ(read_wav(dir_ / "t1.wav").data.size(), base + 66150 * 4);
  EXPECT_EQ(read_wav(dir_ / "t3.wav").data.size(), base + 3 * 44100 * 4);
  // The song's part is the same in all three.
  const std::vector<uint8_t> t0 = read_wav(dir_ / "t0.wav").data;
  const std::vector<uint8_t> t3 = read_wav(dir_ / "t3.wav").data;
  EXPECT_TRUE(std::equal(t0.begin(), t0.end(), t3.begin()));
}

}  // namespace
}  // namespace pel
