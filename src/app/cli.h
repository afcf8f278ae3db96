// Command-line handling the programs share: options, help, version, and songs
// read from files, a song image or a Standard MIDI File told apart by content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pel {

struct CliOption {
  const char* name;   // the long form without "--"
  char letter;        // the short form, 0 for none
  const char* value;  // the value's name in the help; null for a flag
  const char* help;
};

struct CliArg {
  int option;  // index into the option table; -1 for an operand
  std::string value;
};

// Reads argv as users of such tools expect: "--name value", "--name=value",
// "-x value", "-xvalue", flags "-q", "--" ending the options and "-" an operand.
// Fails, naming the argument, on an unknown option, a missing value or a value
// given to a flag.
bool cli_parse(int argc, char** argv, const CliOption* options, size_t count, std::vector<CliArg>* args,
               std::string* error);

// The usage line(s), then one line per option.
std::string cli_help(const char* usage, const CliOption* options, size_t count);

// "NAME VERSION", the project's version.
std::string cli_version(const char* program);

// --gain DB, the same for every program that plays: decibels from -60 to 24.
inline constexpr CliOption kCliGainOption = {"gain", 0, "DB", "gain applied to the output, -60 to 24 dB (default 0)"};
inline constexpr const char* kCliGainError = "--gain needs decibels from -60 to 24";
// The linear factor of a --gain value (exactly 1 at 0 dB), or false when it is
// out of range.
bool cli_gain(const std::string& text, float* factor);

// A decimal number in lo..hi (fractions allowed).
bool cli_number(const std::string& text, double lo, double hi, double* value);

// What a file's bytes say it is: "a Standard MIDI File", "a WAV file", "a PNG
// image", "a text file", "an empty file", ...; empty when nothing is recognised,
// which a song image (it has no signature) leaves.
std::string cli_file_kind(const uint8_t* data, size_t size);

// Reads path as a song image or a Standard MIDI File; a MIDI file is compiled
// with the patch text at patch_path, or the factory bank when that is null.
// The image has passed song_check. Errors and warnings name the file.
bool cli_load_song(const std::string& path, const std::string* patch_path, bool quiet,
                   std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error);

// Prints each distinct warning once on stderr as "PROGRAM: WARNING", unless quiet.
void cli_print_warnings(const char* program, const std::vector<std::string>& warnings, bool quiet);

}  // namespace pel
