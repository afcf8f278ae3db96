// Reading the file an instrument takes its sounds from, off the audio thread:
// only a regular file is read, so a path that names a FIFO, a device or a
// folder is refused at once instead of blocking the reader, and a failure
// says why in the words the tools use. And writing the sounds out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelodrine/pelodrine.h"

namespace pel {

// Reads the whole of the regular file path, of at most max_bytes. On failure
// *why says why ("No such file or directory", "a symbolic link to T, which
// does not exist", "a FIFO, not a file", ...); the caller names the file.
bool read_sound_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>* data, std::string* why);

// Whether a patch text gives any programs: one with none (an empty file, say,
// caught while an editor saves it) would play silence. A text that does not
// parse counts as having them, so that compiling it reports its error.
bool patch_text_has_programs(const std::string& text);

// The sounds synth plays, edits included, as a patch text in *text. False,
// and *why set to the library's last error, when the engine cannot write them.
bool synth_sounds_text(const pel_synth* synth, std::string* text, std::string* why);

// Writes text as path: beside it first, then renamed over it, so that a reader
// never sees half a file. False, with *why the system's reason, when it fails;
// the file that was there stays as it was.
bool write_sound_file(const std::string& path, const std::string& text, std::string* why);

}  // namespace pel
