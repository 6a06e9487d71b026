#pragma once
// The registry of CLI processes the daemon started (pty-pids.json in the
// settings folder), each tagged with the run id of the daemon that started
// it, so that leftovers of earlier runs and orphans can be found and killed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wm {

namespace fs = std::filesystem;

inline constexpr std::string_view kPidRegistryFileName = "pty-pids.json";

struct PidEntry {
  uint32_t pid = 0;
  std::string comm;                   // a word the process's command line must contain
  uint64_t started_at = 0;            // startedAt, ms since the Unix epoch
  std::optional<std::string> run_id;  // runId; none counts as another run
  // procStartTicks: the process's start time (field 22 of /proc/PID/stat),
  // so a pid reused by another process is never taken for the CLI. Files of
  // older versions lack it.
  std::optional<uint64_t> start_ticks;
  bool operator==(const PidEntry&) const = default;
};

// Compact JSON array, members in order, runId null when absent,
// procStartTicks left out when unknown; "[]" when empty.
std::string serialize_pid_registry(const std::vector<PidEntry>& entries);
// One JSON array of entries (objects in any member order, unknown members
// skipped, or arrays of the values in member order, procStartTicks optional).
Result<std::vector<PidEntry>> parse_pid_registry(std::string_view text);

// A version-4 UUID made once per process.
const std::string& process_run_id();

class PidRegistry {
 public:
  using NowMs = std::function<uint64_t()>;
  using StartTicks = std::function<std::optional<uint64_t>(uint32_t pid)>;

  // `start_ticks` reads a process's start time (default: from /proc).
  PidRegistry(fs::path dir, std::string run_id, NowMs now_ms = {}, StartTicks start_ticks = {});
  PidRegistry(const PidRegistry&) = delete;
  PidRegistry& operator=(const PidRegistry&) = delete;

  const std::string& run_id() const { return run_id_; }
  fs::path path() const { return dir_ / kPidRegistryFileName; }

  // Replaces any entry of `pid` with a new one of this run at the end, with
  // the process's start time.
  void record(uint32_t pid, std::string comm);
  // Drops every entry of `pid`; the file is rewritten even when none was
  // there.
  void remove(uint32_t pid);
  // Read-modify-write under the registry lock; the list `fn` leaves is
  // written back always. `fn` may block (the reapers probe and signal
  // processes in it) but must not take the registry again.
  void modify(const std::function<void(std::vector<PidEntry>&)>& fn);
  // The entries in file order; empty when the file is missing or bad.
  std::vector<PidEntry> read() const;

 private:
  std::vector<PidEntry> read_locked() const;
  void write_locked(const std::vector<PidEntry>& entries) const;

  fs::path dir_;
  std::string run_id_;
  NowMs now_ms_;
  StartTicks start_ticks_;
  mutable std::mutex mu_;  // the registry lock
};

// The daemon's one registry, in the settings folder found at first use,
// with the process run id.
PidRegistry& pid_registry();

}  // namespace wm
