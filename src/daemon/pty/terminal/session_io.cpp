/*
 * Implements the terminal-backed SessionIo, the base class's fallbacks, the screen-polling loop
 * and the steady clock. Each PtySessionIo read locks the session's pty slot. It also notes the
 * ScreenParser it read and that parser's frame count, so await_output waits only after a
 * snapshot() or frames() has set that mark. begin_frames pins a parser in followed_, which keeps
 * frames until end_frames; the destructor also calls end_frames. wait_for_screen combines
 * await_output, the clock and snapshot into a poll bounded by a deadline.
 */
#include "daemon/pty/terminal/session_io.hpp"

#include <algorithm>
#include <utility>

#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/terminal/session.hpp"

namespace wm::pty {

Task<Result<void>> PtySessionIo::write(std::string_view bytes) {
  return pty_write(*session_, bytes);
}

Task<ScreenText> PtySessionIo::read_screen(bool as_drawn) {
  // An empty slot means no process: clearing screen_ makes the next await_output return false, so
  // callers fall back to sleeping on their clock.
  auto g = co_await session_->pty.lock();
  if (!g->has_value()) {
    screen_.reset();
    box_hint_.clear();
    co_return ScreenText{};
  }
  screen_ = (*g)->screen;
  // Counted before the text is rendered: a frame that ends meanwhile wakes
  // the next wait.
  frames_seen_ = screen_->frames().count();
  ScreenText read = as_drawn ? screen_->read_as_drawn() : screen_->read();
  box_hint_ = read.box_hint;
  co_return read;
}

Task<std::string> PtySessionIo::snapshot() {
  ScreenText read = co_await read_screen(false);
  co_return std::move(read.text);
}

Task<ScreenText> PtySessionIo::snapshot_as_drawn() {
  return read_screen(true);
}

// The fallback takes the text and the hint from the same snapshot() and derives the drawn form
// from that text, so all three describe one read.
Task<ScreenText> SessionIo::snapshot_as_drawn() {
  std::string text = co_await snapshot();
  std::string drawn = as_drawn(text);
  co_return ScreenText{std::move(text), box_hint(), std::move(drawn)};
}

Task<void> PtySessionIo::begin_frames() {
  auto g = co_await session_->pty.lock();
  if (!g->has_value()) co_return;
  // Any earlier follow ends first, so at most one parser keeps frames for this reader.
  end_frames();
  followed_ = (*g)->screen;
  followed_->begin_frames();
}

void PtySessionIo::end_frames() {
  // std::exchange clears followed_ before end_frames runs, so a second call, such as the
  // destructor's after an explicit one, does nothing.
  if (auto followed = std::exchange(followed_, nullptr)) followed->end_frames();
}

Task<ScreenFrames> PtySessionIo::frames() {
  if (!followed_) {
    auto now = SessionIo::frames();
    co_return co_await std::move(now);
  }
  auto g = co_await session_->pty.lock();
  // The followed parser becomes the await_output target only while the live process still owns it;
  // frames are taken from followed_ either way.
  if (g->has_value() && (*g)->screen == followed_) {
    screen_ = followed_;
    frames_seen_ = screen_->frames().count();
  } else {
    // The process is gone: what the screen it had showed last.
    screen_.reset();
  }
  ScreenFrames taken = followed_->take_frames();
  // back() relies on take_frames giving at least one screen.
  box_hint_ = taken.screens.back().box_hint;
  co_return taken;
}

Task<ScreenFrames> SessionIo::frames() {
  std::string text = co_await snapshot();
  co_return ScreenFrames{{{std::move(text), box_hint(), {}}}};
}

Task<bool> PtySessionIo::await_output(std::chrono::milliseconds limit) {
  if (!screen_) co_return false;
  // The local copy keeps the parser alive across the suspension even if screen_ is replaced or
  // reset meanwhile.
  std::shared_ptr<ScreenParser> screen = screen_;
  // Whether a frame arrived or the deadline passed, true only says the session could wait.
  co_await screen->frames().wait_past(frames_seen_, Clock::now() + limit);
  co_return true;
}

Task<bool> SessionIo::await_output(std::chrono::milliseconds) {
  co_return false;
}

Task<std::optional<std::string>> wait_for_screen(SessionIo& io, TurnClock& clock,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds tick,
                                                 std::function<bool(std::string_view)> done) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    // Each wait is between 1 ms and tick, so tick must be at least 1 ms for std::clamp. For
    // example, with 30 ms left and a 50 ms tick the wait is 30 ms; with the deadline passed it is
    // 1 ms.
    const auto bound = std::clamp(left, std::chrono::milliseconds(1), tick);
    const bool drawn = co_await io.await_output(bound);
    if (!drawn) co_await clock.sleep(bound);
    std::string screen = co_await io.snapshot();
    if (done(screen)) co_return screen;
    // The deadline is checked after the read, so the screen read at the deadline still gets its
    // done test.
    if (clock.now() >= deadline) co_return std::nullopt;
  }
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
  // A signal ending the child is reported negated, so signal 9 gives -9; otherwise the exit code
  // is reported.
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
