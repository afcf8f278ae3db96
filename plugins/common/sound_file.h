// Reading the file an instrument takes its sounds from, off the audio thread:
// only a regular file is read, so a path that names a FIFO, a device or a
// folder is refused at once instead of blocking the reader, and a failure
// says why in the words the tools use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pel {

// Reads the whole of the regular file path, of at most max_bytes. On failure
// *why says why ("No such file or directory", "a symbolic link to T, which
// does not exist", "a FIFO, not a file", ...); the caller names the file.
bool read_sound_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>* data, std::string* why);

// Whether a patch text gives any programs: one with none (an empty file, say,
// caught while an editor saves it) would play silence. A text that does not
// parse counts as having them, so that compiling it reports its error.
bool patch_text_has_programs(const std::string& text);

}  // namespace pel
