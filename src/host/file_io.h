// Whole-file reads and all-or-nothing writes for the command-line tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pel {

// Reads a whole file of at most max_bytes. On failure error says why (the
// caller names the file).
bool read_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>* data, std::string* error);

// Both names reach the same file (device and inode; links followed). False
// when either does not exist.
bool same_file(const std::string& a, const std::string& b);

// An output. A regular file (or a name not yet taken) is written beside its
// destination and renamed onto it only when complete and on disk, so a failure
// leaves no partial file and an older file stays as it was; through a symlink
// the link's target is replaced, not the link. Anything else, "-" (standard
// output), a FIFO, a device, a terminal, /dev/stdout, is written straight
// through and never removed or replaced. A file the user may not write (mode
// 0444 for anyone but root, an immutable file, a read-only mount) is refused and
// left as it is, as a shell redirection refuses it. A temporary file is removed
// when the program is ended by SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE.
struct PendingFile {
  std::string path;  // the file that is replaced: the name given, links followed
  std::string temp;  // empty when written straight through
  std::FILE* file = nullptr;
  bool direct = false;
};

bool pending_open(PendingFile& out, const std::string& path, std::string* error);
// Flushes, syncs, closes and renames; on failure the temporary file is removed.
bool pending_commit(PendingFile& out, std::string* error);
// Closes and removes the temporary file.
void pending_abandon(PendingFile& out);

// The whole of data as path, all or nothing.
bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string* error);

}  // namespace pel
