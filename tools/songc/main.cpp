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

#include "app/cli.h"
#include "host/file_io.h"
#include "library_text.h"
#include "pelodrine/pelodrine.h"

namespace {

// Shared by usage_error and the --help text. It has no newline at its end because usage_error's
// format adds one.
constexpr const char* kUsage =
    "usage: pelodrine-songc SONG.mid [PATCHES.txt] -o SONG.bin [-q]\n"
    "       pelodrine-songc SONG.mid --patches PATCHES.txt -o SONG.bin [-q]\n"
    "       pelodrine-songc --dump SONG.bin\n"
    "       pelodrine-songc --reference\n"
    "       pelodrine-songc --bank\n"
    "Without a patch text the song plays on the factory General MIDI bank; -q leaves out the warnings.";
// Far above any song; only keeps a wrong file from filling memory.
constexpr size_t kMaxInputBytes = 64u * 1024 * 1024;

// Status 2 marks a command line that makes no sense and repeats the usage. failure's status 1
// marks a well-formed command whose work could not be done.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "pelodrine-songc: %s\n%s\n", message.c_str(), kUsage);
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "pelodrine-songc: %s\n", message.c_str());
  return 1;
}

// Names the file in the error, as every message of this tool does.
bool read_input(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  // On failure *error already starts with the path, so callers hand it to failure as it stands.
  if (pel::read_file(path, kMaxInputBytes, data, error)) return true;
  *error = path + ": " + *error;
  return false;
}


// Sorts out the kind first, so that a recognised file of another kind is named in the message. An
// empty kind means not recognised, and such a file goes on to pel_song_dump, which has the last
// word.
int dump(const std::string& path) {
  std::vector<uint8_t> image;
  std::string error, text;
  if (!read_input(path, &image, &error)) return failure(error);
  const std::string kind = pel::cli_file_kind(image.data(), image.size());
  if (kind == "a Standard MIDI File") {
    return failure(path + " is a Standard MIDI File, not a song image: compile it first, with "
                   "pelodrine-songc " + path + " -o SONG.bin, then dump SONG.bin");
  }
  if (!kind.empty()) return failure(path + " is " + kind + ", not a song image");
  // The lambda binds the image, leaving the (buffer, size, needed) shape that pel_patch_reference
  // has by itself.
  const bool dumped = pel::library_text(
      [&](char* buffer, size_t size, size_t* needed) {
        return pel_song_dump(image.data(), image.size(), buffer, size, needed);
      },
      &text);
  if (!dumped) return failure(path + ": " + pel_last_error());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// These values are the row numbers of kOptions, as cli_parse sees only the table: "quiet" is row 4
// and kQuiet is 4. Add or move an entry in both places together.
enum Opt { kOutput, kPatches, kReverb, kChorus, kQuiet, kDump, kReference, kBank, kHelp, kVersion };
constexpr pel::CliOption kOptions[] = {
    {"output", 'o', "SONG.bin", "the song image to write"},
    {"patches", 0, "P.txt", "the patch text (default: the factory General MIDI bank)"},
    pel::kCliReverbOption,
    pel::kCliChorusOption,
    {"quiet", 'q', nullptr, "no warnings about the MIDI file"},
    {"dump", 0, "SONG.bin", "print a song image as readable text"},
    {"reference", 0, nullptr, "print the patch text reference"},
    {"bank", 0, nullptr, "list the factory bank's programs and drum groups"},
    {"help", 'h', nullptr, "show this help"},
    {"version", 0, nullptr, "show the version"},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

}  // namespace

int main(int argc, char** argv) {
  std::vector<pel::CliArg> args;
  std::string error;
  if (!pel::cli_parse(argc, argv, kOptions, kOptionCount, &args, &error)) return usage_error(error);
  std::vector<std::string> inputs;
  std::string output, patches;
  bool quiet = false;
  pel::CliSends sends;
  // Arguments act in command line order and the first error or listing ends the run: "SONG.mid
  // --help" prints the help, while "--bank --help" is refused at --bank.
  for (const pel::CliArg& a : args) {
    // The listings and the dump are whole commands of their own.
    const bool alone = args.size() == 1;
    switch (a.option) {
      case -1: inputs.push_back(a.value); break;
      case kHelp:
        std::fputs(pel::cli_help(kUsage, kOptions, kOptionCount).c_str(), stdout);
        return 0;
      case kVersion:
        std::printf("%s\n", pel::cli_version("pelodrine-songc").c_str());
        return 0;
      case kReference:
        if (!alone) return usage_error("--reference takes no other arguments");
        // On success error holds the reference text itself, not a message, which is why a failure
        // is reported from pel_last_error.
        if (!pel::library_text(pel_patch_reference, &error)) return failure(pel_last_error());
        std::fputs(error.c_str(), stdout);
        return 0;
      case kBank:
        if (!alone) return usage_error("--bank takes no other arguments");
        if (!pel::library_text(pel_factory_bank_listing, &error)) return failure(pel_last_error());
        std::fputs(error.c_str(), stdout);
        return 0;
      case kDump:
        if (!alone) return usage_error("--dump takes one song image");
        return dump(a.value);
      case kReverb:
      case kChorus:
        if (!pel::cli_send(a.value, a.option == kChorus, &sends, &error)) return usage_error(error);
        break;
      case kQuiet: quiet = true; break;
      case kOutput:
      case kPatches: {
        // Both options share the checks through this reference. An empty string stands for "not
        // given yet", so an empty argument has to be refused or a repeated option would go
        // unnoticed.
        std::string& value = a.option == kOutput ? output : patches;
        if (a.value.empty()) return usage_error(a.option == kOutput ? "-o needs an output file" : "--patches needs a patch text");
        if (!value.empty()) return usage_error(std::string(a.option == kOutput ? "-o" : "--patches") + " given twice");
        value = a.value;
        break;
      }
    }
  }
  // Done after the loop, so --patches may also stand before the MIDI file. Appending puts the
  // patch text at inputs[1], where the two-argument form has it too.
  if (!patches.empty()) {
    if (inputs.size() == 2) return usage_error("a patch text is given twice (as an argument and with --patches)");
    inputs.push_back(patches);
  }
  if (inputs.empty() || inputs.size() > 2) {
    return usage_error("a MIDI file is required, and at most one patch text");
  }
  if (output.empty()) return usage_error("an output file is required (-o SONG.bin)");
  for (const std::string& in : inputs) {
    // Checked before anything is read or written. Equal spellings match at once, and same_file is
    // asked about the rest.
    if (in == output || pel::same_file(in, output)) return usage_error("the output would overwrite " + in);
  }

  std::vector<uint8_t> midi, patch_bytes;
  if (!read_input(inputs[0], &midi, &error)) return failure(error);
  // Anything but a MIDI file is named for what it is, a song image too.
  const std::string kind = pel::cli_file_kind(midi.data(), midi.size());
  // Opened only to give a better message. If this fails as well, kind stays empty, the next check
  // lets the file through and the compiler reports what is wrong with it.
  if (kind.empty()) {
    pel_song* compiled = nullptr;
    const bool is_song = pel_song_open(midi.data(), midi.size(), &compiled) == PEL_OK;
    pel_song_close(compiled);
    if (is_song) return failure(inputs[0] + " is a song image, compiled already: --dump prints it");
  }
  if (!kind.empty() && kind != "a Standard MIDI File") return failure(inputs[0] + " is " + kind + ", not a MIDI file");
  const bool has_patch = inputs.size() == 2;
  if (has_patch && !read_input(inputs[1], &patch_bytes, &error)) return failure(error);
  std::vector<std::string> warnings;
  // The options are given the address of warnings, which is printed only after the compile, so it
  // must outlive that call.
  const pel_compile_options options =
      pel::cli_compile_options(inputs[0], patch_bytes, has_patch ? &inputs[1] : nullptr, quiet, sends, &warnings);
  pel_song* song = nullptr;
  const pel_result compiled = pel_song_compile(midi.data(), midi.size(), nullptr, &options, &song);
  // Copied before the warnings are printed, so that no call in between can replace the message.
  // The warnings then come out first, also for a refused file.
  if (compiled != PEL_OK) error = pel_last_error();
  pel::cli_print_warnings("pelodrine-songc", warnings, false);
  if (compiled != PEL_OK) return failure(error);
  const void* bytes = nullptr;
  size_t size = 0;
  pel_song_image(song, &bytes, &size);
  // Copied while the song is still open, so nothing reads through bytes after pel_song_close.
  const std::vector<uint8_t> image(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  pel_song_close(song);
  // The output is first touched here, so a failed compile leaves an existing file as it was.
  if (!pel::write_file(output, image, &error)) return failure(output + ": " + error);
  return 0;
}
