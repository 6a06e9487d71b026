#pragma once
// The pool of CLI sessions: idle sessions spawned ahead of demand, sessions
// bound to a session key, and the spawns under way. A call takes the
// session of its key, else binds an idle one, else spawns one; a warm-up
// then tops the idle sessions (with the spawns under way) up to two.
//
// Each kept CLI costs a few hundred MiB, so at most kKeyedSessionCeiling
// keyed sessions stay at rest: binding a key beyond it closes the least
// recently used one that no call is using. A transient session (a stateless
// call's) leaves after its call and does not count.
//
// The pool lock is a short std::mutex: it is held only for queue and map
// operations, never while a session is spawned, used or freed (freeing a
// session hands its CLI's teardown to the blocking pool).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/pty/sessions/spawn.hpp"
#include "daemon/pty/terminal/session.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "daemon/state/orphans.hpp"
#include "daemon/state/seeding_latch.hpp"
#include "daemon/state/settings_lock.hpp"

namespace wm::pty {

// A session as the pool hands it out, with its turn lock: a call holds the
// lock for its whole turn, so two calls with one key never type into one
// CLI at once (the second waits for the first).
struct PooledSession {
  std::shared_ptr<PtySession> session;
  std::shared_ptr<AsyncMutex> turn;

  // Waits in line for the turn lock (cancellable).
  Task<AsyncMutex::Guard> lock_turn() const { return turn->lock(); }
};

struct KeyedSession {
  PooledSession pooled;
  Clock::time_point last_use;
  bool transient = false;  // bound for one stateless call only
};

// Keyed sessions kept at rest; sessions in a turn are never closed for it,
// so the pool may exceed it until those turns end.
inline constexpr std::size_t kKeyedSessionCeiling = 8;

// The data behind the pool lock.
struct SessionPool {
  std::deque<PooledSession> idle;  // taken from the front, added at the back
  std::unordered_map<std::string, KeyedSession> by_key;
  std::size_t in_flight = 0;  // spawns under way that deliver into this pool
};

struct PoolCounters {
  std::size_t keyed = 0;
  std::size_t idle = 0;
  std::size_t in_flight = 0;
  bool operator==(const PoolCounters&) const = default;
};

// A CLI process the pool owns: of a session in the pool, of one a call
// still holds after it left the pool, of one being spawned, or of one freed
// whose CLI is still ending (until it is reaped).
struct LiveCli {
  uint32_t pid = 0;
  std::optional<uint64_t> start_ticks;  // /proc start time, when readable
  bool operator==(const LiveCli&) const = default;
};

struct PoolLimits {
  std::size_t warm_target = 2;              // idle plus spawning, topped up to this
  std::chrono::seconds idle_ttl{1800};      // a keyed session at rest longer is reaped
  std::chrono::seconds reap_interval{300};  // between two reaper passes
};

class PtyPool;

// Spawns one session; the pool passes `on_child` through so it learns the
// CLI's pid while the spawn still waits for readiness (see
// SpawnOptions::on_child_started).
using PoolSpawner = std::function<Task<Result<std::shared_ptr<PtySession>>>(
    const PtyPool& pool,
    std::function<std::shared_ptr<void>(const std::shared_ptr<PtySession>&, uint32_t)> on_child)>;

struct PoolOptions {
  PoolLimits limits{};
  SpawnOptions spawn{};        // for the default spawner
  PoolSpawner spawner{};       // default: spawn_pty_session with `spawn`
  TurnClock* clock = nullptr;  // default: the steady clock
  // Whether a session's CLI still runs (default: its child has not exited;
  // a session in use counts as alive). Never waits: called under the lock.
  std::function<bool(PtySession&)> alive{};
};

// The default liveness test.
bool session_alive(PtySession& session);

// A pool for the stream-json runner, which starts a CLI per turn: its
// sessions are records without a CLI (spawn_session_record with `spawn`),
// none is warmed ahead and each stays alive until it leaves the pool.
PoolOptions session_record_pool(SpawnOptions spawn = {});

// The cloneable handle: every copy refers to the same pool.
class PtyPool {
 public:
  PtyPool(Executor ex, SharedSettings settings, SeedingLatchReceiver seeding_rx,
          std::shared_ptr<SeedingLatchSender> seeding_tx, PoolOptions opts = {});

  const SharedSettings& settings() const { return settings_; }
  const SeedingLatchReceiver& seeding_rx() const { return seeding_rx_; }
  const std::shared_ptr<SeedingLatchSender>& seeding_tx() const { return seeding_tx_; }
  Executor executor() const { return ex_; }

  struct Shared;
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  Executor ex_;
  std::shared_ptr<Shared> shared_;
  SharedSettings settings_;
  SeedingLatchReceiver seeding_rx_;
  std::shared_ptr<SeedingLatchSender> seeding_tx_;
};

// The session of `key`: the bound one (a dead one is replaced), else the
// oldest idle one, else a new spawn. Starts a warm-up on success. A
// `transient` binding (a stateless call's) is left out of the ceiling; the
// caller takes it off the key when its call ends.
Task<Result<PooledSession>> acquire_session(PtyPool pool, std::string key, bool transient = false);
// Starts a detached warm-up task and returns at once.
void spawn_warm_task(PtyPool pool);
Task<void> warm_session_task(PtyPool pool);
// Unbinds the key's session; true when there was one (then a warm-up starts).
Task<bool> evict_session(PtyPool pool, std::string key);
// Whether `session` is the one bound to `key` now.
bool is_bound(const PtyPool& pool, const std::string& key, const PtySession& session);
// Takes `session` off `key` at once, when it is the one bound there; true
// when it was. Never waits: the key's next acquire gets another session, and
// this one goes once no call holds it any more (its CLI torn down on the
// blocking pool).
bool unbind_session(const PtyPool& pool, const std::string& key, const PtySession& session);
// Closes keyed sessions at rest beyond the ceiling, least recently used
// first (a call's turn just ended). Never waits; returns their keys.
std::vector<std::string> trim_keyed_sessions(const PtyPool& pool);
// A call's turn on `session` has ended and it stays with `key`: it is the
// most recently used now (when still bound there), then the pool trims as
// trim_keyed_sessions does. Never waits; returns the closed keys.
std::vector<std::string> session_rested(const PtyPool& pool, const std::string& key,
                                        const PtySession& session);
// Drops every idle session (a new OAuth token), then warms up afresh.
Task<void> drain_idle_sessions(PtyPool pool);
// One pass of the idle reaper: keyed sessions unused for longer than the
// idle limit leave the pool; returns their keys. A session in a turn (or
// with a call in line for it) is in use: it stays, and its idle time starts
// when the turn ends.
Task<std::vector<std::string>> reap_idle_sessions_once(PtyPool pool);
// The reaper: a pass every `reap_interval`, for ever.
Task<void> reap_idle_sessions(PtyPool pool);

// The session bound to `key`, without refreshing its last use.
std::optional<PooledSession> find_session(const PtyPool& pool, const std::string& key);

PoolCounters pool_counters(const PtyPool& pool);
// Every live CLI process the pool owns, spawning and ending ones included
// (the orphan reaper keeps these).
std::vector<LiveCli> live_clis(const PtyPool& pool);
// Their pids, as the orphan reaper takes them.
OwnedPids owned_pids(const PtyPool& pool);

}  // namespace wm::pty
