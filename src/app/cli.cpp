/*
 * Turns command-line words and the files they name into checked values and a song image ready to
 * play. Parsing yields a list of option indices and strings, which the number, gain and send
 * readers then convert and range-check. For files, the leading bytes decide the route: a MIDI file
 * is compiled, unrecognised bytes are checked as a song image, and anything recognised as
 * something else is refused by name. Functions that can fail return a failure result, and those
 * given an error string put a message for the user in it. No state is kept between calls.
 */
#include "app/cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file_io.h"
#include "player/song.h"
#include "songc/compile.h"
#include "version.h"

namespace pel {

namespace {

// Far above any song or MIDI file; only keeps a wrong file from filling memory.
constexpr size_t kMaxSongBytes = 256u * 1024 * 1024;

// bytes is measured with strlen, so a signature cannot contain a NUL. kind is worded to follow
// "is" in an error message.
struct Signature {
  size_t at;
  const char* bytes;
  const char* kind;
};

// The files most often given by mistake: audio, sound fonts, archives.
constexpr Signature kSignatures[] = {
    {8, "WAVE", "a WAV file"},       {8, "sfbk", "a SoundFont"},    {8, "RMID", "a RIFF MIDI file"},
    {0, "fLaC", "a FLAC file"},      {0, "OggS", "an Ogg file"},    {0, "ID3", "an MP3 file"},
    {0, "FORM", "an AIFF file"},     {0, "PK\x03\x04", "a ZIP archive"},
    {0, "\x1f\x8b", "a gzip file"},  {0, "\x7f" "ELF", "a program"},
    {0, "\x89PNG\r\n\x1a\n", "a PNG image"}, {0, "\xff\xd8\xff", "a JPEG image"},
    {0, "GIF8", "a GIF image"},     {0, "%PDF-", "a PDF document"},
};

// Text: no NUL and no control character but the ones text uses, in the first
// kilobytes. A song image can never pass, as its first four bytes hold the time
// division, whose top byte is 0; bytes from 0x80 are left to UTF-8 or a legacy
// code page, both of which are still text.
bool looks_like_text(const uint8_t* data, size_t size) {
  // Only the first 4096 bytes are looked at, so a control character further on does not stop a
  // file from counting as text.
  const size_t n = std::min<size_t>(size, 4096);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f) return false;
  }
  return n != 0;
}

}  // namespace

// One pass over argv, appending to args in the order given. A repeated option is appended each
// time, so the caller settles which one counts. On failure args keeps what was read before the bad
// argument.
bool cli_parse(int argc, char** argv, const CliOption* options, size_t count, std::vector<CliArg>* args,
               std::string* error) {
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (operands_only || arg == "-" || arg.empty() || arg[0] != '-') {
      args->push_back({-1, arg});
      continue;
    }
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    int found = -1;
    std::string value;
    bool has_value = false;
    // arg has at least two characters here, as "-" and the empty string were taken as operands
    // above.
    const bool long_form = arg[1] == '-';
    std::string name;
    if (long_form) {
      const size_t eq = arg.find('=');
      // For "--gain=-6" the '=' is at 6, so the name is the 4 characters from 2, "gain", and the
      // value is "-6". "--gain=" counts as having a value, an empty one.
      name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        has_value = true;
      }
      for (size_t k = 0; k < count; ++k) {
        // Names must match in full; abbreviations are unknown options.
        if (name == options[k].name) found = static_cast<int>(k);
      }
    } else {
      for (size_t k = 0; k < count; ++k) {
        if (options[k].letter != 0 && arg[1] == options[k].letter) found = static_cast<int>(k);
      }
      if (found >= 0 && arg.size() > 2) {
        if (options[found].value == nullptr) {
          found = -1;  // "-qx": short flags are not bundled
        } else {
          // The rest of the word is taken as it stands, so "-x=5" gives the value "=5".
          value = arg.substr(2);
          has_value = true;
        }
      }
    }
    if (found < 0) {
      *error = "unknown option " + arg;
      return false;
    }
    const CliOption& o = options[found];
    // Messages name the option without its value: "--quiet=yes" is reported as "--quiet".
    const std::string shown = long_form ? "--" + name : arg.substr(0, 2);
    if (o.value == nullptr && has_value) {
      *error = shown + " takes no value";
      return false;
    }
    if (o.value != nullptr && !has_value) {
      if (i + 1 >= argc) {
        *error = shown + " needs " + o.value;
        return false;
      }
      // The next word is taken whatever it starts with, so that "--gain -6" works; by the same
      // rule even "--" would be swallowed as a value.
      value = argv[++i];
    }
    args->push_back({found, value});
  }
  return true;
}

// An option without a letter gets four blanks in its place, so the long names line up. Forms are
// padded to 24 columns: "    --gain DB" is 13 characters and gains 11 blanks. A longer form is not
// cut; it just pushes its help text to the right.
std::string cli_help(const char* usage, const CliOption* options, size_t count) {
  std::string text = std::string(usage) + "\n";
  for (size_t k = 0; k < count; ++k) {
    const CliOption& o = options[k];
    std::string form = o.letter != 0 ? std::string("-") + o.letter + ", " : "    ";
    form += std::string("--") + o.name;
    if (o.value != nullptr) form += std::string(" ") + o.value;
    if (form.size() < 24) form.resize(24, ' ');
    text += "  " + form + " " + o.help + "\n";
  }
  return text;
}

std::string cli_version(const char* program) { return std::string(program) + " " + PELODRINE_VERSION; }

bool cli_number(const std::string& text, double lo, double hi, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // errno is cleared first because strtod sets it only on failure. *end catches trailing text such
  // as "6dB", and isfinite catches "inf" and "nan", which strtod accepts. *value is written only
  // on success.
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// The order matters: text is tried last, since a PDF or GIF can begin with plain characters and
// would otherwise pass as text.
std::string cli_file_kind(const uint8_t* data, size_t size) {
  if (size == 0) return "an empty file";
  if (size >= 4 && std::memcmp(data, "MThd", 4) == 0) return "a Standard MIDI File";
  for (const Signature& s : kSignatures) {
    const size_t n = std::strlen(s.bytes);
    // The size test also covers the RIFF comparison below: a kind at offset 8 needs at least 12
    // bytes.
    if (size >= s.at + n && std::memcmp(data + s.at, s.bytes, n) == 0) {
      // RIFF kinds need the RIFF container around them.
      if (s.at == 8 && std::memcmp(data, "RIFF", 4) != 0) continue;
      return s.kind;
    }
  }
  if (looks_like_text(data, size)) return "a text file";
  return "";
}

CliInput cli_read_input(const std::string& path, const std::string* patch_path, std::vector<uint8_t>* data,
                        std::vector<uint8_t>* patch, std::string* error) {
  if (!read_file(path, kMaxSongBytes, data, error)) {
    *error = path + ": " + *error;
    return CliInput::kRefused;
  }
  const std::string kind = cli_file_kind(data->data(), data->size());
  if (kind == "a Standard MIDI File") {
    // The patch file is opened only once the song proves to be a MIDI file, so a wrong song file
    // is reported before any trouble with the patch.
    if (patch_path != nullptr && !read_file(*patch_path, kMaxSongBytes, patch, error)) {
      *error = *patch_path + ": " + *error;
      return CliInput::kRefused;
    }
    return CliInput::kMidi;
  }
  if (!kind.empty()) {
    *error = path + " is " + kind + ", not a song image or MIDI file";
    if (kind == "a text file") *error += " (a patch text goes with a MIDI file, by --patches)";
    return CliInput::kRefused;
  }
  if (patch_path != nullptr) {
    *error = path + " is a song image: it brings its own programs, --patches is for MIDI files";
    return CliInput::kRefused;
  }
  return CliInput::kImage;
}

// Both routes end with a song image in *image: a MIDI file through compile_midi, an image file
// through song_check. Only the MIDI route uses quiet, sends and warnings.
bool cli_load_song(const std::string& path, const std::string* patch_path, bool quiet,
                   std::vector<uint8_t>* image, std::vector<std::string>* warnings, std::string* error,
                   const CliSends& sends) {
  std::vector<uint8_t> data, patch;
  switch (cli_read_input(path, patch_path, &data, &patch, error)) {
    case CliInput::kRefused:
      return false;
    case CliInput::kMidi: {
      const std::string patch_text(patch.begin(), patch.end());
      CompileOptions options;
      options.quiet = quiet;
      options.reverb = sends.reverb;
      options.chorus = sends.chorus;
      // patch_path, not the text's length, decides whether a text is passed, so an empty patch
      // file is not mistaken for the factory bank.
      return compile_midi(data.data(), data.size(), path, patch_path != nullptr ? &patch_text : nullptr,
                          patch_path != nullptr ? *patch_path : std::string(), options, image, warnings, error);
    }
    case CliInput::kImage:
      break;
  }
  // Having no known signature is all that brought the bytes here, so they must pass the check
  // before they are moved out; on refusal *image is left untouched.
  if (!song_check(data.data(), data.size(), error)) {
    *error = path + ": " + *error;
    return false;
  }
  *image = std::move(data);
  return true;
}

bool cli_gain(const std::string& text, float* factor) {
  double db = 0;
  // Decibels become an amplitude factor, 20 dB to a factor of ten: -20 gives 0.1 and 20 gives 10.
  if (!cli_number(text, -60, 24, &db)) return false;
  *factor = db == 0 ? 1.0f : static_cast<float>(std::pow(10.0, db / 20.0));
  return true;
}

bool cli_send(const std::string& text, bool chorus, CliSends* sends, std::string* error) {
  double level = 0;
  // The floor test refuses "64.5" but lets "64.0" through as 64. After it the level is a whole
  // number within 0 to 127, so the cast below loses nothing.
  if (!cli_number(text, 0, 127, &level) || level != std::floor(level)) {
    *error = chorus ? "--chorus needs a send level from 0 to 127" : "--reverb needs a send level from 0 to 127";
    return false;
  }
  (chorus ? sends->chorus : sends->reverb) = static_cast<uint8_t>(level);
  return true;
}

void cli_print_warnings(const char* program, const std::vector<std::string>& warnings, bool quiet) {
  if (quiet) return;
  std::vector<std::string> shown;
  for (const std::string& w : warnings) {
    // Repeats are found by their full text, and the first of each is printed in its original
    // order.
    if (std::find(shown.begin(), shown.end(), w) != shown.end()) continue;
    shown.push_back(w);
    std::fprintf(stderr, "%s: %s\n", program, w.c_str());
  }
}

}  // namespace pel
