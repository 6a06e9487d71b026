#pragma once
// Finds CLI processes that outlived their session through the PID registry
// and kills them: at start those of earlier runs, periodically those of this
// run that no live process record owns. A recorded process is signalled only
// while it is still the same process (same start time, command line holding
// the recorded name), and only through a pidfd.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/runtime.hpp"
#include "daemon/state/pid_registry.hpp"

namespace wm {

using OwnedPids = std::unordered_set<uint32_t>;

// Lists the pids of every live CLI process record (pool sessions, sessions
// still spawning, sessions held by a call, freed sessions whose CLI is still
// ending). Called under the registry lock: it must not block nor take the
// registry.
using OwnedPidsSource = std::function<OwnedPids()>;

// Start time of `pid` in clock ticks after boot (field 22 of
// /proc/PID/stat); none when the process is gone or the line is unusable.
std::optional<uint64_t> process_start_ticks(uint32_t pid);

// True when `ps -p PID -o command=` succeeds and its output contains `word`
// (compared case-insensitively). An empty word matches nothing. Blocking.
bool process_command_contains(uint32_t pid, std::string_view word);

// A pid we may ever signal: 1..INT_MAX and not this process.
bool signalable_pid(uint32_t pid);

enum class KillResult { Killed, NotTheCli, SignalFailed };

// SIGKILLs the entry's process through a pidfd when it is still the recorded
// CLI: a signalable pid, a recorded start time equal to the live one, and a
// command line holding `comm`. Entries without a start time are never
// signalled. Blocking (runs `ps`).
KillResult kill_recorded_cli(const PidEntry& entry);

// Kills the recorded CLIs of earlier runs; returns how many were killed.
// Entries of this run stay; an entry whose signal failed stays for the next
// start; the rest are dropped. Holds the registry lock throughout. Blocking.
std::size_t recycle_prior_run_pids(PidRegistry& registry);

// Kills this run's recorded CLIs that are not among the owned ones; returns
// how many. Entries of other runs and owned ones stay. The owned pids are
// listed under the registry lock, after its entries were read: a spawn
// counts its CLI as owned before recording it, so none of them is missed.
// Blocking.
std::size_t kill_orphan_pids(PidRegistry& registry, const OwnedPidsSource& owned);

// One PTY reaper pass: kill_orphan_pids on the blocking pool, and the count
// line when it killed any.
Task<std::size_t> reap_orphans_once(std::shared_ptr<PidRegistry> registry, OwnedPidsSource owned);

}  // namespace wm
