/*
 * Reads and writes whole files through POSIX calls, creating every written file with mode 0600 and
 * reporting failures as the OS error text from errno_text. replace_private is built on
 * write_temp_private: the data goes to a fresh, fsynced temporary file that is then renamed over
 * the target, so the target holds either the old or the whole new contents. Fd owns each
 * descriptor so that every early return closes it, and the paths that must see close(2) errors
 * call release_close instead.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wm::files {

namespace {

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // close(2) can report a delayed write error; callers that care use this.
  int release_close() {
    int r = ::close(fd);
    // Setting -1 tells the destructor there is nothing left to close, so the descriptor is never
    // closed twice.
    fd = -1;
    return r;
  }
};

Result<void> os_error(int err) {
  return unexpected(errno_text(err));
}

}  // namespace

// A short write moves the view past the bytes written and loops. For example, with 10 bytes to
// write and n = 4, the next write gets the remaining 6. EINTR retries with nothing consumed.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

// Builds the path one component at a time, so for "a/b/c" it calls mkdir on "a", then "a/b", then
// "a/b/c".
Result<void> create_dirs_private(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // The root component and the empty one that a trailing slash yields are skipped rather than
    // passed to mkdir.
    if (part == cur.root_path() || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      // EEXIST also comes back for a plain file. stat follows links, so a link to a directory is
      // accepted and anything else becomes ENOTDIR.
      struct stat st {};
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_error(ENOTDIR);
    }
    return os_error(err);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno_text(errno));
  Fd guard(fd);
  std::string out;
  // Reads in 64 KiB steps until read returns 0, so the whole file ends up in memory whatever its
  // size.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> write_private(const fs::path& path, std::string_view data) {
  // The mode given to O_CREAT applies only when the file is new. The fchmod below also forces 0600
  // on a file that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  Fd guard(fd);
  if (::fchmod(fd, 0600) != 0) return os_error(errno);
  if (auto r = write_all(fd, data); !r) return r;
  // A delayed write error reported by close becomes a failure here, and the guard then has nothing
  // left to close.
  if (guard.release_close() != 0) return os_error(errno);
  return {};
}

Result<void> write_temp_private(const fs::path& tmp, std::string_view data) {
  // A leftover of an earlier failed replacement goes first; O_EXCL and
  // O_NOFOLLOW then make sure we write a file of our own, never through a
  // link planted under the temporary name.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // r holds the first failure. The guard's scope ends before the unlink, so the descriptor is
  // closed before the file is removed.
  Result<void> r;
  {
    Fd guard(fd);
    if (::fchmod(fd, 0600) != 0) {
      r = os_error(errno);
    } else if (r = write_all(fd, data); r) {
      // fsync comes before close, so the data is on disk before a rename can make it visible under
      // the real name.
      if (::fsync(fd) != 0) {
        r = os_error(errno);
      } else if (guard.release_close() != 0) {
        r = os_error(errno);
      }
    }
  }
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Result<void> replace_private(const fs::path& path, std::string_view data, const fs::path& tmp) {
  // For example, "/x/state.json" becomes "/x/state.json.tmp". It stays in the same folder, so the
  // rename does not cross filesystems.
  fs::path temp = tmp.empty() ? fs::path(path.native() + ".tmp") : tmp;
  if (auto r = write_temp_private(temp, data); !r) return r;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved first because the unlink below may overwrite it.
    int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }
  return {};
}

Result<void> append_private(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  Fd guard(fd);
  // With empty data the file is still created if it was missing, but nothing is written to it.
  if (data.empty()) return {};
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error(errno);
  // A second write could interleave with another appender's line.
  if (static_cast<std::size_t>(n) != data.size()) return unexpected(std::string("short write"));
  return {};
}

}  // namespace wm::files
