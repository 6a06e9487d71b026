/*
 * Starts the daemon executable in its "--mcp" mode with all three standard streams piped and a
 * private HOME, then collects its output for tests. One background thread per collected stream
 * copies bytes into a string under `mu_` and wakes `cv_` on each chunk and at end of stream, so
 * the `wait_*` predicates are re-checked as data arrives. Tests feed standard input with `write()`
 * and end it with `close_stdin()`. When standard output is not read, `out_done_` starts true and
 * the descriptor stays open until `close_stdout()` or destruction. The destructor ends standard
 * input, kills a child that is still running, then joins both threads.
 */
#include "mcp_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace wm::test {

McpProcess::McpProcess(const TempDir& home, std::map<std::string, std::optional<std::string>> env,
                       bool read_stdout) {
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(home.path() / "settings");
  std::filesystem::create_directories(home.path() / "tmp");
  std::map<std::string, std::optional<std::string>> all = {
      {"HOME", home.path().string()},
      {"BW_SETTINGS_DIR", (home.path() / "settings").string()},
      {"TMPDIR", (home.path() / "tmp").string()},
      {"PATH", "/usr/bin:/bin"},
      {"BW_LOG", "trace"},
  };
  // Caller entries override the defaults key by key, so `{"PATH", std::nullopt}` replaces the
  // default PATH with nullopt.
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envp;
  for (auto& [k, v] : all) {
    // A nullopt value is skipped here, so that variable is left out of the child's environment
    // entirely.
    if (v) envp.push_back(k + "=" + *v);
  }
  process::SpawnOptions opts;
  opts.program = WM_DAEMON_EXE;
  opts.args = {"--mcp"};
  opts.env = std::move(envp);
  opts.stdin_mode = process::Stdio::Pipe;
  opts.stdout_mode = process::Stdio::Pipe;
  opts.stderr_mode = process::Stdio::Pipe;
  auto child = process::spawn(opts);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error();
    // The constructor has no way to report failure and every other member needs a child, so the
    // failure is recorded and the process stops.
    std::abort();
  }
  child_ = std::move(*child);
  in_ = child_.take_stdin();
  auto out = child_.take_stdout();
  auto err = child_.take_stderr();
  // Ownership moves to raw descriptors: `out_fd_` is closed by `close_stdout()` or the destructor,
  // and `err_fd` is closed by the stderr thread once it reaches end of stream.
  out_fd_ = out.release();
  int err_fd = err.release();
  if (read_stdout) {
    out_thread_ = std::thread([this] { pump(out_fd_, &out_, &out_done_); });
  } else {
    // Nobody reads this stream, so it counts as finished at once; otherwise `wait_exit()` would
    // always wait out its limit.
    out_done_ = true;
  }
  err_thread_ = std::thread([this, err_fd] {
    pump(err_fd, &err_, &err_done_);
    ::close(err_fd);
  });
}

McpProcess::~McpProcess() {
  in_.reset();
  // If the child is still running, SIGKILL and reaping it close its ends of the pipes, so the pump
  // threads reach end of stream and the joins below return.
  if (!child_.try_wait()) {
    child_.kill(SIGKILL);
    child_.wait();
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // Closed only after the join because the reader thread reads from this descriptor until then.
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads in 4 KiB chunks until end of stream or an error, retrying on EINTR, and appends each chunk
// under `mu_` so waiters and `out()`/`err()` see whole chunks. `*done` is set under the same lock.
void McpProcess::pump(int fd, std::string* into, bool* done) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    into->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  *done = true;
  cv_.notify_all();
}

// Loops over partial writes. On any other failure, such as EPIPE after the child closed its input,
// the rest of `bytes` is dropped without notice.
void McpProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void McpProcess::close_stdin() {
  in_.reset();
}

void McpProcess::close_stdout() {
  // Does nothing while a reader thread owns the descriptor or after it has already been closed.
  if (out_thread_.joinable() || out_fd_ < 0) return;
  ::close(out_fd_);
  out_fd_ = -1;
}

bool McpProcess::wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The predicate runs with `mu_` held, so predicates may read `out_` and `err_` directly. The
  // result is the predicate's last value, which is false on time-out.
  return cv_.wait_for(lk, limit, pred);
}

bool McpProcess::wait_stdout(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds limit) {
  return wait([&] { return pred(out_); }, limit);
}

bool McpProcess::wait_stderr(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds limit) {
  return wait([&] { return pred(err_); }, limit);
}

bool McpProcess::wait_stderr_has(std::string_view text, std::chrono::milliseconds limit) {
  return wait_stderr([&](const std::string& s) { return s.find(text) != std::string::npos; },
                     limit);
}

std::string McpProcess::out() {
  std::lock_guard lk(mu_);
  return out_;
}

std::string McpProcess::err() {
  std::lock_guard lk(mu_);
  return err_;
}

// Splits on '\n' with no trailing empty entry: "a\n\nb" gives {"a","","b"}, "a\n" gives {"a"}, and
// "" gives no lines.
std::vector<std::string> McpProcess::out_lines() {
  std::string s = out();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

int McpProcess::wait_exit(std::chrono::milliseconds limit) {
  auto status = child_.wait_for(limit);
  // The child has not exited within `limit`.
  if (!status) return -1;
  // Waits up to another `limit` for both streams to end and ignores whether that wait timed out,
  // so the call can take up to twice `limit`.
  wait([&] { return out_done_ && err_done_; }, limit);
  return status->code;
}

std::size_t count_of(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  // Each search resumes one past the last match, so overlapping matches count: "aaa" holds "aa"
  // twice.
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace wm::test
