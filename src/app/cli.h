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

// --reverb LEVEL and --chorus LEVEL, on every program that reads MIDI files: the
// reverb and chorus sends each channel of a file starts with on the factory
// bank, until the file sets its own (General MIDI players start at 40 and 0).
inline constexpr CliOption kCliReverbOption = {"reverb", 0, "LEVEL",
                                               "a MIDI file's reverb send until it sets one, 0 to 127 (default 40)"};
inline constexpr CliOption kCliChorusOption = {"chorus", 0, "LEVEL",
                                               "a MIDI file's chorus send until it sets one, 0 to 127 (default 0)"};
struct CliSends {
  uint8_t reverb = 40;
  uint8_t chorus = 0;
};
// Reads a --reverb (or, when chorus, a --chorus) value into sends; false, with
// *error the message to show, when it is not a whole number from 0 to 127.
bool cli_send(const std::string& text, bool chorus, CliSends* sends, std::string* error);

// A decimal number in lo..hi (fractions allowed).
bool cli_number(const std::string& text, double lo, double hi, double* value);

// What a file's bytes say it is: "a Standard MIDI File", "a WAV file", "a PNG
// image", "a text file", "an empty file", ...; empty when nothing is recognised,
// which a song image (it has no signature) leaves.
std::string cli_file_kind(const uint8_t* data, size_t size);

// A song file named on a command line, read with the patch text that goes with
// it: a Standard MIDI File (with its patch text, when patch_path is not null)
// or what may be a song image (not yet checked). Refused: anything else, a patch
// text beside a song image, a file that cannot be read; *error says why,
// naming the file.
enum class CliInput { kRefused, kMidi, kImage };
CliInput cli_read_input(const std::string& path, const std::string* patch_path, std::vector<uint8_t>* data,
                        std::vector<uint8_t>* patch, std::string* error);

// Reads path as a song image or a Standard MIDI File; a MIDI file is compiled
// with the patch text at patch_path, or the factory bank when that is null.
// The image has passed song_check. Errors and warnings name the file. sends are
// the sends a MIDI file's channels start with.
bool cli_load_song(const std::string& path, const std::string* patch_path, bool quiet,
                   std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error,
                   const CliSends& sends = {});

// Prints each distinct warning once on stderr as "PROGRAM: WARNING", unless quiet.
void cli_print_warnings(const char* program, const std::vector<std::string>& warnings, bool quiet);

}  // namespace pel
