#pragma once
// The records of a CLI session: the session itself and its running CLI.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/async_mutex.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm::pty {

class ScreenParser;

// A value behind an AsyncMutex: reachable only through a held guard.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  // Waits in line; a cancelled wait throws operation_aborted.
  Task<Guard> lock() {
    auto g = co_await mu_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mu_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mu_;
  T value_{};
};

// Keystrokes into the terminal. The descriptor is a non-blocking duplicate
// of the master side; a writer without one discards everything.
class PtyWriter {
 public:
  PtyWriter() = default;
  explicit PtyWriter(process::UniqueFd fd) : fd_(std::move(fd)) {}

  // Writes every byte, waiting (without blocking the thread) while the
  // terminal is full, at most `stall` in all. Errors: the OS error text, or
  // "timed out after {} ms".
  Task<Result<void>> write_all(std::string_view bytes, std::chrono::milliseconds stall);

 private:
  process::UniqueFd fd_;
};

struct PtyWriteLimits {
  // How long a write may wait for the terminal to take bytes.
  std::chrono::milliseconds stall{10000};
};

// The terminal pair of a new session; the slave stays open until the spawn
// has installed the process.
struct PtyPair {
  process::UniqueFd master;
  process::UniqueFd slave;
  std::string slave_path;
};

// Opens a pseudo-terminal of the given size. Errors: the OS error text.
Result<PtyPair> open_pty(unsigned short rows, unsigned short cols);

// How long a hung-up CLI may take to exit before it is killed. It exits in
// about 0.35 s and then records a graceful end; a CLI killed in its
// full-screen view counts a strike, and after two every later CLI of that
// HOME draws without it, slower on each first turn. On two busy cores a CLI
// still finishing its start-up took up to 6.9 s: as long as the stop gives.
inline constexpr std::chrono::milliseconds kPtyTeardownGrace{15000};

// A session's running CLI. Destroying it tears the CLI down on the blocking
// pool (hang-up to its group, up to kPtyTeardownGrace, then SIGKILL, reap),
// runs `after_reap`, then closes the writer and the master.
struct PtyProcess {
  std::optional<std::string> model;
  std::optional<std::uint32_t> pid;
  process::UniqueFd master;
  process::Child child;
  PtyWriter writer;
  std::shared_ptr<ScreenParser> screen;
  std::thread reader;  // detached when started; never joined
  std::uint32_t banner_timeouts = 0;
  // Runs on the blocking pool once the child is reaped (the spawn removes the
  // PID registry entry here, and only then lets the pool forget the CLI).
  std::function<void()> after_reap;

  // Types `bytes` into the CLI's terminal. Fails with the OS error text, or
  // "timed out after {} ms"; once the CLI has exited, with the text of EIO
  // (Linux takes and drops bytes written after the slave side closed).
  Task<Result<void>> write_input(std::string_view bytes, PtyWriteLimits limits = {});

  PtyProcess() = default;
  PtyProcess(PtyProcess&&) = default;
  // Install with optional::emplace; assigning over a live process is not allowed.
  PtyProcess& operator=(PtyProcess&&) = delete;
  ~PtyProcess();
};

// Builds the process record over a started child on `master`: duplicates a
// writer and a reader of the master side, creates the screen and starts the
// reader thread. Errors: "take_writer failed: {}", "try_clone_reader failed:
// {}", "reader thread failed: {}".
Result<PtyProcess> make_pty_process(process::UniqueFd master, process::Child child);

// One CLI session, shared by the pool and the calls using it.
struct PtySession {
  PtySession(std::string id, std::string working_dir, std::filesystem::path tools_path,
             std::filesystem::path config_path, bool builtin_tools_enabled);
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  const std::string id;    // UUID v4, lower case, hyphenated
  const std::string name;  // "bw-" + the first 8 characters of id
  const std::string working_dir;
  const std::filesystem::path tools_path;
  const std::filesystem::path config_path;
  // The running CLI; absent until the spawn installs it. Taken for each
  // single operation, never across a pause; before the screen's mutex.
  AsyncLocked<std::optional<PtyProcess>> pty;
  const bool builtin_tools_enabled;
};

}  // namespace wm::pty
