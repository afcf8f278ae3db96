// pelodrine-songc: compiles a Standard MIDI File, on its own patch text or on the
// factory bank, into a song image; prints an image as readable text, the patch
// text reference or the factory bank's programs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/file_io.h"
#include "songc/compile.h"
#include "songc/factory.h"
#include "songc/params.h"
#include "songc/patch.h"

namespace {

constexpr const char* kUsage =
    "usage: pelodrine-songc SONG.mid [PATCHES.txt] -o SONG.bin [-q]\n"
    "       pelodrine-songc SONG.mid --patches PATCHES.txt -o SONG.bin [-q]\n"
    "       pelodrine-songc --dump SONG.bin\n"
    "       pelodrine-songc --reference\n"
    "       pelodrine-songc --bank\n"
    "Without a patch text the song plays on the factory General MIDI bank; -q leaves out the warnings.";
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
  std::string output, patches;
  bool quiet = false;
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
    if (arg == "--bank") {
      if (argc != 2) return usage_error("--bank takes no other arguments");
      std::string error;
      const pel::FactoryBank* bank = pel::factory_bank(&error);
      if (bank == nullptr) return failure(error);
      std::fputs(pel::factory_bank_listing(*bank).c_str(), stdout);
      return 0;
    }
    if (arg == "--dump") {
      if (argc != 3 || i != 1) return usage_error("--dump takes one song image");
      return dump(argv[2]);
    }
    if (arg == "-q") {
      quiet = true;
    } else if (arg == "-o" || arg == "--patches") {
      std::string& value = arg == "-o" ? output : patches;
      if (i + 1 >= argc || argv[i + 1][0] == 0) {
        return usage_error(arg == "-o" ? "-o needs an output file" : "--patches needs a patch text");
      }
      if (!value.empty()) return usage_error(arg + " given twice");
      value = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      inputs.push_back(arg);
    }
  }
  if (!patches.empty()) {
    if (inputs.size() == 2) return usage_error("a patch text is given twice (as an argument and with --patches)");
    inputs.push_back(patches);
  }
  if (inputs.empty() || inputs.size() > 2) {
    return usage_error("a MIDI file is required, and at most one patch text");
  }
  if (output.empty()) return usage_error("an output file is required (-o SONG.bin)");
  for (const std::string& in : inputs) {
    if (in == output || same_file(in, output)) return usage_error("the output would overwrite " + in);
  }

  std::vector<uint8_t> midi, patch_bytes, image;
  std::string error;
  if (!read_input(inputs[0], &midi, &error)) return failure(error);
  const bool has_patch = inputs.size() == 2;
  if (has_patch && !read_input(inputs[1], &patch_bytes, &error)) return failure(error);
  const std::string patch_text(patch_bytes.begin(), patch_bytes.end());
  pel::CompileOptions options;
  options.quiet = quiet;
  std::vector<std::string> warnings;
  const bool ok = pel::compile_midi(midi.data(), midi.size(), inputs[0], has_patch ? &patch_text : nullptr,
                                    has_patch ? inputs[1] : std::string(), options, &image, &warnings, &error);
  for (const std::string& w : warnings) std::fprintf(stderr, "pelodrine-songc: %s\n", w.c_str());
  if (!ok) return failure(error);
  if (!pel::write_file(output, image, &error)) return failure(output + ": " + error);
  return 0;
}
