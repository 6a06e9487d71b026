// The start-up task: the latch opens whatever the housekeeping achieved, and
// only after it; the attachments clean-up deletes only our old regular files;
// the periodic tasks run against real files and processes.
#include "daemon/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/process.hpp"
#include "daemon/state/pid_registry.hpp"
#include "support/temp_dir.hpp"

namespace wm::daemon {
namespace {

using namespace std::chrono_literals;
using test::read_raw;
using test::TempDir;
using test::write_raw;

constexpr const char* kOurs = "bw-attachment-0f8fad5b-d9cb-469f-a165-70867728950e.png";
constexpr const char* kOurs2 = "bw-attachment-7c9e6679-7425-40de-944b-e07fc1f90ae7.txt";
constexpr const char* kOurs3 = "bw-attachment-16fd2706-8baf-433b-82eb-8c7fada847da.pdf";

// Polls `done` every few milliseconds for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A periodic task a test stops, and waits for, before its runtime goes: a
// pass parked on a blocking job when the runtime is destroyed would be woken
// into a context that is gone.
class PeriodicUnderTest {
 public:
  PeriodicUnderTest(Executor ex, Task<void> task) {
    stop_ = spawn_abortable(ex, run(std::move(task), ended_), "periodic task under test");
  }
  ~PeriodicUnderTest() {
    stop_();
    EXPECT_EQ(ended_->get_future().wait_for(30s), std::future_status::ready);
  }
  PeriodicUnderTest(const PeriodicUnderTest&) = delete;
  PeriodicUnderTest& operator=(const PeriodicUnderTest&) = delete;

 private:
  static Task<void> run(Task<void> task, std::shared_ptr<std::promise<void>> ended) {
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    } signal{std::move(ended)};
    co_await std::move(task);
  }
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::function<void()> stop_;
};

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t, bool link = false) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << p;
}

AppState state_with_latch() {
  AppState s;
  auto [tx, rx] = make_latch();
  s.seeding_rx = rx;
  s.seeding_tx = std::make_shared<SeedingLatchSender>(tx);
  return s;
}

TEST(StartupTask, LatchOpensWhenEveryStepFailsAndNotBeforeTheHousekeepingEnds) {
  Runtime rt(2);
  AppState state = state_with_latch();
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> housekeeping_running = entered.get_future();
  std::atomic<int> steps_run{0}, warmups{0}, idle_reapers{0};

  StartupOptions o;
  o.steps.recycle = [&, released]() -> std::size_t {
    entered.set_value();
    released.wait();
    ++steps_run;
    throw std::runtime_error("registry unreadable");
  };
  o.steps.seed_trust = [&]() -> Result<void> {
    ++steps_run;
    return unexpected(std::string("no home dir"));
  };
  o.steps.seed_credentials = [&]() -> Result<void> {
    ++steps_run;
    throw std::runtime_error("disk on fire");
  };
  TempDir tmp;
  o.attachments_dir = tmp / "none";
  o.warm_up = [&] { ++warmups; };
  o.start_idle_session_reaper = [&] { ++idle_reapers; };

  spawn(rt.executor(), startup_task(state, std::move(o)), "start-up under test");
  ASSERT_EQ(housekeeping_running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(state.seeding_rx.is_open());  // the housekeeping still runs
  EXPECT_EQ(warmups.load(), 0);
  release.set_value();

  auto waited = rt.block_on(wait_seeding_latch(state.seeding_rx, 10s));
  EXPECT_TRUE(waited) << waited.error();
  EXPECT_EQ(steps_run.load(), 3);
  EXPECT_TRUE(eventually([&] { return warmups.load() == 1 && idle_reapers.load() == 1; }));
}

TEST(StartupHousekeeping, RunsEveryStepInOrderWhateverTheOthersDid) {
  std::vector<std::string> order;
  HousekeepingSteps s;
  s.recycle = [&]() -> std::size_t {
    order.push_back("recycle");
    return 2;
  };
  s.seed_trust = [&]() -> Result<void> {
    order.push_back("trust");
    throw std::runtime_error("boom");
  };
  s.seed_credentials = [&]() -> Result<void> {
    order.push_back("credentials");
    return {};
  };
  startup_housekeeping(s);
  EXPECT_EQ(order, (std::vector<std::string>{"recycle", "trust", "credentials"}));
}

TEST(AttachmentsCleanUp, DeletesOnlyOurOldRegularFiles) {
  TempDir tmp;
  const fs::path dir = tmp / "brackwater-attachments";
  fs::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  const auto cutoff = now - 3600s;
  const auto old = now - 3601s;

  struct Entry {
    std::string name;
    enum Kind { File, Folder, Link } kind;
    std::chrono::system_clock::time_point mtime;
    bool survives;
  };
  const std::vector<Entry> entries = {
      {kOurs, Entry::File, old, false},
      {kOurs2, Entry::File, now - 3599s, true},
      {kOurs3, Entry::Folder, old, true},
      {"notes.txt", Entry::File, old, true},
      {"bw-attachment-not-a-uuid.png", Entry::File, old, true},
      {"bw-attachment-6ba7b810-9dad-41d1-80b4-00c04fd430c8.exe", Entry::File, old, true},
      {"bw-attachment-6ba7b811-9dad-41d1-80b4-00c04fd430c8.json", Entry::Link, old, true},
  };
  write_raw(tmp / "victim", "keep");
  set_mtime(tmp / "victim", old);
  for (const auto& e : entries) {
    const fs::path p = dir / e.name;
    if (e.kind == Entry::File) write_raw(p, "x");
    if (e.kind == Entry::Folder) {
      fs::create_directory(p);
      write_raw(p / kOurs, "inside");
      set_mtime(p / kOurs, old);
    }
    if (e.kind == Entry::Link) fs::create_symlink(tmp / "victim", p);
    set_mtime(p, e.mtime, e.kind == Entry::Link);
  }

  EXPECT_EQ(clean_attachments_once(dir, cutoff), 1u);
  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), e.survives) << e.name;
  }
  EXPECT_TRUE(fs::exists(dir / kOurs3 / kOurs));  // never descends
  EXPECT_EQ(read_raw(tmp / "victim"), "keep");

  // A link in place of the folder is not followed.
  fs::create_directories(tmp / "elsewhere");
  write_raw(tmp / "elsewhere" / kOurs, "x");
  set_mtime(tmp / "elsewhere" / kOurs, old);
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
  EXPECT_EQ(clean_attachments_once(tmp / "linked", cutoff), 0u);
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / kOurs));
  EXPECT_EQ(clean_attachments_once(tmp / "missing", cutoff), 0u);
}

TEST(AttachmentsCleanUp, PeriodicTaskSleepsFirstThenCleans) {
  Runtime rt(2);
  TempDir tmp;
  fs::create_directories(tmp / "a");
  write_raw(tmp / "a" / kOurs, "x");
  set_mtime(tmp / "a" / kOurs, std::chrono::system_clock::now() - 10s);
  PeriodicTimes t;
  t.attachments_every = 30ms;
  t.attachments_max_age = 1s;
  PeriodicUnderTest cleaner(rt.executor(), clean_attachments(tmp / "a", t));
  EXPECT_TRUE(eventually([&] { return !fs::exists(tmp / "a" / kOurs); }));
}

// A process whose command line holds "claude", as a CLI's does.
process::Child start_fake_cli() {
  process::SpawnOptions o;
  o.program = "sleep";
  o.argv0 = "claude-fake-cli";
  o.args = {"60"};
  auto c = process::spawn(o);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(PtyReaper, KillsThisRunsCliThatNoRecordOwns) {
  Runtime rt(2);
  TempDir tmp;
  auto registry = std::make_shared<PidRegistry>(tmp / "state", "run-now");
  PidRegistry& reg = *registry;
  process::Child owned = start_fake_cli();
  process::Child orphan = start_fake_cli();
  reg.record(static_cast<uint32_t>(owned.pid()), "claude");
  reg.record(static_cast<uint32_t>(orphan.pid()), "claude");

  PeriodicTimes t;
  t.pty_reaper_every = 20ms;
  const auto owned_pid = static_cast<uint32_t>(owned.pid());
  std::atomic<int> listings{0};
  OwnedPidsSource source = [owned_pid, &listings] {
    ++listings;
    return OwnedPids{owned_pid};
  };
  PeriodicUnderTest reaper(rt.executor(), reap_orphan_ptys(source, registry, t));
  auto st = orphan.wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return listings.load() >= 2; }));
  EXPECT_FALSE(owned.try_wait());
  auto left = reg.read();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pid, owned_pid);
}

// A spawn counts its CLI as owned, then records it. A CLI recorded after a
// pass listed the owned pids (here, a spawn landing just as the listing is
// taken) is not among the entries that pass decides on: it is never taken
// for an orphan.
TEST(PtyReaper, LeavesACliRecordedAfterTheOwnedPidsWereListed) {
  Runtime rt(2);
  TempDir tmp;
  auto registry = std::make_shared<PidRegistry>(tmp / "state", "run-now");
  fs::create_directories(tmp / "state");
  process::Child starting = start_fake_cli();
  const auto pid = static_cast<uint32_t>(starting.pid());
  const PidEntry landed{pid, "claude", 1, "run-now", process_start_ticks(pid)};

  PeriodicTimes t;
  t.pty_reaper_every = 20ms;
  auto listings = std::make_shared<std::atomic<int>>(0);
  OwnedPidsSource source = [registry, landed, listings] {
    if (++*listings == 1) {
      write_raw(registry->path(), serialize_pid_registry({landed}));
      return OwnedPids{};
    }
    return OwnedPids{landed.pid};
  };
  PeriodicUnderTest reaper(rt.executor(), reap_orphan_ptys(source, registry, t));
  ASSERT_TRUE(eventually([&] { return listings->load() >= 2; }));
  EXPECT_FALSE(starting.try_wait()) << "the starting CLI was killed as an orphan";
}

}  // namespace
}  // namespace wm::daemon
