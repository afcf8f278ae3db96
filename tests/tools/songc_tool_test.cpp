// pelodrine-songc as a program: exit codes, messages, and no file left behind on error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/songc_midi.h"

namespace pel {
namespace {

namespace fs = std::filesystem;

// Runs the built compiler through the shell and judges it by its exit status, its captured output
// and the files it leaves. Each test gets an empty scratch directory from SetUp, writes its MIDI
// files and patches there, and passes their paths to run, which returns a ToolRun. The tests cover
// a normal compile and dump, the send options, and a table of failing command lines.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

class SongcTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = std::string(PELODRINE_BUILD_DIR) + "/pelodrine-songc";
    // The process id and the test's name keep tests that run at the same time in separate
    // directories.
    dir_ = fs::temp_directory_path() / ("songc_tool_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& data) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the tool opens it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string write_midi(const std::string& name, const test::Bytes& bytes) {
    return write(name, std::string(bytes.begin(), bytes.end()));
  }
  // The shell gets args unquoted and splits it at spaces, so one string can carry several options,
  // but a path in it must hold no spaces or shell characters.
  ToolRun run(const std::string& args) {
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    const int status = std::system((tool_ + " " + args + " >" + out + " 2>" + err).c_str());
    // A run without a normal exit becomes -1, which matches none of the statuses the tests expect.
    ToolRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    // The captures are read by now; removing them keeps them out of what files() lists.
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string tool_;
  fs::path dir_;
};

TEST_F(SongcTool, CompilesWarnsAndDumps) {
  test::TrackBytes t;
  // The two controller 80 events are the ones the warning counts. Deltas of 0, 0, 5 and 5 put the
  // note's end at tick 10, the length the dump reports.
  t.at(0, {0x90, 60, 100}).at(0, {0xb0, 80, 127}).at(5, {0xb0, 80, 0}).at(5, {0x80, 60, 0}).end();
  const std::string midi = write_midi("s.mid", test::smf({t}));
  const std::string patch = write("p.txt", test::kOneProgramPatch);
  const ToolRun r = run(midi + " " + patch + " -o " + (dir_ / "s.bin").string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 2 controller 80 events dropped"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "s.bin"));
  // Gives the patch by option instead of by position; the image must come out byte for byte the
  // same, with or without -q.
  const ToolRun quiet = run(midi + " --patches " + patch + " -q -o " + (dir_ / "q.bin").string());
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "") << "-q silences the warnings";
  EXPECT_EQ(slurp((dir_ / "q.bin").string()), slurp((dir_ / "s.bin").string()));

  const ToolRun dump = run("--dump " + (dir_ / "s.bin").string());
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("[program program0]"), std::string::npos) << dump.out;
  // Ten ticks of 96 a quarter at 120 bpm.
  EXPECT_NE(dump.out.find("song length 10 ticks, 0.05 s\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("velocity -> env1_gain 127"), std::string::npos);
}

// --reverb and --chorus change a MIDI file's starting sends, and so its image;
// a level outside 0..127 is a usage error.
TEST_F(SongcTool, SendOptionsSetTheStartingSends) {
  test::TrackBytes t;
  t.at(0, {0x90, 60, 100}).at(5, {0x80, 60, 0}).end();
  const std::string midi = write_midi("s.mid", test::smf({t}));
  // Each call overwrites the same s.bin, so the bytes are returned for comparison. The status
  // check matters because a failed run could leave the previous image to be read again.
  auto image = [&](const std::string& options) {
    const std::string out = (dir_ / "s.bin").string();
    const ToolRun r = run(midi + " " + options + " -o " + out);
    EXPECT_EQ(r.status, 0) << options << ": " << r.err;
    return slurp(out);
  };
  const std::string standard = image("");
  EXPECT_EQ(image("--reverb 40 --chorus 0"), standard) << "the defaults are General MIDI's";
  EXPECT_NE(image("--reverb 0"), standard);
  EXPECT_NE(image("--chorus=30"), standard);
  EXPECT_NE(image("--reverb 0"), image("--reverb 127"));
  // The last entry has no level, so the next word on its command line is -o. Both option names are
  // 8 characters long, which is what the substr below cuts out to look for in the message.
  for (const char* bad : {"--reverb 128", "--reverb -1", "--chorus 2.5", "--chorus loud", "--reverb"}) {
    const ToolRun r = run(midi + " " + bad + " -o " + (dir_ / "bad.bin").string());
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find(std::string(bad).substr(0, 8)), std::string::npos) << bad << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "bad.bin")) << bad;
  }
}

TEST_F(SongcTool, LeavesNoFileOnErrorAndSaysWhere) {
  test::TrackBytes t;
  t.at(0, {0x90, 60, 100}).at(5, {0x80, 60, 0}).end();
  const std::string midi = write_midi("s.mid", test::smf({t}));
  const std::string bad_patch = write("bad.txt", "[program lead]\nosc1_volume = 300\n");
  const std::string good_patch = write("p.txt", test::kOneProgramPatch);
  const std::string bad_midi = write("bad.mid", "MThd\x00\x00\x00\x06");
  // The explicit length, 8 + 4 + 4 = 16, keeps the zero bytes; without it the string would end at
  // the first of them.
  const std::string png = write("cover.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  const std::string image = (dir_ / "compiled.bin").string();
  ASSERT_EQ(run(midi + " " + good_patch + " -o " + image).status, 0);
  const std::string out = (dir_ / "s.bin").string();
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Status 1 goes with an input that is missing, malformed or of the wrong kind, and 2 with a
  // command line that cannot be carried out as given. The --dump case after the overwrite case
  // also needs s.mid to be a MIDI file still.
  const Case cases[] = {
      {midi + " " + bad_patch + " -o " + out, 1, bad_patch + ":2: osc1_volume: value 300 is outside 0..127"},
      {bad_midi + " " + good_patch + " -o " + out, 1, bad_midi + ": the header is truncated"},
      {(dir_ / "none.mid").string() + " " + good_patch + " -o " + out, 1, "none.mid: No such file"},
      {midi + " " + good_patch, 2, "an output file is required"},
      {midi + " " + good_patch + " -o " + midi, 2, "would overwrite"},
      {"--dump " + midi, 1, midi + " is a Standard MIDI File, not a song image: compile it first, with "
                                  "pelodrine-songc " + midi + " -o SONG.bin"},
      {"--dump " + png, 1, png + " is a PNG image, not a song image"},
      {png + " -o " + out, 1, png + " is a PNG image, not a MIDI file"},
      {image + " -o " + out, 1, image + " is a song image, compiled already: --dump prints it"},
      {"--frobnicate", 2, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
  // Compares the whole listing once after all the cases, so a leftover under any name, from any of
  // them, fails here.
  EXPECT_EQ(files(), (std::vector<std::string>{"bad.mid", "bad.txt", "compiled.bin", "cover.png", "p.txt", "s.mid"}))
      << "neither the output nor a temporary file is left";
}

}  // namespace
}  // namespace pel
