/*
 * Keeps a mutex-guarded map from job id to the current JobRun and gives each run one end through
 * an atomic state. Running goes to Finishing when the job claims its own end, or to Stopped when a
 * cancel or a newer run of the same id takes it. start_registered_job spawns the task, registers
 * the run, then opens a latch, so the body runs only once its entry exists. When the task ends, it
 * removes that same entry by identity.
 */
#include "daemon/bridge/registry.hpp"

#include "base/latch.hpp"
#include "base/log.hpp"

namespace wm {

JobRun::JobRun(std::string job_id, std::string lane, std::optional<std::string> attempt_id)
    : job_id_(std::move(job_id)), lane_(std::move(lane)), attempt_id_(std::move(attempt_id)) {}

// Also true when already Finishing, so a repeated call still answers true; false only from
// Stopped.
bool JobRun::begin_finishing() {
  State expected = State::Running;
  return state_.compare_exchange_strong(expected, State::Finishing) || expected == State::Finishing;
}

bool JobRun::claim_stop() {
  State expected = State::Running;
  return state_.compare_exchange_strong(expected, State::Stopped);
}

void JobRun::abort() const {
  if (abort_) abort_();
}

void JobRegistry::register_job(JobRunPtr run) {
  std::lock_guard lk(mu_);
  auto [it, inserted] = entries_.try_emplace(run->job_id(), run);
  if (inserted) return;
  JobRunPtr prior = std::move(it->second);
  it->second = std::move(run);
  log::warn(log::target::bridge_registry,
            "bridge::registry: job {} already registered; aborting prior task", prior->job_id());
  // Replaced even while finishing: the newer attempt is the one that counts.
  prior->claim_stop();
  // Forces Stopped whatever claim_stop found, a Finishing run included; the abort request is made
  // while the lock is held.
  prior->state_.store(JobRun::State::Stopped);
  prior->abort();
}

void JobRegistry::remove_job(const JobRun& run) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(run.job_id());
  // The identity check keeps an older run, already replaced by register_job, from erasing the
  // newer run's entry when its task ends.
  if (it != entries_.end() && it->second.get() == &run) entries_.erase(it);
}

CancelOutcome JobRegistry::cancel_job(std::string_view job_id,
                                      const std::optional<std::string>& attempt_id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(job_id));
  if (it == entries_.end()) return CancelOutcome::NotActive;
  const JobRunPtr& run = it->second;
  // Attempt ids are compared only when both sides have one; a cancel without an attempt id stops
  // whatever run holds the id. For example, cancelling attempt "a" while "b" runs gives
  // OtherAttempt.
  if (attempt_id && run->attempt_id() && *attempt_id != *run->attempt_id())
    return CancelOutcome::OtherAttempt;
  // Fails once the job has called begin_finishing: the entry stays and the job runs to its end.
  if (!run->claim_stop()) return CancelOutcome::Finishing;
  JobRunPtr stopped = std::move(it->second);
  entries_.erase(it);
  log::info(log::target::bridge_registry, "bridge::registry: aborting job {}", stopped->job_id());
  stopped->abort();
  return CancelOutcome::Aborted;
}

uint64_t JobRegistry::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::map<std::string, uint64_t> JobRegistry::counts_by_lane() const {
  std::lock_guard lk(mu_);
  std::map<std::string, uint64_t> out;
  for (const auto& [id, run] : entries_) ++out[run->lane()];
  return out;
}

JobRunPtr JobRegistry::find(std::string_view job_id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(job_id));
  return it == entries_.end() ? nullptr : it->second;
}

namespace {

// Removes the run's own entry when the task's frame goes, whichever way it
// ends.
struct EntryRemoval {
  std::shared_ptr<JobRegistry> registry;
  JobRunPtr run;
  // Runs when the coroutine frame is destroyed, so completion, an exception and an abort all
  // remove the entry.
  ~EntryRemoval() { registry->remove_job(*run); }
};

Task<void> registered_job_task(LatchReceiver gate, std::shared_ptr<JobRegistry> registry,
                               JobRunPtr run, JobBody body) {
  // Built before the first suspension, so the entry is removed even when the task is aborted while
  // still at the gate.
  EntryRemoval removal{std::move(registry), run};
  // The gate opens once the entry exists (or its sender is dropped).
  co_await gate.wait_until(Clock::time_point::max());
  co_await body(run);
}

}  // namespace

JobRunPtr start_registered_job(Executor ex, std::shared_ptr<JobRegistry> registry,
                               std::string job_id, std::string lane,
                               std::optional<std::string> attempt_id, JobBody body) {
  auto run = std::make_shared<JobRun>(std::move(job_id), std::move(lane), std::move(attempt_id));
  auto [gate_tx, gate_rx] = make_latch();
  std::string name = "bridge job " + run->job_id();
  // Spawned before registering, so the abort handle is already set when the run enters the map,
  // where a cancel or a newer run may call abort at once.
  run->set_abort(spawn_abortable(ex, registered_job_task(gate_rx, registry, run, std::move(body)),
                                 std::move(name)));
  registry->register_job(run);
  // Opening only after register_job keeps a fast body from ending, and removing nothing, before
  // its entry is added, which would leave a stale entry behind.
  gate_tx.open();
  return run;
}

}  // namespace wm
