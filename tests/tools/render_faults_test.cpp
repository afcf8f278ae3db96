// The renderer against corrupt songs: parameter bytes the engine turns into NaN
// are named, the invalid samples are said once and written as silence, and a
// song too long for a WAV file is refused before anything is written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/song_writer.h"
#include "tools/tool_runner.h"

namespace pel {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::vector<uint8_t> image_of(const SongBuilder& b) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(song_write(b, &image, &error)) << error;
  return image;
}

// A filtered saw through reverb, delay and the master filters; one byte of the
// program or of the global block is then set out of range.
SongBuilder song_with(int program_byte, int global_byte, uint8_t value) {
  SongBuilder b;
  b.globals = std::vector<uint8_t>(22, 64);
  b.globals[12] = 100;
  b.globals[13] = 0;  // master compressor off
  ProgramDef p;
  p.params.fill(64);
  p.params[2] = 1;     // saw
  p.params[20] = 1;    // filter 1 lowpass
  p.params[22] = 40;
  p.params[28] = 0;    // no distortion
  p.params[34] = 100;
  p.params[37] = 100;
  p.params[59] = 100;
  p.params[60] = 100;  // reverb send
  p.params[75] = 0;    // no compressor
  p.params[84] = 8;
  if (program_byte >= 0) p.params[program_byte] = value;
  if (global_byte >= 0) b.globals[global_byte] = value;
  song_add_program(b, p);
  song_note(b, 0, 0, 60, 0);
  song_note_span(b, 0, 64, 128, 60, 100);
  return b;
}

class RenderFaults : public ::testing::Test {
 protected:
  std::string in(const std::string& name) { return quoted(dir_ / name); }
  TempDir dir_;
};

TEST_F(RenderFaults, ParametersThatGiveNanAreNamedAndTheirSamplesAreSilence) {
  struct Case {
    int program_byte;
    int global_byte;
    uint8_t value;
    const char* named;
  };
  const Case cases[] = {
      {0, -1, 160, "program 0 sets pan to 160"},
      {22, -1, 160, "program 0 sets filter1_resonance to 160"},
      {-1, 1, 255, "the global block sets reverb_damping to 255"},
      {-1, 2, 160, "the global block sets reverb_low_cut to 160"},
      {-1, 11, 200, "the global block sets master_low_cut to 200"},
      {-1, 12, 200, "the global block sets master_high_cut to 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string song = dir_ / "bad.bin";
    write_file(song, image_of(song_with(c.program_byte, c.global_byte, c.value)));
    const ToolResult f = run(tool("render") + " " + quoted(song) + " --float --tail 1 -o " + quoted(dir_ / "f.wav"));
    const ToolResult i = run(tool("render") + " " + quoted(song) + " --tail 1 -o " + quoted(dir_ / "i.wav"));
    ASSERT_EQ(f.exit_code, 0) << f.err;
    ASSERT_EQ(i.exit_code, 0) << i.err;

    const std::vector<uint8_t> fd = read_wav(dir_ / "f.wav").data;
    const std::vector<uint8_t> id = read_wav(dir_ / "i.wav").data;
    ASSERT_EQ(fd.size(), 2 * id.size());
    size_t first_invalid = fd.size();
    size_t nans = 0;
    for (size_t k = 0; k < fd.size() / 4; ++k) {
      float x;
      int16_t v;
      std::memcpy(&x, &fd[4 * k], 4);
      std::memcpy(&v, &id[2 * k], 2);
      if (!std::isfinite(x) && first_invalid == fd.size()) first_invalid = k / 2;
      if (std::isnan(x)) {
        ++nans;
        ASSERT_EQ(v, 0) << "value " << k;
      }
    }
    ASSERT_GT(nans, 0u) << "the fixture no longer makes NaN";

    // One line for the parameter, one for the samples, each said once.
    for (const ToolResult* r : {&f, &i}) {
      EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 2) << r->err;
      EXPECT_THAT(r->err, HasSubstr(std::string("bad.bin: warning: ") + c.named + ", above 128"));
      EXPECT_THAT(r->err, HasSubstr("produced invalid samples (NaN or infinite) from sample " +
                                    std::to_string(first_invalid) + " ("));
    }
    EXPECT_THAT(i.err, HasSubstr("NaN is written as silence"));
  }
}

TEST_F(RenderFaults, InRangeParametersAndAnOrdinarySongSayNothing) {
  const std::string song = dir_ / "good.bin";
  write_file(song, image_of(song_with(0, 12, 128)));
  const ToolResult r = run(tool("render") + " " + quoted(song) + " --tail 1 -o " + quoted(dir_ / "good.wav"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(RenderFaults, ASongTooLongForAWavFileIsRefusedBeforeAnythingIsWritten) {
  // Time division 1 at the slowest tempo: 429,496 samples a tick, so a delta
  // of 2^24 - 1 ticks lasts about 45,000 hours.
  SongBuilder b = song_with(-1, -1, 0);
  b.time_division = 1;
  song_tempo(b, 0, 9739154);
  song_note(b, 1, 0, 60, 0);
  song_note(b, 1, kMaxDelta, 60, 0);
  const std::vector<uint8_t> slow = image_of(b);
  write_file(dir_ / "slow.bin", slow);

  // 2400 ticks, 6.49 hours, fit a 16-bit file with a short tail but not
  // with an hour of it, and not a float file at all.
  SongBuilder two = song_with(-1, -1, 0);
  two.time_division = 1;
  song_tempo(two, 0, 9739154);
  song_note(two, 1, 0, 60, 0);
  song_note(two, 1, 2400, 60, 0);
  write_file(dir_ / "long.bin", image_of(two));

  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {in("slow.bin") + " -o " + in("out.wav"), "longer than a 16-bit WAV file can hold (6.76 hours)"},
      {in("slow.bin") + " --float -o " + in("out.wav"), "longer than a float WAV file can hold (3.38 hours)"},
      {in("long.bin") + " --tail 3600 -o " + in("out.wav"), "the render would last 7.49 hours"},
      {in("long.bin") + " --float --tail 3 -o " + in("out.wav"), "the render would last 6.49 hours"},
  };
  for (const Case& c : cases) {
    const ToolResult r = run(tool("render") + " " + c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("slow.bin", "long.bin"));
}

}  // namespace
}  // namespace pel
