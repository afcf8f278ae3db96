// Where the tools' outputs land: regular files replaced whole through a
// temporary file (links followed), everything else written straight through,
// and nothing left or damaged when a write fails or the tool is stopped.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/tool_runner.h"

namespace pel {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run(tool("fixture") + " -o " + quoted(dir_ / "song.bin") + " --no-noise").exit_code, 0);
    write(dir_ / "old.wav", "an older file");
  }
  static void write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string text(const std::string& path) {
    const std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
  }
  std::string render(const std::string& args) {
    return tool("render") + " " + quoted(dir_ / "song.bin") + " --tail 0 -q " + args;
  }
  static mode_t type_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  }

  TempDir dir_;
};

TEST_F(OutputFile, ThroughASymlinkTheTargetIsReplacedAndTheLinkStays) {
  ASSERT_EQ(symlink("old.wav", (dir_ / "link.wav").c_str()), 0);
  ASSERT_EQ(symlink("sub/new.wav", (dir_ / "dangling.wav").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  chmod((dir_ / "old.wav").c_str(), 0640);
  ASSERT_EQ(run(render("-o " + quoted(dir_ / "link.wav"))).exit_code, 0);
  ASSERT_EQ(run(render("-o " + quoted(dir_ / "dangling.wav"))).exit_code, 0);
  EXPECT_EQ(type_of(dir_ / "link.wav"), S_IFLNK);
  EXPECT_EQ(type_of(dir_ / "dangling.wav"), S_IFLNK);
  EXPECT_TRUE(read_wav(dir_ / "old.wav").valid);
  EXPECT_TRUE(read_wav(dir_ / "sub/new.wav").valid);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "old.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("song.bin", "old.wav", "link.wav", "dangling.wav", "sub"));
}

TEST_F(OutputFile, DevicesFifosAndStandardOutputAreWrittenStraightThrough) {
  // /dev/null and /dev/full stay devices, as root too; /dev/full reports the
  // full disk it stands for.
  EXPECT_EQ(run(render("-o /dev/null")).exit_code, 0);
  const ToolResult full = run(render("-o /dev/full"));
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_THAT(full.err, HasSubstr("/dev/full: write error: No space left on device"));
  EXPECT_EQ(type_of("/dev/null"), S_IFCHR);
  EXPECT_EQ(type_of("/dev/full"), S_IFCHR);

  // Standard output as "-" and as /dev/stdout: a file there gets its sizes
  // filled in; a pipe gets a streamed header and the same samples.
  ASSERT_EQ(run(render("-o " + quoted(dir_ / "ref.wav"))).exit_code, 0);
  const WavFile ref = read_wav(dir_ / "ref.wav");
  ASSERT_TRUE(ref.valid);
  for (const char* name : {"-", "/dev/stdout"}) {
    ASSERT_EQ(std::system((render(std::string("-o ") + name) + " > " + quoted(dir_ / "out.wav")).c_str()), 0);
    const WavFile w = read_wav(dir_ / "out.wav");
    EXPECT_TRUE(w.valid) << name;
    EXPECT_TRUE(w.data == ref.data) << name;
    ASSERT_EQ(std::system((render(std::string("-o ") + name) + " | cat > " + quoted(dir_ / "piped.wav")).c_str()), 0);
    const std::vector<uint8_t> piped = read_bytes(dir_ / "piped.wav");
    const std::vector<uint8_t> whole = read_bytes(dir_ / "ref.wav");
    ASSERT_EQ(piped.size(), whole.size()) << name;
    EXPECT_TRUE(std::equal(piped.begin() + 44, piped.end(), whole.begin() + 44)) << name;
    // The data size of a streamed header: all the 16-bit frames a file can hold.
    EXPECT_EQ(piped[40] | piped[41] << 8 | piped[42] << 16 | static_cast<uint32_t>(piped[43]) << 24,
              (0xffffffffu - 44) / 4 * 4)
        << "a streamed header says as long as the format allows";
  }

  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  const std::string reader = "cat " + quoted(dir_ / "fifo") + " > " + quoted(dir_ / "from_fifo.wav");
  ASSERT_EQ(std::system((reader + " & " + render("-o " + quoted(dir_ / "fifo")) + "; wait").c_str()), 0);
  EXPECT_EQ(type_of(dir_ / "fifo"), S_IFIFO);
  EXPECT_EQ(read_bytes(dir_ / "from_fifo.wav").size(), read_bytes(dir_ / "ref.wav").size());
}

TEST_F(OutputFile, NamesUpToTheSystemLimitWork) {
  const long limit = pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 8);
  const std::string name = std::string(static_cast<size_t>(limit) - 4, 'n') + ".wav";
  const ToolResult r = run(render("-o " + quoted(dir_ / name)));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_wav(dir_ / name).valid);
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("song.bin", "old.wav", name));
}

TEST_F(OutputFile, AnOutputThatIsAnInputIsRefused) {
  ASSERT_EQ(link((dir_ / "song.bin").c_str(), (dir_ / "hard.bin").c_str()), 0);
  ASSERT_EQ(symlink("song.bin", (dir_ / "soft.bin").c_str()), 0);
  const std::vector<uint8_t> song = read_bytes(dir_ / "song.bin");
  for (const char* out : {"song.bin", "hard.bin", "soft.bin"}) {
    const ToolResult r = run(render("-o " + quoted(dir_ / out)));
    EXPECT_EQ(r.exit_code, 2) << out;
    EXPECT_THAT(r.err, HasSubstr("the output would overwrite")) << out;
  }
  EXPECT_TRUE(read_bytes(dir_ / "song.bin") == song);
}

// Runs a shell command line as the user uid (the caller's own when it is
// already that user), stdout discarded and stderr captured.
ToolResult run_as(uid_t uid, const std::string& command) {
  if (uid == geteuid()) return run(command);
  char err_path[] = "/tmp/pelodrine-stderr-XXXXXX";
  const int err = mkstemp(err_path);
  if (err < 0) return {-1, "no stderr file"};
  const pid_t child = fork();
  if (child == 0) {
    dup2(err, STDERR_FILENO);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", (command + " >/dev/null").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(err);
  const std::vector<uint8_t> text = read_bytes(err_path);
  unlink(err_path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(text.begin(), text.end())};
}

// A file of mode 0444 in a folder its owner may write: the tools do as cp does,
// which for its owner is to refuse it and leave it as it was. Root may write any
// file, and cp run by root does; so root's own run checks that, and the
// ordinary user's case runs in a child that has become nobody and owns the file.
TEST_F(OutputFile, AReadOnlyFileIsTreatedAsCpTreatsIt) {
  std::vector<uid_t> users = {geteuid()};
  if (geteuid() == 0) users.push_back(65534);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the song is read by every user
  for (const uid_t uid : users) {
    TempDir home;
    ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(home.path().c_str(), uid, uid), 0);
    for (const char* name : {"copied.wav", "rendered.wav"}) {
      write(home / name, "a read-only file");
      ASSERT_EQ(chown((home / name).c_str(), uid, uid), 0);
      ASSERT_EQ(chmod((home / name).c_str(), 0444), 0);
    }
    const bool cp_writes = run_as(uid, "cp " + quoted(dir_ / "song.bin") + " " + quoted(home / "copied.wav")).exit_code == 0;
    if (uid != 0) {
      EXPECT_FALSE(cp_writes) << "cp wrote a read-only file as user " << uid;
    }
    const ToolResult r = run_as(uid, render("-o " + quoted(home / "rendered.wav")));
    struct stat st;
    ASSERT_EQ(stat((home / "rendered.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u) << uid;
    EXPECT_THAT(home.entries(), UnorderedElementsAre("copied.wav", "rendered.wav")) << uid;
    if (cp_writes) {
      EXPECT_EQ(r.exit_code, 0) << uid << ": " << r.err;
      EXPECT_TRUE(read_wav(home / "rendered.wav").valid) << uid;
    } else {
      EXPECT_EQ(r.exit_code, 1) << uid;
      EXPECT_EQ(r.err, "pelodrine-render: " + (home / "rendered.wav") + ": Permission denied\n") << uid;
      EXPECT_EQ(text(home / "rendered.wav"), "a read-only file") << uid;
    }
  }
}

// A full disk (a file size limit here) or a stop by signal leaves the older file
// as it was and no temporary file; only SIGKILL, which nothing can catch, may
// leave the temporary file, and still not touch the older one.
TEST_F(OutputFile, AFailedOrStoppedWriteLeavesTheOlderFileAndNoTemporaryFile) {
  const ToolResult limited = run("trap '' XFSZ; ulimit -f 64; exec " + render("-o " + quoted(dir_ / "old.wav")));
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_THAT(limited.err, HasSubstr("old.wav: write error: File too large"));
  EXPECT_EQ(text(dir_ / "old.wav"), "an older file");
  EXPECT_THAT(dir_.entries(), UnorderedElementsAre("song.bin", "old.wav"));

  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
    // An hour of ring-out: the render is still writing when the signal comes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const struct rlimit no_core {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      const std::string out = dir_ / "old.wav";
      const std::string song = dir_ / "song.bin";
      execl(tool("render").c_str(), "pelodrine-render", song.c_str(), "-q", "--tail", "3600", "-o", out.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    bool writing = false;
    for (int i = 0; i < 500 && !writing; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      writing = dir_.entries().size() == 3;
    }
    EXPECT_TRUE(writing) << "no temporary file appeared";
    kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
    EXPECT_EQ(text(dir_ / "old.wav"), "an older file") << sig;
    if (sig != SIGKILL) {
      EXPECT_THAT(dir_.entries(), UnorderedElementsAre("song.bin", "old.wav")) << sig;
    }
  }
}

}  // namespace
}  // namespace pel
