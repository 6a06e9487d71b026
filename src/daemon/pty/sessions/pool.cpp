#include "daemon/pty/sessions/pool.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "daemon/state/orphans.hpp"

namespace wm::pty {

struct PtyPool::Shared {
  std::mutex mu;  // the pool lock; nothing else is taken under it but leaves
  SessionPool pool;
  // Bumped by a drain: an idle spawn started before it is dropped on arrival.
  uint64_t generation = 0;

  struct Tracked {
    std::weak_ptr<PtySession> session;
    std::weak_ptr<void> ending;  // held by the spawn, then the teardown, until reaped
    LiveCli cli;
    bool gone() const { return session.expired() && ending.expired(); }
  };
  std::vector<Tracked> tracked;  // every CLI the pool's spawns started

  PoolLimits limits;
  PoolSpawner spawner;
  TurnClock* clock = nullptr;
  std::function<bool(PtySession&)> alive;
};

namespace {

using Shared = PtyPool::Shared;
using Doomed = std::vector<PooledSession>;  // freed after the lock is released

// Holds one count of `in_flight` for a spawn; gives it back however the
// spawn ends (a dropped, cancelled acquire included).
class InFlight {
 public:
  // Call with the pool lock held, after raising the count.
  explicit InFlight(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mu);
    release_locked();
  }
  // Gives the count back under a lock the caller holds.
  void release_locked() {
    if (!sh_) return;
    auto& n = sh_->pool.in_flight;
    if (n > 0) --n;
    sh_.reset();
  }

 private:
  std::shared_ptr<Shared> sh_;
};

PooledSession pooled(std::shared_ptr<PtySession> s) {
  return PooledSession{std::move(s), std::make_shared<AsyncMutex>()};
}

// Tells the pool a spawn's CLI pid as soon as it runs. The CLI stays the
// pool's own while its session lives or the returned hold does: a freed
// session's CLI goes on ending until its teardown has reaped it.
std::function<std::shared_ptr<void>(const std::shared_ptr<PtySession>&, uint32_t)> tracker(
    std::shared_ptr<Shared> sh) {
  return [sh = std::move(sh)](const std::shared_ptr<PtySession>& s,
                              uint32_t pid) -> std::shared_ptr<void> {
    auto hold = std::make_shared<LiveCli>(LiveCli{pid, process_start_ticks(pid)});
    std::lock_guard lk(sh->mu);
    std::erase_if(sh->tracked, [](const Shared::Tracked& t) { return t.gone(); });
    sh->tracked.push_back({s, hold, *hold});
    return hold;
  };
}

Task<Result<std::shared_ptr<PtySession>>> run_spawn(const PtyPool& pool) {
  return pool.shared()->spawner(pool, tracker(pool.shared()));
}

// Whether a call is in the session's turn, or waits in line for it.
bool in_turn(const PooledSession& s) {
  return s.turn->locked();
}

// Closes keyed sessions at rest beyond the ceiling, least recently used
// first. `keep` was just bound: its call has not taken its turn yet.
void trim_locked(Shared& sh, const std::string* keep, Doomed& doomed,
                 std::vector<std::string>& closed) {
  auto& by_key = sh.pool.by_key;
  std::size_t kept = 0;
  for (const auto& [k, v] : by_key)
    if (!v.transient) ++kept;
  while (kept > kKeyedSessionCeiling) {
    auto lru = by_key.end();
    for (auto it = by_key.begin(); it != by_key.end(); ++it) {
      if (it->second.transient || (keep && it->first == *keep) || in_turn(it->second.pooled))
        continue;
      if (lru == by_key.end() || it->second.last_use < lru->second.last_use) lru = it;
    }
    if (lru == by_key.end()) return;  // the rest are in turns: trimmed as those end
    closed.push_back(lru->first);
    doomed.push_back(std::move(lru->second.pooled));
    by_key.erase(lru);
    --kept;
  }
}

void log_closed(const std::vector<std::string>& closed) {
  for (const auto& k : closed)
    log::info(log::target::state,
              "pool: closed the session of {}: more than {} keyed sessions at rest, and it was "
              "the least recently used",
              k, kKeyedSessionCeiling);
}

// What the pool had for a key, under one hold of the lock.
std::optional<PooledSession> take_for_key(Shared& sh, const std::string& key, bool transient,
                                          Clock::time_point now, Doomed& doomed) {
  auto& p = sh.pool;
  if (auto it = p.by_key.find(key); it != p.by_key.end()) {
    if (sh.alive(*it->second.pooled.session)) {
      it->second.last_use = now;
      it->second.transient = it->second.transient && transient;
      return it->second.pooled;
    }
    // Its CLI is gone: the key gets another session.
    doomed.push_back(std::move(it->second.pooled));
    p.by_key.erase(it);
  }
  while (!p.idle.empty()) {
    PooledSession s = std::move(p.idle.front());
    p.idle.pop_front();
    if (!sh.alive(*s.session)) {
      doomed.push_back(std::move(s));
      continue;
    }
    p.by_key[key] = KeyedSession{s, now, transient};
    return s;
  }
  return std::nullopt;
}

// Binds a freshly spawned session to the key; one bound meanwhile gives way.
void bind_locked(Shared& sh, const std::string& key, const PooledSession& s, bool transient,
                 Clock::time_point now, Doomed& doomed) {
  auto [it, inserted] = sh.pool.by_key.try_emplace(key, KeyedSession{s, now, transient});
  if (!inserted) {
    doomed.push_back(std::move(it->second.pooled));
    it->second = KeyedSession{s, now, transient};
  }
}

// The spawn of a call (or of the reset route) for `key`, holding one count
// of `in_flight`; binds the new session and starts a warm-up.
Task<Result<PooledSession>> spawn_for_key(PtyPool pool, std::string key, bool transient,
                                          InFlight& spawning) {
  auto sh = pool.shared();
  auto spawned = co_await run_spawn(pool);
  if (!spawned) {
    std::lock_guard lk(sh->mu);
    spawning.release_locked();
    co_return unexpected(std::move(spawned.error()));
  }
  PooledSession s = pooled(std::move(*spawned));
  std::vector<std::string> closed;
  {
    Doomed doomed;
    {
      std::lock_guard lk(sh->mu);
      spawning.release_locked();
      bind_locked(*sh, key, s, transient, sh->clock->now(), doomed);
      trim_locked(*sh, &key, doomed, closed);
    }
  }
  log_closed(closed);
  spawn_warm_task(pool);
  co_return s;
}

}  // namespace

bool session_alive(PtySession& session) {
  auto g = session.pty.try_lock();
  if (!g) return true;  // a call is using it right now
  auto& proc = **g;
  if (!proc) return false;
  return !proc->child.try_wait().has_value();
}

PoolOptions session_record_pool(SpawnOptions spawn) {
  PoolOptions o;
  o.limits.warm_target = 0;
  o.spawner = [spawn = std::move(spawn)](const PtyPool& p, auto) {
    return spawn_session_record(p.settings(), p.seeding_rx(), spawn);
  };
  o.alive = [](PtySession&) { return true; };
  return o;
}

PtyPool::PtyPool(Executor ex, SharedSettings settings, SeedingLatchReceiver seeding_rx,
                 std::shared_ptr<SeedingLatchSender> seeding_tx, PoolOptions opts)
    : ex_(std::move(ex)),
      shared_(std::make_shared<Shared>()),
      settings_(std::move(settings)),
      seeding_rx_(std::move(seeding_rx)),
      seeding_tx_(std::move(seeding_tx)) {
  shared_->limits = opts.limits;
  shared_->clock = opts.clock ? opts.clock : &steady_turn_clock();
  shared_->alive = opts.alive ? std::move(opts.alive) : session_alive;
  if (opts.spawner) {
    shared_->spawner = std::move(opts.spawner);
  } else {
    shared_->spawner = [spawn = std::move(opts.spawn)](const PtyPool& p, auto on_child) {
      SpawnOptions o = spawn;
      o.on_child_started = std::move(on_child);
      return spawn_pty_session(p.settings(), p.seeding_rx(), std::move(o));
    };
  }
}

Task<Result<PooledSession>> acquire_session(PtyPool pool, std::string key, bool transient) {
  auto sh = pool.shared();
  std::optional<PooledSession> found;
  std::optional<InFlight> spawning;
  std::vector<std::string> closed;
  {
    Doomed doomed;
    {
      std::lock_guard lk(sh->mu);
      found = take_for_key(*sh, key, transient, sh->clock->now(), doomed);
      if (found) {
        trim_locked(*sh, &key, doomed, closed);
      } else {
        ++sh->pool.in_flight;
        spawning.emplace(sh);
      }
    }
  }
  log_closed(closed);
  if (found) {
    spawn_warm_task(pool);
    co_return std::move(*found);
  }

  auto bound = co_await spawn_for_key(pool, key, transient, *spawning);
  co_return bound;
}

void spawn_warm_task(PtyPool pool) {
  Executor ex = pool.executor();
  wm::spawn(ex, warm_session_task(std::move(pool)), "pty warm-up");
}

Task<void> warm_session_task(PtyPool pool) {
  auto sh = pool.shared();
  for (;;) {
    std::optional<InFlight> spawning;
    uint64_t generation = 0;
    {
      std::lock_guard lk(sh->mu);
      if (sh->pool.in_flight + sh->pool.idle.size() >= sh->limits.warm_target) co_return;
      ++sh->pool.in_flight;
      spawning.emplace(sh);
      generation = sh->generation;
    }
    auto spawned = co_await run_spawn(pool);
    std::optional<PooledSession> stale;
    {
      std::lock_guard lk(sh->mu);
      spawning->release_locked();
      if (spawned) {
        if (generation == sh->generation) {
          sh->pool.idle.push_back(pooled(std::move(*spawned)));
        } else {
          stale = pooled(std::move(*spawned));
        }
      }
    }
    if (!spawned) {
      log::warn(log::target::state, "background pty spawn failed: {}", spawned.error());
      co_return;
    }
  }
}

Task<bool> evict_session(PtyPool pool, std::string key) {
  auto sh = pool.shared();
  std::optional<PooledSession> removed;
  {
    std::lock_guard lk(sh->mu);
    if (auto it = sh->pool.by_key.find(key); it != sh->pool.by_key.end()) {
      removed = std::move(it->second.pooled);
      sh->pool.by_key.erase(it);
    }
  }
  if (!removed) co_return false;
  removed.reset();
  spawn_warm_task(pool);
  co_return true;
}

bool is_bound(const PtyPool& pool, const std::string& key, const PtySession& session) {
  auto& sh = *pool.shared();
  std::lock_guard lk(sh.mu);
  auto it = sh.pool.by_key.find(key);
  return it != sh.pool.by_key.end() && it->second.pooled.session.get() == &session;
}

bool unbind_session(const PtyPool& pool, const std::string& key, const PtySession& session) {
  auto& sh = *pool.shared();
  std::optional<PooledSession> removed;  // freed after the lock is released
  {
    std::lock_guard lk(sh.mu);
    auto it = sh.pool.by_key.find(key);
    if (it == sh.pool.by_key.end() || it->second.pooled.session.get() != &session) return false;
    removed = std::move(it->second.pooled);
    sh.pool.by_key.erase(it);
  }
  return true;
}

namespace {

// Trims under the lock, after the session that just rested on `key` (when
// named) is marked as just used; the closed sessions are freed after the lock.
std::vector<std::string> trim_after(const PtyPool& pool, const std::string* key,
                                    const PtySession* rested) {
  auto& sh = *pool.shared();
  std::vector<std::string> closed;
  {
    Doomed doomed;
    {
      std::lock_guard lk(sh.mu);
      if (auto it = key ? sh.pool.by_key.find(*key) : sh.pool.by_key.end();
          it != sh.pool.by_key.end() && it->second.pooled.session.get() == rested)
        it->second.last_use = sh.clock->now();
      trim_locked(sh, nullptr, doomed, closed);
    }
  }
  log_closed(closed);
  return closed;
}

}  // namespace

std::vector<std::string> trim_keyed_sessions(const PtyPool& pool) {
  return trim_after(pool, nullptr, nullptr);
}

std::vector<std::string> session_rested(const PtyPool& pool, const std::string& key,
                                        const PtySession& session) {
  return trim_after(pool, &key, &session);
}

Task<void> drain_idle_sessions(PtyPool pool) {
  auto sh = pool.shared();
  Doomed doomed;
  {
    std::lock_guard lk(sh->mu);
    doomed.assign(std::make_move_iterator(sh->pool.idle.begin()),
                  std::make_move_iterator(sh->pool.idle.end()));
    sh->pool.idle.clear();
    ++sh->generation;
  }
  log::info(log::target::state, "pool: drained {} idle workers for fresh-env respawn",
            doomed.size());
  doomed.clear();
  spawn_warm_task(pool);
  co_return;
}

Task<std::vector<std::string>> reap_idle_sessions_once(PtyPool pool) {
  auto sh = pool.shared();
  const auto now = sh->clock->now();
  const auto ttl = std::chrono::duration_cast<Clock::duration>(sh->limits.idle_ttl);
  std::vector<std::string> keys;
  Doomed doomed;
  {
    std::lock_guard lk(sh->mu);
    auto& by_key = sh->pool.by_key;
    for (auto it = by_key.begin(); it != by_key.end();) {
      // A call in its turn (or in line for it) uses the session now. Marked,
      // it also outlasts a pass that comes after the turn lets its lock go
      // but before the turn's end marks its last use.
      if (in_turn(it->second.pooled)) {
        it->second.last_use = std::max(it->second.last_use, now);
        ++it;
        continue;
      }
      const auto idle_for =
          it->second.last_use > now ? Clock::duration::zero() : now - it->second.last_use;
      if (idle_for > ttl) {
        keys.push_back(it->first);
        doomed.push_back(std::move(it->second.pooled));
        it = by_key.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& k : keys) log::info(log::target::state, "reaped idle session: {}", k);
  co_return keys;
}

Task<void> reap_idle_sessions(PtyPool pool) {
  auto sh = pool.shared();
  const auto interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(sh->limits.reap_interval);
  for (;;) {
    co_await sh->clock->sleep(interval);
    co_await reap_idle_sessions_once(pool);
  }
}

std::optional<PooledSession> find_session(const PtyPool& pool, const std::string& key) {
  auto& sh = *pool.shared();
  std::lock_guard lk(sh.mu);
  auto it = sh.pool.by_key.find(key);
  if (it == sh.pool.by_key.end()) return std::nullopt;
  return it->second.pooled;
}

PoolCounters pool_counters(const PtyPool& pool) {
  auto& sh = *pool.shared();
  std::lock_guard lk(sh.mu);
  return PoolCounters{sh.pool.by_key.size(), sh.pool.idle.size(), sh.pool.in_flight};
}

std::vector<LiveCli> live_clis(const PtyPool& pool) {
  auto& sh = *pool.shared();
  std::vector<LiveCli> out;
  std::lock_guard lk(sh.mu);
  std::erase_if(sh.tracked, [](const Shared::Tracked& t) { return t.gone(); });
  for (const auto& t : sh.tracked) out.push_back(t.cli);
  return out;
}

OwnedPids owned_pids(const PtyPool& pool) {
  OwnedPids out;
  for (const auto& c : live_clis(pool)) out.insert(c.pid);
  return out;
}

}  // namespace wm::pty
