#pragma once
// The start-up task: the blocking housekeeping (recycle CLIs of earlier runs,
// seed the CLI's trust and credentials files), then the seeding latch opens
// whatever the housekeeping achieved, the pool warms up, and the periodic
// tasks start (idle-session reaper, attachments clean-up, PTY reaper).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/state/orphans.hpp"

namespace wm::daemon {

namespace fs = std::filesystem;

// The three steps of the housekeeping job (the real ones by default).
struct HousekeepingSteps {
  std::function<std::size_t()> recycle;  // number of CLIs killed
  std::function<Result<void>()> seed_trust;
  std::function<Result<void>()> seed_credentials;

  // The PID registry of this process and both seeds over the environment.
  static HousekeepingSteps real();
};

// Runs the steps in order and logs each outcome; never fails: a failing (or
// throwing) step is logged and the next one runs. Blocking.
void startup_housekeeping(const HousekeepingSteps& steps);

struct PeriodicTimes {
  std::chrono::milliseconds attachments_every{std::chrono::seconds(900)};
  std::chrono::milliseconds attachments_max_age{std::chrono::seconds(3600)};
  std::chrono::milliseconds pty_reaper_every{std::chrono::seconds(300)};
};

// One pass over the attachments folder: deletes the regular files named like
// our attachments whose modification time is before `cutoff`. Never follows a
// link (the folder itself included), never removes a folder. Returns how many
// were deleted. Blocking.
std::size_t clean_attachments_once(const fs::path& dir,
                                   std::chrono::system_clock::time_point cutoff);

// For ever: sleep `every`, then a pass with the cutoff now - `max_age`.
Task<void> clean_attachments(fs::path dir, PeriodicTimes times);

// For ever: sleep, then kill this run's recorded CLIs that are not among
// the owned ones (kill_orphan_pids on the blocking pool).
Task<void> reap_orphan_ptys(OwnedPidsSource owned, std::shared_ptr<PidRegistry> registry,
                            PeriodicTimes times);

struct StartupOptions {
  HousekeepingSteps steps = HousekeepingSteps::real();
  PeriodicTimes times;
  fs::path attachments_dir;         // empty: the attachments folder of this process
  PidRegistry* registry = nullptr;  // null: the registry of this process
  // The session pool's parts; each is left out while empty. The first two
  // start detached tasks of their own and return at once.
  std::function<void()> warm_up;
  std::function<void()> start_idle_session_reaper;
  OwnedPidsSource owned_pids;  // without it the PTY reaper does not run
};

// Spawned once by the daemon start, after the port is bound.
Task<void> startup_task(AppState state, StartupOptions options);

}  // namespace wm::daemon
