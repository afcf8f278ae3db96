/*
 * Reads a whole file into memory under a size limit, fetches a synth's patch text and writes text
 * out through a temporary file. The read checks type and size on the open descriptor, so they
 * describe the very file whose bytes follow, whatever happens to the path meanwhile. Where a
 * function takes why, a false return comes with the reason in it.
 */
#include "common/sound_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "songc/patch.h"

namespace pel {

namespace {

// Why open() failed, with what a bare error number leaves out: a link whose
// target is missing reads "No such file or directory" as if the link itself
// were.
std::string open_failure(const std::string& path, int error) {
  if (error == ENOENT) {
    struct stat st;
    char target[PATH_MAX];
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // readlink adds no zero byte; the one byte held back here leaves room for it.
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n >= 0) {
        target[n] = 0;
        return std::string("a symbolic link to ") + target + ", which does not exist";
      }
      return "a symbolic link whose target does not exist";
    }
  }
  if (error == ELOOP) return std::string(std::strerror(error)) + " (a symbolic link loop)";
  return std::strerror(error);
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a file";
  if (S_ISFIFO(mode)) return "a FIFO, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a file";
  if (S_ISSOCK(mode)) return "a socket, not a file";
  return "not a regular file";
}

}  // namespace

bool read_sound_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>* data, std::string* why) {
  // Non-blocking, so that opening a FIFO returns at once; fstat then tells
  // what was opened, and only a regular file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = open_failure(path, errno);
    return false;
  }
  struct stat st;
  // Here and below, *why is set before close, which may change errno.
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = kind_of(st.st_mode);
    close(fd);
    return false;
  }
  const std::string too_large = "larger than " + std::to_string(max_bytes >> 20) + " MiB, too large to be read";
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    *why = too_large;
    close(fd);
    return false;
  }
  // Refusals above leave the caller's old contents in *data; a failure below leaves the part read
  // so far.
  data->clear();
  data->reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // A signal came before any byte was read, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("read error: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data->size() + static_cast<size_t>(n) > max_bytes) {
      *why = too_large;
      close(fd);
      return false;
    }
    data->insert(data->end(), chunk, chunk + n);
  }
  close(fd);
  return true;
}

bool patch_text_has_programs(const std::string& text) {
  Patch patch;
  std::string error;
  if (!patch_parse(text, "patch", &patch, &error)) return true;
  // A patch with factory set counts even when it lists no programs of its own.
  return !patch.programs.empty() || patch.factory;
}

bool synth_sounds_text(const pel_synth* synth, std::string* text, std::string* why) {
  size_t needed = 0;
  // This call has no buffer and only asks for the size, which includes the closing zero byte:
  // needed 101 means 100 characters, hence the resize to needed - 1 at the end.
  pel_synth_patch_text(synth, nullptr, 0, &needed);
  text->assign(needed, '\0');
  if (needed == 0 || pel_synth_patch_text(synth, text->data(), text->size(), &needed) != PEL_OK) {
    *why = pel_last_error();
    text->clear();
    return false;
  }
  text->resize(needed - 1);
  return true;
}

bool write_sound_file(const std::string& path, const std::string& text, std::string* why) {
  const std::string partial = path + ".partial";
  FILE* f = std::fopen(partial.c_str(), "wb");
  bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered bytes may be written out only here, so a full disk can show up as a failed close.
  if (f != nullptr && std::fclose(f) != 0) written = false;
  if (!written || std::rename(partial.c_str(), path.c_str()) != 0) {
    *why = std::strerror(errno);
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace pel
