#include "daemon/pty/sessions/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/state/bound_port.hpp"
#include "daemon/state/pid_registry.hpp"
#include "support/pty_harness.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Spawns session records without a CLI. Spawns can be held at a gate, made
// to fail, and marked dead; each reports a made-up pid while it runs.
struct FakeSpawns {
  std::mutex mu;
  int spawned = 0;
  std::optional<std::string> fail;
  bool gated = false;
  std::set<std::string> dead;
  std::shared_ptr<LatchSender> gate_tx;
  LatchReceiver gate_rx;

  FakeSpawns() { reset_gate(); }
  void reset_gate() {
    auto [tx, rx] = make_latch();
    gate_tx = std::make_shared<LatchSender>(std::move(tx));
    gate_rx = rx;
  }
  void open_gate() { gate_tx->open(); }

  static Task<Result<std::shared_ptr<PtySession>>> one(
      FakeSpawns* self,
      std::function<void(const std::shared_ptr<PtySession>&, uint32_t)> on_child) {
    int n;
    bool gated;
    LatchReceiver gate;
    std::optional<std::string> fail;
    {
      std::lock_guard lk(self->mu);
      n = ++self->spawned;
      gated = self->gated;
      gate = self->gate_rx;
      fail = self->fail;
    }
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
    auto s = std::make_shared<PtySession>(id, "/w", "/t", "/c", false);
    on_child(s, static_cast<uint32_t>(100000 + n));
    if (gated) {
      // A cancelled acquire stops here.
      (void)co_await gate.wait_until(Clock::now() + 60s);
    }
    if (fail) co_return unexpected(*fail);
    co_return s;
  }
};

struct PoolFixture : ::testing::Test {
  Runtime rt{2};
  wm::test::VirtualClock clock;
  FakeSpawns fake;
  SharedSettings settings = std::make_shared<SettingsLock>(DaemonSettings{});
  std::optional<PtyPool> pool;

  void make(PoolLimits limits = {}) {
    PoolOptions o;
    o.limits = limits;
    o.clock = &clock;
    o.spawner = [this](const PtyPool&, auto on_child) {
      return FakeSpawns::one(&fake, std::move(on_child));
    };
    o.alive = [this](PtySession& s) {
      std::lock_guard lk(fake.mu);
      return !fake.dead.count(s.id);
    };
    auto [tx, rx] = make_latch();
    pool.emplace(rt.executor(), settings, rx, std::make_shared<SeedingLatchSender>(std::move(tx)),
                 o);
  }
  void SetUp() override { make(); }

  PooledSession acquire(const std::string& key) {
    auto r = rt.block_on(acquire_session(*pool, key));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : PooledSession{};
  }
  PoolCounters counters() { return pool_counters(*pool); }
  bool settles_at(PoolCounters want) {
    return eventually([&] { return counters() == want; });
  }
  int spawned() {
    std::lock_guard lk(fake.mu);
    return fake.spawned;
  }
};

TEST_F(PoolFixture, MissSpawnsForTheKeyThenWarmsTwo) {
  auto a = acquire("a");
  ASSERT_TRUE(a.session);
  EXPECT_TRUE(settles_at({.keyed = 1, .idle = 2, .in_flight = 0}));
  EXPECT_EQ(spawned(), 3);

  // The same key: the same session and turn lock, no spawn.
  auto again = acquire("a");
  EXPECT_EQ(again.session, a.session);
  EXPECT_EQ(again.turn, a.turn);

  // A new key takes the oldest idle session; the warm-up refills one.
  auto before = counters();
  auto b = acquire("b");
  EXPECT_NE(b.session, a.session);
  EXPECT_TRUE(settles_at({.keyed = 2, .idle = 2, .in_flight = 0}));
  EXPECT_EQ(spawned(), 4);
  EXPECT_EQ(before.idle, 2u);
  EXPECT_EQ(b.session->id.substr(0, 8), "00000002");
}

TEST_F(PoolFixture, SpawnInFlightIsCountedAndHoldsWarmUpsBack) {
  fake.gated = true;
  auto fut = asio::co_spawn(rt.executor(), acquire_session(*pool, "a"), asio::use_future);
  EXPECT_TRUE(settles_at({.keyed = 0, .idle = 0, .in_flight = 1}));
  // Its CLI counts as the pool's own once it runs, before the spawn ends.
  EXPECT_TRUE(eventually([&] { return live_clis(*pool).size() == 1u; }));
  spawn_warm_task(*pool);
  // One spawn of the acquire plus at most one of the warm-up.
  EXPECT_TRUE(settles_at({.keyed = 0, .idle = 0, .in_flight = 2}));
  fake.open_gate();
  ASSERT_TRUE(fut.get());
  EXPECT_TRUE(settles_at({.keyed = 1, .idle = 2, .in_flight = 0}));
}

TEST_F(PoolFixture, FailedSpawnLeavesThePoolAsItWas) {
  fake.fail = "claude binary not found or discovery timed out";
  auto r = rt.block_on(acquire_session(*pool, "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "claude binary not found or discovery timed out");
  EXPECT_EQ(counters(), (PoolCounters{0, 0, 0}));
  // No warm-up follows a failed acquire.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(spawned(), 1);
}

TEST_F(PoolFixture, AbandonedSpawnGivesItsCountBack) {
  fake.gated = true;
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  // A cancellation signal is not thread-safe: emit it on the strand the
  // acquire runs on.
  auto strand = asio::make_strand(rt.executor());
  asio::co_spawn(strand, acquire_session(*pool, "a"),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, auto) { ended.set_value(); }));
  ASSERT_TRUE(settles_at({.keyed = 0, .idle = 0, .in_flight = 1}));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ended.get_future().get();
  EXPECT_EQ(counters(), (PoolCounters{0, 0, 0}));
  EXPECT_TRUE(eventually([&] { return live_clis(*pool).empty(); }));
}

TEST_F(PoolFixture, EvictUnbindsAndWarmsUp) {
  auto a = acquire("a");
  ASSERT_TRUE(settles_at({.keyed = 1, .idle = 2, .in_flight = 0}));
  const int before = spawned();
  EXPECT_FALSE(rt.block_on(evict_session(*pool, "nobody")));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(spawned(), before);

  EXPECT_TRUE(rt.block_on(evict_session(*pool, "a")));
  EXPECT_EQ(counters().keyed, 0u);
  // The call that held it keeps it.
  EXPECT_EQ(a.session.use_count(), 1);
  // Its CLI stays the pool's own while the call holds it.
  auto pids = live_clis(*pool);
  EXPECT_NE(std::find(pids.begin(), pids.end(), LiveCli{100001, std::nullopt}), pids.end());
  a = {};
  pids = live_clis(*pool);
  EXPECT_EQ(std::find(pids.begin(), pids.end(), LiveCli{100001, std::nullopt}), pids.end());
}

// Only the session a call names leaves the key: one bound since (the key's
// next call already took a fresh one) stays.
TEST_F(PoolFixture, UnbindTakesOffOnlyTheNamedSession) {
  auto a = acquire("a");
  ASSERT_TRUE(settles_at({.keyed = 1, .idle = 2, .in_flight = 0}));
  EXPECT_TRUE(is_bound(*pool, "a", *a.session));
  EXPECT_FALSE(unbind_session(*pool, "b", *a.session));
  EXPECT_TRUE(unbind_session(*pool, "a", *a.session));
  EXPECT_FALSE(is_bound(*pool, "a", *a.session));
  EXPECT_EQ(a.session.use_count(), 1);  // the call that held it keeps it

  auto b = acquire("a");
  ASSERT_NE(b.session, a.session);
  EXPECT_FALSE(unbind_session(*pool, "a", *a.session));
  EXPECT_TRUE(is_bound(*pool, "a", *b.session));
  EXPECT_EQ(acquire("a").session, b.session);
}

TEST_F(PoolFixture, DeadSessionIsReplaced) {
  auto a = acquire("a");
  ASSERT_TRUE(settles_at({.keyed = 1, .idle = 2, .in_flight = 0}));
  {
    std::lock_guard lk(fake.mu);
    fake.dead.insert(a.session->id);
  }
  auto b = acquire("a");
  EXPECT_NE(b.session, a.session);
  EXPECT_NE(b.turn, a.turn);
  EXPECT_EQ(a.session.use_count(), 1);  // the pool let go of the dead one
  EXPECT_TRUE(settles_at({.keyed = 1, .idle = 2, .in_flight = 0}));
}

TEST_F(PoolFixture, DrainReplacesIdleSessionsOnly) {
  make({.warm_target = 3});
  auto a = acquire("a");
  ASSERT_TRUE(settles_at({.keyed = 1, .idle = 3, .in_flight = 0}));
  const int before = spawned();
  rt.block_on(drain_idle_sessions(*pool));
  EXPECT_TRUE(settles_at({.keyed = 1, .idle = 3, .in_flight = 0}));
  EXPECT_EQ(spawned(), before + 3);
  EXPECT_EQ(acquire("a").session, a.session);
}

TEST_F(PoolFixture, ReaperRemovesKeysIdleLongerThanTheLimit) {
  auto a = acquire("a");
  auto b = acquire("b");
  ASSERT_TRUE(settles_at({.keyed = 2, .idle = 2, .in_flight = 0}));
  clock.advance(1000s);
  acquire("b");  // refreshes b's last use
  clock.advance(800s);
  // a: 1800 s exactly stays.
  EXPECT_TRUE(rt.block_on(reap_idle_sessions_once(*pool)).empty());
  clock.advance(1ms);
  EXPECT_EQ(rt.block_on(reap_idle_sessions_once(*pool)), std::vector<std::string>{"a"});
  clock.advance(1000s);
  EXPECT_EQ(rt.block_on(reap_idle_sessions_once(*pool)), std::vector<std::string>{"b"});
  // Idle sessions never expire; no warm-up follows a reap.
  EXPECT_EQ(counters(), (PoolCounters{0, 2, 0}));
}

// A session answering a call is never reaped as idle, however long its
// turn; its idle time starts when the turn ends. A pass may also come
// between the turn's end and its rest mark.
TEST_F(PoolFixture, ReaperLeavesASessionInItsTurnAndCountsIdleFromTheTurnsEnd) {
  auto reap = [&] { return rt.block_on(reap_idle_sessions_once(*pool)); };
  PooledSession a = acquire("a");
  auto turn = a.turn->try_lock();
  ASSERT_TRUE(turn);
  clock.advance(31min);
  EXPECT_TRUE(reap().empty());
  turn->unlock();
  EXPECT_TRUE(reap().empty());
  EXPECT_TRUE(session_rested(*pool, "a", *a.session).empty());
  clock.advance(1800s);
  EXPECT_TRUE(reap().empty());
  clock.advance(1ms);
  EXPECT_EQ(reap(), std::vector<std::string>{"a"});
}

// Keys bound one after another, a millisecond apart, none held by a call.
std::vector<std::string> bind_keys(PoolFixture& f, int n, const std::string& prefix = "k") {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    keys.push_back(prefix + std::to_string(i));
    f.acquire(keys.back());
    f.clock.advance(1ms);
  }
  return keys;
}

bool bound_key(const PtyPool& pool, const std::string& key) {
  return find_session(pool, key).has_value();
}

// Past the ceiling, the least recently used keyed session at rest goes,
// and its CLI with it; a key used again counts as recent.
TEST_F(PoolFixture, CeilingClosesTheLeastRecentlyUsedSessionAtRest) {
  auto keys = bind_keys(*this, static_cast<int>(kKeyedSessionCeiling));
  std::weak_ptr<PtySession> k1 = find_session(*pool, "k1")->session;
  acquire("k0");  // k1 is now the least recently used
  clock.advance(1ms);
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling);

  acquire("new");
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling);
  EXPECT_FALSE(bound_key(*pool, "k1"));
  EXPECT_TRUE(bound_key(*pool, "k0"));
  EXPECT_TRUE(bound_key(*pool, "new"));
  EXPECT_TRUE(k1.expired()) << "the closed session's CLI must go with it";

  // The closed key is served again, by another session.
  acquire("k1");
  EXPECT_TRUE(bound_key(*pool, "k1"));
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling);
  EXPECT_FALSE(bound_key(*pool, "k2"));
}

// A session in a turn (or with a call waiting in line for it) is never
// closed for the ceiling; the pool comes back to it as those turns end.
TEST_F(PoolFixture, SessionsInATurnStayAndThePoolComesBackAsTurnsEnd) {
  std::vector<AsyncMutex::Guard> turns;
  for (int i = 0; i < static_cast<int>(kKeyedSessionCeiling) + 2; ++i) {
    auto g = acquire("k" + std::to_string(i)).turn->try_lock();
    ASSERT_TRUE(g);
    turns.push_back(std::move(*g));
    clock.advance(1ms);
  }
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling + 2);
  EXPECT_TRUE(trim_keyed_sessions(*pool).empty());

  // The oldest turns end: those sessions go, the newer ones in turns stay.
  turns[0].unlock();
  turns[1].unlock();
  turns[2].unlock();
  EXPECT_EQ(trim_keyed_sessions(*pool), (std::vector<std::string>{"k0", "k1"}));
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling);
  EXPECT_TRUE(bound_key(*pool, "k2"));
  EXPECT_TRUE(trim_keyed_sessions(*pool).empty());
}

// A stateless call's session is outside the ceiling: it closes no kept
// session, and leaves when its call takes it off the key.
TEST_F(PoolFixture, TransientSessionsAreOutsideTheCeiling) {
  bind_keys(*this, static_cast<int>(kKeyedSessionCeiling));
  auto once = rt.block_on(acquire_session(*pool, "once", true));
  ASSERT_TRUE(once);
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling + 1);
  EXPECT_TRUE(trim_keyed_sessions(*pool).empty());
  EXPECT_TRUE(unbind_session(*pool, "once", *once->session));
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling);
  for (int i = 0; i < static_cast<int>(kKeyedSessionCeiling); ++i)
    EXPECT_TRUE(bound_key(*pool, "k" + std::to_string(i)));
}

// A long turn that ends while other keys came and went leaves its session
// the most recently used: the ceiling closes one of the others.
TEST_F(PoolFixture, SessionWhoseTurnJustEndedIsNotTheOneTheCeilingCloses) {
  PooledSession k0 = acquire("k0");
  auto turn = k0.turn->try_lock();
  ASSERT_TRUE(turn);
  clock.advance(1ms);
  bind_keys(*this, static_cast<int>(kKeyedSessionCeiling) - 1, "other");
  clock.advance(10min);
  turn->unlock();
  EXPECT_TRUE(session_rested(*pool, "k0", *k0.session).empty());
  clock.advance(1ms);

  acquire("new");
  EXPECT_EQ(counters().keyed, kKeyedSessionCeiling);
  EXPECT_TRUE(bound_key(*pool, "k0"));
  EXPECT_FALSE(bound_key(*pool, "other0"));
}

TEST_F(PoolFixture, OneKeyCallsTakeTurns) {
  std::mutex mu;
  std::vector<std::string> events;
  auto call = [&](std::string who) -> Task<void> {
    auto r = co_await acquire_session(*pool, "k");
    if (!r) co_return;
    auto turn = co_await r->lock_turn();
    {
      std::lock_guard lk(mu);
      events.push_back(who + " types");
    }
    co_await sleep_for(20ms);
    std::lock_guard lk(mu);
    events.push_back(who + " done");
  };
  acquire("k");  // bound before the calls arrive
  auto f1 = asio::co_spawn(rt.executor(), call("1"), asio::use_future);
  auto f2 = asio::co_spawn(rt.executor(), call("2"), asio::use_future);
  f1.get();
  f2.get();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].back(), 's');
  EXPECT_EQ(events[1], events[0].substr(0, 1) + " done");
}

}  // namespace
}  // namespace wm::pty

namespace wm::pty {
namespace {

// Real spawns of the fake CLI in `home`, its CLIs recorded in `registry`.
PoolOptions fake_cli_options(const wm::test::TempDir& home, std::shared_ptr<PidRegistry> registry,
                             PoolLimits limits = {}, std::vector<std::string> extra_env = {}) {
  store_bound_port(7432);
  PoolOptions o;
  o.limits = limits;
  o.spawn.find_bin = [](unsigned) -> Task<std::optional<fs::path>> {
    co_return fs::path(WM_FAKE_CLAUDE_EXE);
  };
  o.spawn.environment = test::test_env(home, std::move(extra_env));
  o.spawn.settings_dir = home.path();
  o.spawn.mcp_dir = home / "mcp-state";
  o.spawn.registry = std::move(registry);
  o.spawn.limits.ready.ready = 10s;
  return o;
}

PtyPool fake_cli_pool(Runtime& rt, PoolOptions o) {
  auto [tx, rx] = make_latch();
  tx.open();
  return PtyPool(rt.executor(), std::make_shared<SettingsLock>(DaemonSettings{}), rx,
                 std::make_shared<SeedingLatchSender>(tx), std::move(o));
}

// A pool over real spawns of the fake CLI (as fake_cli_options).
PtyPool fake_cli_pool(Runtime& rt, const wm::test::TempDir& home,
                      std::shared_ptr<PidRegistry> registry, PoolLimits limits = {},
                      std::vector<std::string> extra_env = {}) {
  return fake_cli_pool(rt,
                       fake_cli_options(home, std::move(registry), limits, std::move(extra_env)));
}

uint32_t cli_pid(Runtime& rt, const PooledSession& s) {
  uint32_t pid = 0;
  rt.block_on([&]() -> Task<void> {
    auto g = co_await s.session->pty.lock();
    pid = (*g)->pid.value_or(0);
  }());
  return pid;
}

bool in_registry(const PidRegistry& registry, uint32_t pid) {
  auto r = registry.read();
  return std::any_of(r.begin(), r.end(), [&](const PidEntry& e) { return e.pid == pid; });
}

// The pool over real spawns of the fake CLI.
TEST(PoolWithFakeCli, AcquireWarmUpAndTheCliProcessesItOwns) {
  wm::test::TempDir home;
  auto registry = std::make_shared<PidRegistry>(home.path(), "run-pool-test");
  Runtime rt(2);
  PtyPool pool = fake_cli_pool(rt, home, registry);

  auto a = rt.block_on(acquire_session(pool, "a"));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(eventually([&] { return pool_counters(pool) == PoolCounters{1, 2, 0}; }, 20s));
  auto owned = live_clis(pool);
  auto recorded = registry->read();
  ASSERT_EQ(owned.size(), 3u);
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(owned_pids(pool).size(), 3u);
  for (const auto& e : recorded) {
    EXPECT_TRUE(owned_pids(pool).count(e.pid));
    auto it =
        std::find_if(owned.begin(), owned.end(), [&](const LiveCli& c) { return c.pid == e.pid; });
    ASSERT_NE(it, owned.end());
    EXPECT_TRUE(it->start_ticks.has_value());
  }
  // A warm hit hands out an idle, ready session without a spawn.
  auto b = rt.block_on(acquire_session(pool, "b"));
  ASSERT_TRUE(b);
  EXPECT_NE(b->session, a->session);

  // Evicted and no longer held: its CLI ends and leaves the registry.
  ASSERT_TRUE(rt.block_on(evict_session(pool, "a")));
  const uint32_t a_pid = cli_pid(rt, *a);
  a = Result<PooledSession>{};
  EXPECT_TRUE(eventually([&] { return !in_registry(*registry, a_pid); }));
}

// A closed session's CLI is hung up and goes on ending until its teardown
// reaps it. A reaper pass meanwhile must leave it alone: killed in its
// full-screen view, the real CLI counts a strike against its HOME.
TEST(PoolWithFakeCli, AReaperPassLeavesAClosedCliThatIsStillEnding) {
  wm::test::TempDir home;
  const fs::path release = home / "release";
  // However the test ends, the CLI it holds ends too.
  struct Release {
    fs::path file;
    ~Release() { wm::test::write_raw(file, ""); }
  } released_at_the_end{release};
  auto registry = std::make_shared<PidRegistry>(home.path(), "run-pool-test");
  Runtime rt(2);
  PtyPool pool = fake_cli_pool(rt, home, registry, {.warm_target = 0},
                               {"FAKE_CLAUDE_HANGUP_HOLD=" + release.string()});

  auto a = rt.block_on(acquire_session(pool, "a"));
  ASSERT_TRUE(a) << a.error();
  const uint32_t pid = cli_pid(rt, *a);
  ASSERT_TRUE(rt.block_on(evict_session(pool, "a")));
  a = Result<PooledSession>{};  // the last holder: the teardown hangs the CLI up

  ASSERT_TRUE(in_registry(*registry, pid));
  EXPECT_TRUE(owned_pids(pool).contains(pid));
  EXPECT_EQ(rt.block_on(reap_orphans_once(registry, [pool] { return owned_pids(pool); })), 0u);

  // Once it has ended and been reaped, it is neither recorded nor owned.
  wm::test::write_raw(release, "");
  EXPECT_TRUE(eventually([&] { return !in_registry(*registry, pid) && live_clis(pool).empty(); }));
}

// A spawn records its CLI's pid and counts it as the pool's own in two
// steps. A reaper pass that comes while a spawn stands between them (in
// either order) must leave the starting CLI alone: killed, it fails the
// spawn and the call waiting for it.
TEST(PoolWithFakeCli, AReaperPassLeavesACliThatIsStarting) {
  wm::test::TempDir home;
  auto registry = std::make_shared<PidRegistry>(home.path(), "run-pool-test");
  Runtime rt(2);
  std::atomic<std::size_t> killed{0};
  std::atomic<int> passes{0};
  auto pass = [&](const PtyPool& pool) {
    killed += kill_orphan_pids(*registry, [&pool] { return owned_pids(pool); });
    ++passes;
  };
  PoolOptions o = fake_cli_options(home, registry, {.warm_target = 0});
  o.spawner = [&pass, spawn = o.spawn](const PtyPool& p, auto on_child) {
    SpawnOptions so = spawn;
    so.on_child_started = [&pass, pool = p, on_child = std::move(on_child)](
                              const std::shared_ptr<PtySession>& s, uint32_t pid) {
      pass(pool);
      auto hold = on_child(s, pid);
      pass(pool);
      return hold;
    };
    return spawn_pty_session(p.settings(), p.seeding_rx(), std::move(so));
  };
  PtyPool pool = fake_cli_pool(rt, std::move(o));

  auto a = rt.block_on(acquire_session(pool, "a"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(killed.load(), 0u);
  const uint32_t pid = cli_pid(rt, *a);
  EXPECT_TRUE(in_registry(*registry, pid));
  EXPECT_TRUE(session_alive(*a->session));
}

// The stream-json runner's pool: records without a CLI, none warmed.
TEST(PoolOfSessionRecords, KeysGetRecordsAndNoCliStarts) {
  wm::test::TempDir home;
  Runtime rt(2);
  SpawnOptions spawn;
  spawn.mcp_dir = home / "mcp-state";
  auto [tx, rx] = make_latch();
  tx.open();
  DaemonSettings settings;
  settings.working_dir = home.path().string();
  PtyPool pool(rt.executor(), std::make_shared<SettingsLock>(settings), rx,
               std::make_shared<SeedingLatchSender>(tx), session_record_pool(spawn));

  auto a = rt.block_on(acquire_session(pool, "a"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->session->working_dir, home.path().string());
  EXPECT_TRUE(fs::exists(a->session->tools_path));
  EXPECT_EQ(a->session->tools_path.parent_path(), home / "mcp-state");
  bool has_cli = true;
  rt.block_on([&]() -> Task<void> {
    auto g = co_await a->session->pty.lock();
    has_cli = g->has_value();
  }());
  EXPECT_FALSE(has_cli);
  // The record serves its key again; a warm-up finds nothing to do.
  auto again = rt.block_on(acquire_session(pool, "a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session, a->session);
  rt.block_on(warm_session_task(pool));
  EXPECT_EQ(pool_counters(pool), (PoolCounters{1, 0, 0}));
  EXPECT_TRUE(live_clis(pool).empty());
  ASSERT_TRUE(rt.block_on(evict_session(pool, "a")));
  EXPECT_EQ(pool_counters(pool), (PoolCounters{0, 0, 0}));
}

}  // namespace
}  // namespace wm::pty
