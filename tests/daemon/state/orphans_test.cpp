// Recycling and the PTY reaper against real processes: only a live process
// that is still the recorded CLI (same start time, command line holding the
// name) is killed.
#include "daemon/state/orphans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using process::Child;
using test::TempDir;

// A long-running process whose command line reads `argv0 60`.
Child start_sleeper(const std::string& argv0) {
  process::SpawnOptions o;
  o.program = "sleep";
  o.argv0 = argv0;
  o.args = {"60"};
  o.stdin_mode = process::Stdio::Null;
  auto c = process::spawn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return std::move(*c);
}

uint32_t pid_of(const Child& c) {
  return static_cast<uint32_t>(c.pid());
}

PidEntry entry(uint32_t pid, std::string comm, std::optional<std::string> run,
               std::optional<uint64_t> ticks) {
  return PidEntry{pid, std::move(comm), 1, std::move(run), ticks};
}

bool still_running(Child& c) {
  return !c.try_wait().has_value();
}

bool was_killed(Child& c) {
  auto st = c.wait_for(10s);
  return st && st->signal == SIGKILL;
}

// A word our own command line holds, so only the own-pid rule protects us.
std::string own_command_word() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

struct Fixture {
  TempDir tmp;
  PidRegistry reg{tmp / "state", "run-now"};
};

TEST(OrphanProbes, StartTicksAndCommandOfALiveProcess) {
  Child cli = start_sleeper("claude-fake-cli");
  Child other = start_sleeper("sleep");
  auto ticks = process_start_ticks(pid_of(cli));
  ASSERT_TRUE(ticks);
  EXPECT_EQ(process_start_ticks(pid_of(cli)), ticks);
  EXPECT_TRUE(process_command_contains(pid_of(cli), "claude"));
  EXPECT_TRUE(process_command_contains(pid_of(cli), "CLAUDE"));
  EXPECT_FALSE(process_command_contains(pid_of(other), "claude"));
  EXPECT_FALSE(process_command_contains(pid_of(cli), ""));

  // The registry records the start time of what it records.
  Fixture f;
  f.reg.record(pid_of(cli), "claude");
  auto entries = f.reg.read();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start_ticks, ticks);

  // A process that is gone has neither.
  uint32_t gone = pid_of(other);
  other.kill(SIGKILL);
  other.wait();
  EXPECT_FALSE(process_start_ticks(gone));
  EXPECT_FALSE(process_command_contains(gone, "sleep"));
}

TEST(OrphanProbes, OnlyOrdinaryOtherPidsAreSignalable) {
  EXPECT_FALSE(signalable_pid(0));
  EXPECT_FALSE(signalable_pid(static_cast<uint32_t>(-1)));
  EXPECT_FALSE(signalable_pid(static_cast<uint32_t>(INT32_MAX) + 1));
  EXPECT_FALSE(signalable_pid(static_cast<uint32_t>(::getpid())));
  EXPECT_TRUE(signalable_pid(1));
}

TEST(RecyclePriorRun, KillsOnlyProcessesThatAreStillTheRecordedCli) {
  Fixture f;
  Child recorded = start_sleeper("claude-fake-cli");
  Child reused = start_sleeper("sleep");               // the pid now runs another program
  Child restarted = start_sleeper("claude-fake-cli");  // same pid, another start time
  Child unstamped = start_sleeper("claude-fake-cli");  // an old file without start times
  Child current = start_sleeper("claude-fake-cli");    // this run's: not recycled
  Child gone = start_sleeper("claude-fake-cli");
  const uint32_t gone_pid = pid_of(gone);
  const auto gone_ticks = process_start_ticks(gone_pid);
  gone.kill(SIGKILL);
  gone.wait();
  const uint32_t self = static_cast<uint32_t>(::getpid());

  const std::vector<PidEntry> written = {
      entry(pid_of(recorded), "claude", "run-old", process_start_ticks(pid_of(recorded))),
      entry(pid_of(reused), "claude", "run-old", process_start_ticks(pid_of(reused))),
      entry(pid_of(restarted), "claude", "run-old", *process_start_ticks(pid_of(restarted)) + 1),
      entry(pid_of(unstamped), "claude", std::nullopt, std::nullopt),
      entry(pid_of(current), "claude", "run-now", process_start_ticks(pid_of(current))),
      entry(gone_pid, "claude", "run-old", gone_ticks),
      entry(0, "claude", "run-old", 0),
      entry(static_cast<uint32_t>(-1), "claude", "run-old", 0),
      entry(self, own_command_word(), "run-old", process_start_ticks(self)),
  };
  f.reg.modify([&](std::vector<PidEntry>& e) { e = written; });

  EXPECT_EQ(recycle_prior_run_pids(f.reg), 1u);
  EXPECT_TRUE(was_killed(recorded));
  EXPECT_TRUE(still_running(reused));
  EXPECT_TRUE(still_running(restarted));
  EXPECT_TRUE(still_running(unstamped));
  EXPECT_TRUE(still_running(current));
  // Every earlier run's entry is gone; this run's stays.
  EXPECT_EQ(f.reg.read(), std::vector<PidEntry>{written[4]});
}

TEST(RecyclePriorRun, EmptyOrSpentRegistryBecomesAnEmptyList) {
  Fixture f;
  EXPECT_EQ(recycle_prior_run_pids(f.reg), 0u);
  EXPECT_EQ(test::read_raw(f.reg.path()), "[]");
}

TEST(KillOrphanPids, KillsThisRunsUnownedCliOnly) {
  Fixture f;
  Child owned = start_sleeper("claude-fake-cli");
  Child orphan = start_sleeper("claude-fake-cli");
  Child reused = start_sleeper("sleep");
  Child earlier = start_sleeper("claude-fake-cli");
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const std::vector<PidEntry> written = {
      entry(pid_of(owned), "claude", "run-now", process_start_ticks(pid_of(owned))),
      entry(pid_of(orphan), "claude", "run-now", process_start_ticks(pid_of(orphan))),
      entry(pid_of(reused), "claude", "run-now", process_start_ticks(pid_of(reused))),
      entry(pid_of(earlier), "claude", "run-old", process_start_ticks(pid_of(earlier))),
      entry(self, own_command_word(), "run-now", process_start_ticks(self)),
      entry(0, "claude", "run-now", 0),
  };
  f.reg.modify([&](std::vector<PidEntry>& e) { e = written; });

  Runtime rt(2);
  // Awaited to its end: the fixture's registry may be lent without owning.
  std::shared_ptr<PidRegistry> lent(std::shared_ptr<void>(), &f.reg);
  const uint32_t owned_pid = pid_of(owned);
  auto killed = rt.block_on(reap_orphans_once(lent, [owned_pid] { return OwnedPids{owned_pid}; }));
  EXPECT_EQ(killed, 1u);
  EXPECT_TRUE(was_killed(orphan));
  EXPECT_TRUE(still_running(owned));
  EXPECT_TRUE(still_running(reused));
  EXPECT_TRUE(still_running(earlier));
  EXPECT_EQ(f.reg.read(), (std::vector<PidEntry>{written[0], written[3]}));
}

}  // namespace
}  // namespace wm
