/*
 * Runs bridge sessions one after another forever, timing each with the injected clock and choosing
 * the wait before the next from the session's result.
 */
#include "daemon/bridge/supervisor.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace wm {

Task<void> run_bridge_supervisor(BridgeContext ctx, SupervisorTiming timing) {
  using std::chrono::seconds;
  seconds backoff = timing.first_backoff;
  for (;;) {
    const auto started = timing.now();
    SessionResult result = co_await run_bridge_session(ctx);
    auto elapsed = timing.now() - started;
    // A clock that went backwards logs 0 s instead of a negative duration.
    long long secs = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<seconds>(elapsed).count();
    if (result) {
      log::info(log::target::bridge_transport, "bridge: connection closed cleanly after {}s", secs);
      backoff = timing.first_backoff;
      continue;
    }
    log::warn(log::target::bridge_transport,
              "bridge: connection error after {}s — {} — reconnect in {}s", secs, result.error(),
              backoff.count());
    co_await timing.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(backoff));
    // With the defaults the waits run 1, 2, 4, 8, 16, 32, then 60 s, and stay at 60.
    backoff = std::min(backoff * 2, timing.max_backoff);
  }
}

}  // namespace wm
