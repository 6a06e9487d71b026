/*
 * Exercises JobRegistry, the over_job_cap rule and start_registered_job. run_of builds JobRun
 * entries, optionally with an abort counter, so a test can see when a run was stopped. Registering
 * a second run under an existing job id stops the older run. Removing a run drops the entry only
 * while the entry is still that run. cancel_job reports an outcome that depends on the attempt ids
 * and on whether the run has begun finishing. The RegisteredJob tests use Probe and a latch to
 * watch a job body see its own entry, wait, and then either finish or unwind when aborted.
 */
#include "daemon/bridge/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/latch.hpp"
#include "bridge_test_support.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;

// When aborts is given, the run's abort callback increments it, so each test can count how often a
// stop was requested.
JobRunPtr run_of(std::string id, std::string lane, std::optional<std::string> attempt = {},
                 std::shared_ptr<std::atomic<int>> aborts = nullptr) {
  auto run = std::make_shared<JobRun>(std::move(id), std::move(lane), std::move(attempt));
  if (aborts) run->set_abort([aborts] { ++*aborts; });
  return run;
}

TEST(JobRegistry, SizeLanesAndTheOverloadRule) {
  JobRegistry reg;
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_TRUE(reg.counts_by_lane().empty());
  reg.register_job(run_of("a", "interactive"));
  reg.register_job(run_of("b", "batch"));
  reg.register_job(run_of("c", "batch"));
  EXPECT_EQ(reg.size(), 3u);
  // counts_by_lane returns a std::map, so lanes come keyed in sorted order with one count per
  // lane.
  EXPECT_EQ(reg.counts_by_lane(),
            (std::map<std::string, uint64_t>{{"batch", 2}, {"interactive", 1}}));

  struct Case {
    uint64_t active, cap;
    bool refused;
  };
  // The refusal rule traced through the cases: refused when cap is nonzero and active >= cap, so
  // 2/2 and 1/1 are refused while 1/2 is not. A cap of 0 never refuses, even with 99 active.
  const Case cases[] = {{0, 2, false}, {1, 2, false}, {2, 2, true},  {3, 2, true},
                        {1, 1, true},  {0, 0, false}, {99, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(over_job_cap(c.active, c.cap), c.refused) << c.active << "/" << c.cap;
  }
}

TEST(JobRegistry, ReplacementStopsTheOlderRunWhoseRemovalLeavesTheNewerEntry) {
  JobRegistry reg;
  auto aborts = std::make_shared<std::atomic<int>>(0);
  auto older = run_of("j", "interactive", "a1", aborts);
  auto newer = run_of("j", "batch", "a2");
  reg.register_job(older);
  reg.register_job(newer);
  // The older run's abort callback ran exactly once when the newer run took its id.
  EXPECT_EQ(aborts->load(), 1);
  EXPECT_TRUE(older->stopped());
  EXPECT_FALSE(older->begin_finishing());  // the stopped run posts nothing
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.find("j"), newer);
  // The lane counts follow the newer run's lane only; the older run's interactive count is gone.
  EXPECT_EQ(reg.counts_by_lane(), (std::map<std::string, uint64_t>{{"batch", 1}}));

  // remove_job takes the run itself, not its id, so the ending older run does not drop the entry
  // that now belongs to the newer run.
  reg.remove_job(*older);  // the older run ending
  EXPECT_EQ(reg.find("j"), newer);
  reg.remove_job(*newer);
  EXPECT_EQ(reg.size(), 0u);
  reg.remove_job(*newer);  // not there: nothing happens
  EXPECT_EQ(reg.size(), 0u);
}

TEST(JobRegistry, CancelOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> running_attempt;
    bool finishing;
    const char* cancel_id;
    std::optional<std::string> cancel_attempt;
    CancelOutcome outcome;
  };
  // An attempt id in the cancel must match the running attempt, and no attempt id matches any
  // attempt. A run that has begun finishing answers Finishing, and an unknown id answers
  // NotActive.
  const Case cases[] = {
      {"running", std::nullopt, false, "j", std::nullopt, CancelOutcome::Aborted},
      {"same attempt", "a2", false, "j", "a2", CancelOutcome::Aborted},
      {"any attempt when none named", "a2", false, "j", std::nullopt, CancelOutcome::Aborted},
      {"other attempt", "a2", false, "j", "a1", CancelOutcome::OtherAttempt},
      {"finishing", std::nullopt, true, "j", std::nullopt, CancelOutcome::Finishing},
      {"unknown id", std::nullopt, false, "k", std::nullopt, CancelOutcome::NotActive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRegistry reg;
    auto aborts = std::make_shared<std::atomic<int>>(0);
    auto run = run_of("j", "interactive", c.running_attempt, aborts);
    reg.register_job(run);
    // begin_finishing succeeds on a fresh, unstopped run, which is what puts it in the finishing
    // state.
    if (c.finishing) {
      ASSERT_TRUE(run->begin_finishing());
    }
    EXPECT_EQ(reg.cancel_job(c.cancel_id, c.cancel_attempt), c.outcome);
    // Only an Aborted outcome calls abort, removes the entry and marks the run stopped; every
    // other outcome leaves all three untouched.
    bool aborted = c.outcome == CancelOutcome::Aborted;
    EXPECT_EQ(aborts->load(), aborted ? 1 : 0);
    EXPECT_EQ(reg.size(), aborted ? 0u : 1u);
    EXPECT_EQ(run->stopped(), aborted);
    // A second cancel finds nothing to stop.
    if (aborted) {
      EXPECT_EQ(reg.cancel_job("j", std::nullopt), CancelOutcome::NotActive);
    }
  }
}

// A job body that waits until released or stopped, and says which.
struct Probe {
  // Set as soon as the job body starts running.
  std::atomic<bool> started{false};
  // Records whether the registry already held this very run when the body began, which shows the
  // entry exists before the body runs.
  std::atomic<bool> saw_own_entry{false};
  // Set only when the wait ends by the latch opening, not by an abort.
  std::atomic<bool> finished{false};
  // Set by Unwind's destructor, whether the body returned or was stopped at its wait.
  std::atomic<bool> unwound{false};
};

// Unwind is a local of the coroutine, so its destructor runs whenever the frame goes away. That
// lets an aborted body be told apart from one that finished.
struct Unwind {
  std::shared_ptr<Probe> p;
  ~Unwind() { p->unwound = true; }
};

Task<void> waiting_body(std::shared_ptr<JobRegistry> reg, std::shared_ptr<Probe> p,
                        LatchReceiver release, JobRunPtr run) {
  Unwind u{p};
  p->started = true;
  p->saw_own_entry = reg->find(run->job_id()) == run;
  // There is no deadline, so the wait ends only when the latch opens or the task is stopped.
  co_await release.wait_until(Clock::time_point::max());
  p->finished = true;
}

// Adapts waiting_body to the JobBody form: the registry, probe and latch receiver are captured,
// and each call starts a new body for the given run.
JobBody waiting(std::shared_ptr<JobRegistry> reg, std::shared_ptr<Probe> p, LatchReceiver rx) {
  return [reg, p, rx](JobRunPtr run) { return waiting_body(reg, p, rx, std::move(run)); };
}

TEST(RegisteredJob, StartsAfterItsEntryAndRemovesItAtItsEnd) {
  Runtime rt(2);
  auto reg = std::make_shared<JobRegistry>();
  auto p = std::make_shared<Probe>();
  auto [tx, rx] = make_latch();
  auto run =
      start_registered_job(rt.executor(), reg, "j", "lane", std::nullopt, waiting(reg, p, rx));
  // eventually polls the condition, since the body runs on the runtime's executor, not on the test
  // thread.
  ASSERT_TRUE(test::eventually([&] { return p->started.load(); }));
  EXPECT_TRUE(p->saw_own_entry);
  EXPECT_EQ(reg->size(), 1u);
  tx.open();
  // Once the latch opens, the body ends and the entry is removed with no further call from the
  // test.
  ASSERT_TRUE(test::eventually([&] { return reg->size() == 0; }));
  EXPECT_TRUE(p->finished);
}

TEST(RegisteredJob, AbortStopsTheTaskAtItsWaitAndRemovesOnlyItsOwnEntry) {
  Runtime rt(2);
  auto reg = std::make_shared<JobRegistry>();
  auto older = std::make_shared<Probe>();
  auto newer = std::make_shared<Probe>();
  auto [tx, rx] = make_latch();
  // Both runs wait on the same latch, which stays closed until the end, so neither body can finish
  // by release.
  start_registered_job(rt.executor(), reg, "j", "a", "att-1", waiting(reg, older, rx));
  ASSERT_TRUE(test::eventually([&] { return older->started.load(); }));
  // The same id assigned again while the first run waits.
  auto second =
      start_registered_job(rt.executor(), reg, "j", "b", "att-2", waiting(reg, newer, rx));
  // The older body unwinds without finishing: registering the second run aborted it at its wait.
  ASSERT_TRUE(test::eventually([&] { return older->unwound.load(); }));
  EXPECT_FALSE(older->finished);
  ASSERT_TRUE(test::eventually([&] { return newer->started.load(); }));
  EXPECT_EQ(reg->find("j"), second);  // the older run's removal left it

  // Cancelling the newer one stops it too.
  EXPECT_EQ(reg->cancel_job("j", "att-2"), CancelOutcome::Aborted);
  ASSERT_TRUE(test::eventually([&] { return newer->unwound.load(); }));
  EXPECT_FALSE(newer->finished);
  EXPECT_EQ(reg->size(), 0u);
  // The latch is opened only after both bodies have unwound, so neither of them ever reaches
  // finished.
  tx.open();
}

}  // namespace
}  // namespace wm
