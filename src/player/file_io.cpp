/*
 * Reads files whole under a size cap and replaces files by way of a temporary one. After
 * pending_open the caller writes to the open stream, then ends with pending_commit, which renames
 * it over the destination, or pending_abandon, which deletes it. write_file runs that sequence for
 * one buffer.
 */
#include "player/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pel {

bool read_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>* data, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  data->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    // Counts the bytes actually read, before appending them: a file of exactly max_bytes passes,
    // and data never grows beyond the limit.
    if (data->size() + n > max_bytes) {
      std::fclose(f);
      *error = "larger than " + std::to_string(max_bytes >> 20) + " MiB, too large to be read";
      return false;
    }
    data->insert(data->end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(f) != 0;
  // Saved here because fclose may change errno.
  const int read_errno = errno;  // says "Is a directory", for one
  std::fclose(f);
  if (failed) *error = std::string("read error: ") + std::strerror(read_errno);
  return !failed;
}

bool pending_open(PendingFile& out, const std::string& path, std::string* error) {
  out.path = path;
  // In the destination's directory, so the rename stays within one file system. mkstemp replaces
  // the X's in place, leaving the real name in temp.
  out.temp = path + ".XXXXXX";
  const int fd = mkstemp(out.temp.data());
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; give it the permissions any new file gets.
  const mode_t mask = umask(0);
  // The mask can only be read by setting it, so the old one goes straight back; 022 gives the file
  // mode 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  out.file = fdopen(fd, "wb");
  if (out.file == nullptr) {
    *error = std::strerror(errno);
    close(fd);
    unlink(out.temp.c_str());
    return false;
  }
  return true;
}

bool pending_commit(PendingFile& out, std::string* error) {
  // ferror also catches an earlier failed write that the caller did not notice.
  const bool written = std::fflush(out.file) == 0 && std::ferror(out.file) == 0;
  const int write_errno = errno;
  const bool closed = std::fclose(out.file) == 0;
  // fclose ends the stream even when it fails, so the pointer must not be used again.
  out.file = nullptr;
  if (!written || !closed) {
    *error = std::string("write error: ") + std::strerror(written ? errno : write_errno);
    unlink(out.temp.c_str());
    return false;
  }
  if (std::rename(out.temp.c_str(), out.path.c_str()) != 0) {
    *error = std::strerror(errno);
    unlink(out.temp.c_str());
    return false;
  }
  return true;
}

void pending_abandon(PendingFile& out) {
  if (out.file != nullptr) std::fclose(out.file);
  out.file = nullptr;
  unlink(out.temp.c_str());
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string* error) {
  PendingFile out;
  if (!pending_open(out, path, error)) return false;
  if (std::fwrite(data.data(), 1, data.size(), out.file) != data.size()) {
    *error = std::string("write error: ") + std::strerror(errno);
    pending_abandon(out);
    return false;
  }
  return pending_commit(out, error);
}

}  // namespace pel
