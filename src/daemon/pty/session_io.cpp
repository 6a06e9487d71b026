/*
 * The steady clock behind turn timing: now() reads Clock, sleep() awaits sleep_for, one shared
 * instance.
 */
#include "daemon/pty/session_io.hpp"

namespace wm::pty {

Clock::time_point SteadyTurnClock::now() {
  return Clock::now();
}

Task<void> SteadyTurnClock::sleep(std::chrono::milliseconds d) {
  co_await sleep_for(d);
}

TurnClock& steady_turn_clock() {
  static SteadyTurnClock clock;
  return clock;
}

}  // namespace wm::pty
