#pragma once
// The seam between the turn logic (spawn ready-wait, model switch, prompt
// submission, turn-end wait) and a CLI session: typing bytes, reading the
// screen's text, asking whether the CLI still runs, and the clock the logic
// polls with. Production code uses the session's terminal and the steady
// clock; tests plug in scripted screens and a virtual clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm::pty {

struct PtySession;
class ScreenParser;

// A bracketed paste: what the CLI takes as text, never as keys.
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

// The CLI child's state: "running", "exited" (with its exit code, or the
// negated signal number when a signal ended it) or "unknown".
struct ChildStatus {
  std::string state;
  std::optional<int32_t> exit_code;
  bool operator==(const ChildStatus&) const = default;
};

// One screen as read: its text, and the placeholder its input box showed
// (whose text reads as the empty box); where asked for, the text as the CLI
// drew it, without the readers' marks (the same rows).
struct ScreenText {
  std::string text;
  std::string box_hint;
  std::string drawn;
};

// The screens a session's frames() gives.
struct ScreenFrames {
  std::vector<ScreenText> screens;  // oldest first; at least one
  // Older frames went unread: the session keeps only so many for its reader.
  bool dropped = false;
};

class SessionIo {
 public:
  virtual ~SessionIo() = default;
  // Writes every byte into the session's terminal. Errors: "pty not started",
  // "pty write failed: {}". The bytes must stay valid until the write ends.
  virtual Task<Result<void>> write(std::string_view bytes) = 0;
  // The screen's text; "" while the session has no process.
  virtual Task<std::string> snapshot() = 0;
  // The screen's text, its box's placeholder and its text as the CLI drew
  // it, of one moment. Without more to go on: snapshot() with its marks
  // undone (as_drawn).
  virtual Task<ScreenText> snapshot_as_drawn();
  // The placeholder the input box showed at the last snapshot(), whose text
  // reads as the empty box; "" when it showed none.
  virtual std::string box_hint() const { return {}; }
  // Whether the session has a process whose CLI has not exited.
  virtual Task<bool> alive() = 0;
  // The child's state for failure reports; without more to go on, what
  // alive() says.
  virtual Task<ChildStatus> child_status();
  // Waits until the CLI has finished drawing a frame it had not drawn at the
  // last snapshot() or frames(), at most `limit`. False when the session
  // cannot tell (the caller then waits on its clock instead).
  virtual Task<bool> await_output(std::chrono::milliseconds limit);

  // From begin_frames to end_frames the session keeps every screen the CLI
  // finishes drawing; frames() takes them, oldest first. Without them (a
  // session that cannot keep frames, or none finished since the last call)
  // it gives one screen: the last finished frame, else the screen now.
  // box_hint() is then the last screen's.
  virtual Task<void> begin_frames() { co_return; }
  virtual void end_frames() {}
  virtual Task<ScreenFrames> frames();
};

// Keeps the session's frames for as long as it lives.
class FollowedFrames {
 public:
  explicit FollowedFrames(SessionIo& io) : io_(io) {}
  ~FollowedFrames() { io_.end_frames(); }
  FollowedFrames(const FollowedFrames&) = delete;
  FollowedFrames& operator=(const FollowedFrames&) = delete;

 private:
  SessionIo& io_;
};

class TurnClock {
 public:
  virtual ~TurnClock() = default;
  virtual Clock::time_point now() = 0;
  // Honours cancellation.
  virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
};

// A real session: writes go through pty_write, snapshots through
// screen_snapshot, and alive() checks the child without waiting.
class PtySessionIo final : public SessionIo {
 public:
  explicit PtySessionIo(std::shared_ptr<PtySession> session) : session_(std::move(session)) {}
  ~PtySessionIo() override { end_frames(); }
  PtySessionIo(const PtySessionIo&) = delete;
  PtySessionIo& operator=(const PtySessionIo&) = delete;
  Task<Result<void>> write(std::string_view bytes) override;
  Task<std::string> snapshot() override;
  Task<ScreenText> snapshot_as_drawn() override;
  std::string box_hint() const override { return box_hint_; }
  Task<bool> alive() override;
  Task<ChildStatus> child_status() override;
  Task<bool> await_output(std::chrono::milliseconds limit) override;
  Task<void> begin_frames() override;
  void end_frames() override;
  Task<ScreenFrames> frames() override;

 private:
  // The screen of the session's process now (empty without one), noted as
  // the one the next await_output waits on; with the text as drawn too.
  Task<ScreenText> read_screen(bool as_drawn);

  std::shared_ptr<PtySession> session_;
  std::shared_ptr<ScreenParser> followed_;  // whose frames are kept for us
  std::string box_hint_;
  std::shared_ptr<ScreenParser> screen_;  // of the process the last snapshot read
  std::uint64_t frames_seen_ = 0;         // its frame count then
};

// The steady clock and real timers.
class SteadyTurnClock final : public TurnClock {
 public:
  Clock::time_point now() override;
  Task<void> sleep(std::chrono::milliseconds d) override;
};

// One process-wide instance (stateless).
TurnClock& steady_turn_clock();

// Reads the screen each time the CLI has drawn a new frame (or, when the
// session cannot tell, every `tick` on the clock; a frame wait is bounded by
// `tick` too; the last wait ends at the limit) until `done` holds for it: that screen. Nullopt once
// `limit` has passed without it. The first read is after the first wait, so a screen from before a
// key press is never taken for its effect.
Task<std::optional<std::string>> wait_for_screen(SessionIo& io, TurnClock& clock,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds tick,
                                                 std::function<bool(std::string_view)> done);

}  // namespace wm::pty
