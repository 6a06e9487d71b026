#include "daemon/pty/terminal/session_io.hpp"

#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/terminal/session.hpp"

namespace wm::pty {

Task<Result<void>> PtySessionIo::write(std::string_view bytes) {
  return pty_write(*session_, bytes);
}

Task<std::string> PtySessionIo::snapshot() {
  return screen_snapshot(*session_);
}

Task<bool> PtySessionIo::alive() {
  auto g = co_await session_->pty.lock();
  co_return g->has_value() && !(*g)->child.try_wait().has_value();
}

Task<ChildStatus> SessionIo::child_status() {
  bool running = co_await alive();
  co_return ChildStatus{running ? "running" : "exited", std::nullopt};
}

Task<ChildStatus> PtySessionIo::child_status() {
  auto g = co_await session_->pty.lock();
  if (!g->has_value()) co_return ChildStatus{"unknown", std::nullopt};
  auto st = (*g)->child.try_wait();
  if (!st) co_return ChildStatus{"running", std::nullopt};
  co_return ChildStatus{"exited", st->signal != 0 ? -st->signal : st->code};
}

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
