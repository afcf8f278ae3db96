// The player's command line: help and version answer without playing, and a
// file that is not a song stops it before the banner, naming what is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/tool_runner.h"

namespace pel {
namespace {

using ::testing::HasSubstr;

TEST(PlayerArgs, AnswersOrRefusesWithoutPlaying) {
  // The WAV file is written here; b.wav, p.txt and missing.mid are never made, so the cases naming
  // the first two also show that arguments are checked before files are opened.
  TempDir dir;
  {
    FILE* f = std::fopen((dir / "a.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The size bytes are all nonzero because fputs stops at the first NUL and would drop the WAVE
    // tag behind it.
    std::fputs("RIFF\x24\x01\x02\x03WAVEfmt ", f);
    std::fclose(f);
  }
  // A player that starts playing or hangs is ended after ten seconds; timeout then exits with 124,
  // which matches no expected code.
  const std::string player = "timeout 10 " + build_dir() + "/pelodrine";
  struct Case {
    std::string args;
    int code;
    // Sought anywhere in stderr; an empty string matches whatever is there, so help and version
    // are judged by exit code alone.
    const char* message;
  };
  const Case cases[] = {
      {"--help", 0, ""},
      {"-h", 0, ""},
      {"--version", 0, ""},
      {"--loud", 2, "unknown option --loud"},
      {"--gain 30", 2, "--gain needs decibels from -60 to 24"},
      {"--patches " + quoted(dir / "p.txt"), 2, "--patches needs a MIDI file"},
      {quoted(dir / "a.wav") + " " + quoted(dir / "b.wav"), 2, "only one song can be played"},
      {quoted(dir / "a.wav"), 1, "a.wav is a WAV file, not a song image or MIDI file"},
      {quoted(dir / "missing.mid"), 1, "missing.mid: No such file or directory"},
      {"--device ''", 2, "--device needs an ALSA device name"},
      {"--device " + std::string(200, 'x'), 2, "--device: the name is too long"},
      {"--list-devices " + quoted(dir / "a.wav"), 2, "--list-devices takes no other arguments"},
  };
  for (const Case& c : cases) {
    const ToolResult r = run(player + " " + c.args + " </dev/null");
    EXPECT_EQ(r.exit_code, c.code) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
  }
}

TEST(ToolArgs, EveryToolTellsItsVersion) {
  for (const char* tool : {"pelodrine", "pelodrine-render", "pelodrine-songc", "pelodrine-live"}) {
    char line[256] = {};
    FILE* p = popen(("timeout 10 " + build_dir() + "/" + tool + " --version").c_str(), "r");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr) << tool;
    EXPECT_EQ(pclose(p), 0) << tool;
    // fgets keeps the newline, so it belongs to the expected text.
    EXPECT_EQ(std::string(line), std::string(tool) + " 0.3.0\n");
  }
}

}  // namespace
}  // namespace pel
