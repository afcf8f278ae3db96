// pelodrine-songc: compiles a Standard MIDI File and a patch text into a song image,
// prints an image as readable text, or prints the patch text reference.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "player/file_io.h"
#include "songc/compile.h"
#include "songc/params.h"
#include "songc/patch.h"
#include "songc/smf.h"

namespace {

constexpr const char* kUsage =
    "usage: pelodrine-songc SONG.mid PATCHES.txt -o SONG.bin\n"
    "       pelodrine-songc --dump SONG.bin\n"
    "       pelodrine-songc --reference";
// Far above any song; only keeps a wrong file from filling memory.
constexpr size_t kMaxInputBytes = 64u * 1024 * 1024;

int usage_error(const std::string& message) {
  std::fprintf(stderr, "pelodrine-songc: %s\n%s\n", message.c_str(), kUsage);
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "pelodrine-songc: %s\n", message.c_str());
  return 1;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Names the file in the error, as every message of this tool does.
bool read_input(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  if (pel::read_file(path, kMaxInputBytes, data, error)) return true;
  *error = path + ": " + *error;
  return false;
}

int dump(const std::string& path) {
  std::vector<uint8_t> image;
  std::string error, text;
  if (!read_input(path, &image, &error)) return failure(error);
  if (!pel::song_dump(image.data(), image.size(), &text, &error)) return failure(path + ": " + error);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    if (arg == "--reference") {
      if (argc != 2) return usage_error("--reference takes no other arguments");
      std::fputs(pel::patch_reference_markdown().c_str(), stdout);
      return 0;
    }
    if (arg == "--dump") {
      if (argc != 3 || i != 1) return usage_error("--dump takes one song image");
      return dump(argv[2]);
    }
    if (arg == "-o") {
      if (i + 1 >= argc || argv[i + 1][0] == 0) return usage_error("-o needs an output file");
      if (!output.empty()) return usage_error("-o given twice");
      output = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.size() != 2) return usage_error("a MIDI file and a patch text are required");
  if (output.empty()) return usage_error("an output file is required (-o SONG.bin)");
  for (const std::string& in : inputs) {
    if (in == output || same_file(in, output)) return usage_error("the output would overwrite " + in);
  }

  std::vector<uint8_t> midi, patch_text, image;
  std::string error;
  if (!read_input(inputs[0], &midi, &error) || !read_input(inputs[1], &patch_text, &error)) return failure(error);
  pel::Patch patch;
  const std::string_view text(reinterpret_cast<const char*>(patch_text.data()), patch_text.size());
  if (!pel::patch_parse(text, inputs[1], &patch, &error)) return failure(error);
  pel::Smf smf;
  if (!pel::smf_parse(midi.data(), midi.size(), &smf, &error)) return failure(inputs[0] + ": " + error);
  std::vector<std::string> warnings;
  const bool ok = pel::compile_song(smf, patch, inputs[0], &image, &warnings, &error);
  for (const std::string& w : warnings) std::fprintf(stderr, "pelodrine-songc: %s\n", w.c_str());
  if (!ok) return failure(error);
  if (!pel::write_file(output, image, &error)) return failure(output + ": " + error);
  return 0;
}
