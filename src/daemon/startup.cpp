/*
 * Runs the daemon's start-up work: the blocking housekeeping steps on the blocking pool, then the
 * opening of the seeding latch whatever the outcome, then the pool's warm-up and idle-session
 * reaper, and finally two periodic loops. The loops clean old attachment files and reap orphaned
 * PTY processes. Each housekeeping step is a std::function, so it can be replaced or left empty.
 * Both loops sleep before each pass, and they treat boost::system::system_error as cancellation
 * and rethrow it.
 */
#include "daemon/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "base/log.hpp"
#include "daemon/pty/turn/prompt.hpp"
#include "daemon/state/cli_seed.hpp"
#include "daemon/state/pid_registry.hpp"

namespace wm::daemon {

namespace {

// A step's outcome, with an escaping exception turned into its failure text.
Result<void> run_seed(const std::function<Result<void>()>& step) {
  // An empty step counts as success, so leaving a step unset simply skips it.
  if (!step) return {};
  try {
    return step();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  // Converts the stat modification time to system_clock so it can be compared with a cutoff taken
  // from system_clock::now().
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

HousekeepingSteps HousekeepingSteps::real() {
  HousekeepingSteps s;
  s.recycle = [] { return recycle_prior_run_pids(pid_registry()); };
  s.seed_trust = [] { return seed_claude_trust(); };
  s.seed_credentials = [] { return seed_claude_credentials(); };
  return s;
}

void startup_housekeeping(const HousekeepingSteps& steps) {
  std::size_t recycled = 0;
  try {
    // A throwing recycle step is logged and leaves the count at 0, so no "recycled" line is
    // written.
    if (steps.recycle) recycled = steps.recycle();
  } catch (const std::exception& e) {
    log::warn(log::target::daemon, "recycling prior-run claude pids failed: {}", e.what());
  }
  if (recycled > 0) {
    log::info(log::target::daemon, "recycled {} orphan claude pid(s) from prior run", recycled);
  }
  // Both seeds always run: a failed trust seed does not stop the credentials seed.
  if (auto r = run_seed(steps.seed_trust); !r) {
    log::warn(log::target::daemon, "claude.json trust-seed failed (continuing anyway): {}",
              r.error());
  }
  if (auto r = run_seed(steps.seed_credentials); !r) {
    log::warn(log::target::daemon, "claude credentials-seed failed (continuing anyway): {}",
              r.error());
  }
}

std::size_t clean_attachments_once(const fs::path& dir,
                                   std::chrono::system_clock::time_point cutoff) {
  // O_NOFOLLOW: a link in place of the folder is not followed anywhere else.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t deleted = 0;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(listing);
    if (ent == nullptr) break;  // the end, or a failed read: this pass is over
    const char* name = ent->d_name;
    // Only names that is_attachment_file_name accepts are considered, so other files in the folder
    // stay untouched.
    if (!is_attachment_file_name(name)) continue;
    struct stat st {};
    // The entry is looked up relative to the opened folder without following links, so a symlink
    // reports as a link and the regular-file check below skips it.
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // Files modified at or after the cutoff are kept. With the default times, a pass at time T
    // deletes the matching files modified before T − 3600 s.
    if (mtime_of(st) >= cutoff) continue;
    // unlinkat with flag 0 never removes a folder, and a failed unlink is simply not counted.
    if (::unlinkat(fd, name, 0) == 0) ++deleted;
  }
  ::closedir(listing);
  return deleted;
}

Task<void> clean_attachments(fs::path dir, PeriodicTimes times) {
  for (;;) {
    // Sleeps first, so the first pass runs one period after start (900 s by default).
    co_await sleep_for(times.attachments_every);
    const auto cutoff = std::chrono::system_clock::now() - times.attachments_max_age;
    // Captures dir and cutoff by value, because the pass runs on the blocking pool, outside this
    // coroutine.
    auto pass = [dir, cutoff] { return clean_attachments_once(dir, cutoff); };
    try {
      co_await run_blocking(std::move(pass));
    } catch (const boost::system::system_error&) {
      throw;  // cancelled
    } catch (const std::exception&) {
      // A pass that failed is not reported; the next one runs as usual.
    }
  }
}

Task<void> reap_orphan_ptys(OwnedPidsSource owned, std::shared_ptr<PidRegistry> registry,
                            PeriodicTimes times) {
  for (;;) {
    // Sleeps first as well, so the first reap comes one period after start.
    co_await sleep_for(times.pty_reaper_every);
    co_await reap_orphans_once(registry, owned);
  }
}

Task<void> startup_task(AppState state, StartupOptions options) {
  HousekeepingSteps steps = options.steps;
  auto job = [steps] {
    startup_housekeeping(steps);
    return true;
  };
  try {
    co_await run_blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;  // cancelled
  } catch (const std::exception& e) {
    log::warn(log::target::daemon, "start-up housekeeping failed: {}", e.what());
  }
  // Open whatever the housekeeping achieved: a failed seed must not keep
  // every request waiting.
  if (state.seeding_tx) open_seeding_latch(*state.seeding_tx);

  // Warm-up starts only once the latch is open, so requests are not held up by it.
  if (options.warm_up) options.warm_up();
  auto ex = co_await asio::this_coro::executor;
  if (options.start_idle_session_reaper) options.start_idle_session_reaper();
  // An empty path in the options falls back to this process's attachments folder.
  fs::path dir = options.attachments_dir.empty() ? attachments_dir() : options.attachments_dir;
  spawn(ex, clean_attachments(std::move(dir), options.times), "attachments clean-up");
  if (options.owned_pids) {
    // The process's registry lives as long as the process: held without owning.
    std::shared_ptr<PidRegistry> registry(std::shared_ptr<void>(),
                                          options.registry ? options.registry : &pid_registry());
    spawn(ex, reap_orphan_ptys(std::move(options.owned_pids), std::move(registry), options.times),
          "pty reaper");
  }
}

}  // namespace wm::daemon
