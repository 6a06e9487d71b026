/*
 * Writes the MCP mode's log lines to standard error under one process-wide mutex and, when a home
 * folder is known, appends each with a millisecond timestamp to a per-session file. Failures to
 * write, create the folder or append are ignored.
 */
#include "daemon/mcp/mcp_log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace wm::mcp {

namespace {

std::mutex& stderr_mutex() {
  static std::mutex mu;
  return mu;
}

// Milliseconds since the epoch from the system clock, clamped to 0 for a time before it.
int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace

void write_stderr_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  // A closed or broken standard error loses the line; the mode goes on.
  std::lock_guard lk(stderr_mutex());
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed write ends the loop, dropping the rest of the line.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::optional<std::filesystem::path> mcp_home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no positive size, 16384 bytes are used; the buffer then doubles each time
  // getpwuid_r reports ERANGE.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::string mcp_log_file_name(std::string_view session_id) {
  // For example "ab/cdefghij" keeps "ab/cdefg" and gives "mcp-ab_cdefg.log".
  std::string id8(utf8::cut_bytes(session_id, 8));
  for (char& c : id8) {
    if (c == '/') c = '_';
  }
  return fmt::format("mcp-{}.log", id8);
}

void mcp_log_in(const std::optional<std::filesystem::path>& home, std::string_view session_id,
                std::string_view message) {
  write_stderr_line(message);
  if (!home) return;
  auto dir = *home / ".brackwater" / "mcp-state";
  (void)files::create_dirs_private(dir);
  auto line = fmt::format("{} {}\n", now_unix_ms(), message);
  (void)files::append_private(dir / mcp_log_file_name(session_id), line);
}

void mcp_log(std::string_view session_id, std::string_view message) {
  mcp_log_in(mcp_home_folder(), session_id, message);
}

}  // namespace wm::mcp
