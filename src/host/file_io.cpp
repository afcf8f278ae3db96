#include "host/file_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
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
    if (data->size() + n > max_bytes) {
      std::fclose(f);
      *error = "larger than " + std::to_string(max_bytes >> 20) + " MiB, too large to be read";
      return false;
    }
    data->insert(data->end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(f) != 0;
  const int read_errno = errno;  // says "Is a directory", for one
  std::fclose(f);
  if (failed) *error = std::string("read error: ") + std::strerror(read_errno);
  return !failed;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// The temporary file a signal handler removes: a fixed buffer, filled before
// the file exists, so the handler only calls unlink, which is async-signal-safe.
char g_cleanup_path[PATH_MAX];
volatile std::sig_atomic_t g_cleanup_armed = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void remove_temp_and_die(int signal_number) {
  if (g_cleanup_armed != 0) unlink(g_cleanup_path);
  // SA_RESETHAND put the default action back and SA_NODEFER leaves the signal
  // unblocked: raising it again ends the program as the signal would have.
  raise(signal_number);
}

void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int sig : kCleanupSignals) {
    struct sigaction old {};
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temp_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &action, nullptr);
  }
}

void arm_cleanup(const std::string& temp) {
  g_cleanup_armed = 0;
  std::memcpy(g_cleanup_path, temp.c_str(), temp.size() + 1);
  g_cleanup_armed = 1;
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where writing to path lands. Follows symlinks one at a time to the name that
// is finally replaced. A link that lives in /proc (/dev/stdout leads to
// /proc/self/fd/1) stands for an open file, not a name: such a path is written
// straight through, and when it names one of this program's descriptors that
// descriptor is used, keeping the shell's redirection as it was (append mode,
// position). *fd is that descriptor or -1.
bool resolve(const std::string& path, std::string* target, bool* direct, int* fd, std::string* error) {
  std::string at = path;
  *direct = false;
  *fd = -1;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      // A name not taken yet, or a regular file, is replaced; anything else
      // (a FIFO, a device, a socket, a directory) is opened as it is.
      struct stat final_st;
      if (stat(at.c_str(), &final_st) == 0 && !S_ISREG(final_st.st_mode)) *direct = true;
      return true;
    }
    struct statfs fs;
    if (statfs(dir_of(at).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      *target = path;
      *direct = true;
      struct stat dir_st, own_st;
      const std::string name = base_of(at);
      if (stat(dir_of(at).c_str(), &dir_st) == 0 && stat("/proc/self/fd", &own_st) == 0 &&
          dir_st.st_dev == own_st.st_dev && dir_st.st_ino == own_st.st_ino && !name.empty() &&
          name.find_first_not_of("0123456789") == std::string::npos) {
        *fd = std::atoi(name.c_str());
      }
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    link[n] = 0;
    at = link[0] == '/' ? std::string(link) : dir_of(at) + "/" + link;
  }
  *error = std::strerror(ELOOP);
  return false;
}

bool open_direct(PendingFile& out, const std::string& path, int own_fd, std::string* error) {
  const int fd = own_fd >= 0 ? dup(own_fd) : open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  out.file = fdopen(fd, "wb");
  if (out.file == nullptr) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  return true;
}

}  // namespace

bool pending_open(PendingFile& out, const std::string& path, std::string* error) {
  out = PendingFile{};
  out.path = path;
  if (path == "-") {
    out.direct = true;
    return open_direct(out, path, STDOUT_FILENO, error);
  }
  int own_fd;
  if (!resolve(path, &out.path, &out.direct, &own_fd, error)) return false;
  if (out.direct) return open_direct(out, out.path, own_fd, error);

  // A file the user may not write is refused, as a shell redirection or cp
  // refuses it: replacing it by a rename would only need the folder's write
  // permission and would quietly defeat the file's own. The check is the one
  // open() makes, by the effective ids: root may write a file of mode 0444, as
  // cp run by root does, but not one that is immutable or on a read-only mount.
  if (faccessat(AT_FDCWD, out.path.c_str(), F_OK, AT_EACCESS) == 0 &&
      faccessat(AT_FDCWD, out.path.c_str(), W_OK, AT_EACCESS) != 0) {
    *error = std::strerror(errno);
    return false;
  }

  // A short temporary name, so that a destination name of the system's full
  // length still leaves room for it; hidden, and naming what it will become.
  const std::string dir = dir_of(out.path);
  out.temp = dir + "/." + base_of(out.path).substr(0, 24) + ".XXXXXX";
  if (out.temp.size() >= sizeof g_cleanup_path) {
    *error = std::strerror(ENAMETOOLONG);
    return false;
  }
  install_cleanup();
  // No signal between making the file and naming it to the handler.
  sigset_t block, before;
  sigemptyset(&block);
  for (const int sig : kCleanupSignals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &before);
  const int fd = mkstemp(out.temp.data());
  const int made_errno = errno;
  if (fd >= 0) arm_cleanup(out.temp);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    *error = std::strerror(made_errno);
    return false;
  }
  // A file that is replaced keeps its permissions (and, for root, its owner);
  // a new one gets those any new file gets. mkstemp made it private.
  struct stat old;
  if (stat(out.path.c_str(), &old) == 0) {
    fchmod(fd, old.st_mode & 07777);
    if (geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) fchmod(fd, old.st_mode & 0777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  out.file = fdopen(fd, "wb");
  if (out.file == nullptr) {
    *error = std::strerror(errno);
    close(fd);
    pending_abandon(out);
    return false;
  }
  return true;
}

bool pending_commit(PendingFile& out, std::string* error) {
  bool written = std::fflush(out.file) == 0 && std::ferror(out.file) == 0;
  int write_errno = errno;
  // On disk before the rename, so that a crash leaves the old file or the new
  // one, never an empty one under the old name.
  if (written && !out.direct && fsync(fileno(out.file)) != 0) {
    written = false;
    write_errno = errno;
  }
  const bool closed = std::fclose(out.file) == 0;
  const int close_errno = errno;
  out.file = nullptr;
  if (!written || !closed) {
    *error = std::string("write error: ") + std::strerror(written ? close_errno : write_errno);
    pending_abandon(out);
    return false;
  }
  if (out.direct) return true;
  if (std::rename(out.temp.c_str(), out.path.c_str()) != 0) {
    *error = std::strerror(errno);
    pending_abandon(out);
    return false;
  }
  g_cleanup_armed = 0;
  const int dir = open(dir_of(out.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);  // the rename itself
    close(dir);
  }
  return true;
}

void pending_abandon(PendingFile& out) {
  if (out.file != nullptr) std::fclose(out.file);
  out.file = nullptr;
  if (out.direct || out.temp.empty()) return;
  unlink(out.temp.c_str());
  g_cleanup_armed = 0;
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
