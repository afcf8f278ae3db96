// Runs the built command-line tools from tests and reads what they write.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pel {

// Helpers for tests that run the command-line tools: they build a tool's path, run a command line,
// and read back its exit code, error text and files. A test typically makes a TempDir, builds
// paths in it with the / operator, wraps them with quoted and passes the whole line to run.
// read_bytes is the shared reader, used for captured error text and by read_wav, which picks apart
// a WAV file for checking.
struct ToolResult {
  int exit_code;  // -1 when the tool did not exit normally
  std::string err;
};

inline std::string build_dir() { return PELODRINE_BUILD_DIR; }

inline std::string tool(const std::string& name) { return build_dir() + "/pelodrine-" + name; }

// A file that cannot be opened gives an empty vector, the same as an empty file; use exists to
// tell them apart.
inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A fresh directory for one test, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/pelodrine-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // Names come in the order readdir gives them, which is not sorted, and include hidden files.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
};

// Runs a shell command line with stderr captured; stdout is discarded.
inline ToolResult run(const std::string& command) {
  char err_path[] = "/tmp/pelodrine-stderr-XXXXXX";
  const int fd = mkstemp(err_path);
  // mkstemp is used to reserve a unique name; the shell opens the file again by that name.
  if (fd >= 0) close(fd);
  // The redirections are appended to the text, so in a list or pipeline they apply to the last
  // command only.
  const int status = std::system((command + " >/dev/null 2>'" + err_path + "'").c_str());
  const std::vector<uint8_t> err = read_bytes(err_path);
  unlink(err_path);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {code, std::string(err.begin(), err.end())};
}

// The shell takes everything between single quotes literally, so s must not contain one itself.
inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The chunks of a WAV file that the tests look at.
struct WavFile {
  bool valid = false;
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t riff_size = 0;
  size_t file_size = 0;
  std::vector<uint8_t> data;
};

inline WavFile read_wav(const std::string& path) {
  WavFile w;
  const std::vector<uint8_t> b = read_bytes(path);
  w.file_size = b.size();
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
  // Each early return leaves valid false, so check it before relying on the other fields.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0) return w;
  w.riff_size = u32(4);
  size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= b.size()) {
    const uint32_t size = u32(pos + 4);
    if (pos + 8 + size > b.size()) return w;
    // The bit depth is the last field read, at bytes 14 and 15 of the chunk, so 16 bytes are
    // enough.
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && size >= 16) {
      w.format_tag = u16(pos + 8);
      w.channels = u16(pos + 10);
      w.rate = u32(pos + 12);
      w.bits = u16(pos + 22);
      have_fmt = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      w.data.assign(b.begin() + pos + 8, b.begin() + pos + 8 + size);
    }
    // Chunks are padded to an even length: one of 5 bytes moves pos on by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  // The chunks must end exactly at the end of the file. Stray trailing bytes make it invalid, and
  // so does a missing pad byte, which leaves pos one past the end. A missing data chunk does not.
  w.valid = have_fmt && pos == b.size();
  return w;
}

}  // namespace pel
