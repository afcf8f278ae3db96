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

// A file written beside its destination and renamed onto it only when complete,
// so that a failure leaves no partial file (and an older file stays as it was).
struct PendingFile {
  std::string path;
  std::string temp;
  std::FILE* file = nullptr;
};

bool pending_open(PendingFile& out, const std::string& path, std::string* error);
// Flushes, closes and renames; on failure the temporary file is removed.
bool pending_commit(PendingFile& out, std::string* error);
// Closes and removes the temporary file.
void pending_abandon(PendingFile& out);

// The whole of data as path, all or nothing.
bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string* error);

}  // namespace pel
