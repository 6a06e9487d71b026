#include "daemon/state/orphans.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace wm {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Either run keeps (true) or drops the entry; counts the kills.
bool keep_after_kill_attempt(const PidEntry& e, std::size_t& killed) {
  switch (kill_recorded_cli(e)) {
    case KillResult::Killed:
      ++killed;
      return false;
    case KillResult::SignalFailed:
      return true;  // tried again later
    case KillResult::NotTheCli:
      return false;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> process_start_ticks(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the
  // fields are counted from the last ')'; state is field 3, starttime 22.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (start == i) break;
    ++field;
    if (field == 22) {
      uint64_t v = 0;
      for (std::size_t k = start; k < i; ++k) {
        char c = rest[k];
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    }
  }
  return std::nullopt;
}

bool process_command_contains(uint32_t pid, std::string_view word) {
  if (word.empty()) return false;
  process::SpawnOptions o;
  o.program = "ps";
  o.args = {"-p", std::to_string(pid), "-o", "command="};
  auto out = process::run_capture(std::move(o));
  if (!out || !out->status.success()) return false;
  return ascii_lower(utf8::lossy(out->out)).find(ascii_lower(std::string(word))) !=
         std::string::npos;
}

bool signalable_pid(uint32_t pid) {
  return pid > 0 && pid <= static_cast<uint32_t>(INT_MAX) && static_cast<pid_t>(pid) != ::getpid();
}

KillResult kill_recorded_cli(const PidEntry& entry) {
  if (!signalable_pid(entry.pid) || !entry.start_ticks) return KillResult::NotTheCli;
  // The pidfd pins the process: if it dies and its pid is reused after this
  // point, the checks below see the newcomer's start time and refuse.
  process::UniqueFd pidfd(process::pidfd_open(static_cast<pid_t>(entry.pid)));
  if (!pidfd) return KillResult::NotTheCli;
  if (process_start_ticks(entry.pid) != entry.start_ticks) return KillResult::NotTheCli;
  if (!process_command_contains(entry.pid, entry.comm)) return KillResult::NotTheCli;
  if (process::pidfd_send_signal(pidfd.get(), SIGKILL) != 0) return KillResult::SignalFailed;
  return KillResult::Killed;
}

std::size_t recycle_prior_run_pids(PidRegistry& registry) {
  std::size_t killed = 0;
  const std::string& run = registry.run_id();
  registry.modify([&](std::vector<PidEntry>& entries) {
    std::erase_if(entries, [&](const PidEntry& e) {
      if (e.run_id && *e.run_id == run) return false;
      return !keep_after_kill_attempt(e, killed);
    });
  });
  return killed;
}

std::size_t kill_orphan_pids(PidRegistry& registry, const OwnedPidsSource& owned_source) {
  std::size_t killed = 0;
  const std::string& run = registry.run_id();
  registry.modify([&](std::vector<PidEntry>& entries) {
    const OwnedPids owned = owned_source();
    std::erase_if(entries, [&](const PidEntry& e) {
      if (!e.run_id || *e.run_id != run) return false;  // the recycling step's business
      if (owned.contains(e.pid)) return false;
      return !keep_after_kill_attempt(e, killed);
    });
  });
  return killed;
}

Task<std::size_t> reap_orphans_once(std::shared_ptr<PidRegistry> registry, OwnedPidsSource owned) {
  // The job owns the registry: a cancelled wait leaves it running.
  auto job = [registry = std::move(registry), owned = std::move(owned)] {
    return kill_orphan_pids(*registry, owned);
  };
  std::optional<std::size_t> killed;
  try {
    killed = co_await run_blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;  // cancelled
  } catch (const std::exception&) {
    co_return 0;  // a failed job is not reported
  }
  std::size_t n = killed.value_or(0);
  if (n > 0) {
    log::info(log::target::state, "pty: reaper killed {} current-run orphan claude pid(s)", n);
  }
  co_return n;
}

}  // namespace wm
