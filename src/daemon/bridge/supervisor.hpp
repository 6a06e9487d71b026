#pragma once
// The bridge's connection supervisor: one session at a time, for the life of
// the process. A clean end reconnects at once with the back-off reset to
// 1 s; an error waits the back-off, which then doubles up to 60 s.
#include <chrono>
#include <functional>

#include "base/runtime.hpp"
#include "daemon/bridge/session.hpp"

namespace wm {

struct SupervisorTiming {
  std::chrono::seconds first_backoff{1};
  std::chrono::seconds max_backoff{60};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<Task<void>(std::chrono::milliseconds)> sleep = sleep_for;
};

// Never returns (until its task is cancelled).
Task<void> run_bridge_supervisor(BridgeContext ctx, SupervisorTiming timing = {});

}  // namespace wm
