#pragma once
// The shared state handed to every HTTP handler, the start-up task and the
// bridge: a set of shared handles, so a copy is cheap and every copy sees the
// same objects.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/broadcast.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/cascade.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "daemon/state/call_records.hpp"
#include "daemon/state/idempotency.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/seeding_latch.hpp"
#include "daemon/state/settings_lock.hpp"
#include "daemon/state/staged_tool_calls.hpp"

namespace wm {

// The in-memory list of recent calls, oldest first, bounded like the file:
// only the newest `capacity` records are kept.
class RecentCalls {
 public:
  static constexpr std::size_t kCapacity = 1000;
  explicit RecentCalls(std::vector<CallRecord> initial = {}, std::size_t capacity = kCapacity);
  RecentCalls(const RecentCalls&) = delete;
  RecentCalls& operator=(const RecentCalls&) = delete;

  void push(CallRecord r);
  // Pushes and runs `then` under the same write lock (recording writes the
  // call files there, so a clear never falls between list and file). `then`
  // must not wait.
  void push_then(CallRecord r, const std::function<void()>& then);
  std::vector<CallRecord> snapshot() const;
  std::size_t size() const;
  // Runs `f(std::deque<CallRecord>&)` under the write lock (the clear route
  // rewrites the files while it holds it). `f` must not wait.
  void with_write_lock(const std::function<void(std::deque<CallRecord>&)>& f);

 private:
  std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::deque<CallRecord> calls_;
};

using ActivityChannel = Broadcast<CallRecord>;
inline constexpr std::size_t kActivityCapacity = 256;

struct AppState {
  SharedSettings settings;
  // The settings folder (settings.json and the daemon's state files).
  std::filesystem::path settings_dir;
  std::shared_ptr<RecentCalls> recent_calls;
  std::shared_ptr<const Cascade> providers;
  // The session pool (absent where no CLI session is ever spawned).
  std::optional<pty::PtyPool> pty;
  ActivityChannel activity_tx{kActivityCapacity};
  SeedingLatchReceiver seeding_rx;
  std::shared_ptr<SeedingLatchSender> seeding_tx;
  Clock::time_point started_at = Clock::now();

  // The process-wide stores (fresh ones in tests).
  std::shared_ptr<JobStatusStore> jobs;
  std::shared_ptr<IdempotencyCache> idempotency;
  std::shared_ptr<CallRecordFiles> call_files;
  std::shared_ptr<StagedToolCallStore> staged_tool_calls;

  // How long a model request waits for the seeding latch.
  std::chrono::milliseconds seeding_wait = kSeedingLatchLimit;
};

// A handle to an object that lives for the whole process (never freed).
template <class T>
std::shared_ptr<T> process_wide(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace wm
