#pragma once
// The bridge's record of running jobs: job id -> lane, attempt and the run
// (the job task's identity and abort handle). Process-wide in the daemon (the
// bridge holds one instance), shared by the bridge session (overload rule,
// registration, cancel), every job task (removal at its end) and the
// heartbeat (size, counts per lane). One std::mutex, held only for the map
// operation, its log line and abort requests; never across a wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime.hpp"

namespace wm {

// One run of a job. Its entry in the registry is removed only by this run
// (identity, not job id), and its end is claimed exactly once: either the
// job itself finishes (and posts its result) or a cancel or a newer run of
// the same id stops it (and the job posts nothing).
class JobRun {
 public:
  JobRun(std::string job_id, std::string lane, std::optional<std::string> attempt_id);

  const std::string& job_id() const { return job_id_; }
  const std::string& lane() const { return lane_; }
  const std::optional<std::string>& attempt_id() const { return attempt_id_; }

  // Called by the job when its stream has ended, before it finishes its
  // upload and posts its result. False when a cancel or a newer run got
  // there first: the job then posts nothing. From a true answer on, a
  // cancel answers "not_active" and leaves the job running to its end.
  bool begin_finishing();
  bool finishing() const { return state_.load() == State::Finishing; }
  // True once a cancel or a newer run has stopped this run.
  bool stopped() const { return state_.load() == State::Stopped; }

  // Asks the job's task to stop at its next wait (does not wait for it).
  // Does nothing when the task has ended or was never attached.
  void abort() const;
  // How `abort` reaches the task (set once, when the task is spawned).
  void set_abort(std::function<void()> abort) { abort_ = std::move(abort); }

 private:
  friend class JobRegistry;
  enum class State { Running, Finishing, Stopped };
  // Running -> Stopped; false when the run is finishing (or stopped).
  bool claim_stop();

  std::string job_id_;
  std::string lane_;
  std::optional<std::string> attempt_id_;
  std::atomic<State> state_{State::Running};
  std::function<void()> abort_;
};

using JobRunPtr = std::shared_ptr<JobRun>;

// What a cancel found.
enum class CancelOutcome {
  Aborted,      // a running job was stopped
  NotActive,    // no entry for that id
  Finishing,    // the job's stream has ended; it posts its own result
  OtherAttempt  // the running job is another attempt than the one cancelled
};

class JobRegistry {
 public:
  JobRegistry() = default;
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Adds the run under its job id. An earlier run of the same id is
  // replaced and stopped (WARN line, abort).
  void register_job(JobRunPtr run);
  // Removes the entry of `run`'s job id only when it is still `run`'s own;
  // a newer run's entry stays. No log line.
  void remove_job(const JobRun& run);
  // Removes and stops the run of `job_id` (INFO line, abort) unless it is
  // finishing, or `attempt_id` names another attempt than the running one.
  CancelOutcome cancel_job(std::string_view job_id, const std::optional<std::string>& attempt_id);

  uint64_t size() const;
  // Lanes with at least one job, sorted, and their counts.
  std::map<std::string, uint64_t> counts_by_lane() const;
  // The run registered under `job_id`, if any.
  JobRunPtr find(std::string_view job_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, JobRunPtr> entries_;
};

// The overload rule: refused when there is a cap and `active` reached it.
inline bool over_job_cap(uint64_t active, uint64_t cap) {
  return cap != 0 && active >= cap;
}

// Accepting a job: spawns its task (on a strand of its own, so it can be
// aborted), registers the run, then lets the task start. `body` runs only
// once the entry exists; when the task ends, however it ends (an abort
// included), the run's own entry is removed. Exceptions other than the
// abort are logged. Returns the run.
using JobBody = std::function<Task<void>(JobRunPtr)>;
JobRunPtr start_registered_job(Executor ex, std::shared_ptr<JobRegistry> registry,
                               std::string job_id, std::string lane,
                               std::optional<std::string> attempt_id, JobBody body);

}  // namespace wm
