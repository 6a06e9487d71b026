#pragma once
// A scripted CLI session and a virtual clock for tests of the turn logic.
//
// The session shows a list of screens, one at a time. A screen gives way to
// the next one when its virtual time is up (`after`, measured on the clock
// from the moment it first showed) or when the bytes written since it showed
// contain `on_write`, whichever comes first; the last screen stays. Every
// write is recorded. The clock's sleep advances virtual time at once, so a
// test that polls for 30 s runs in microseconds.
//
//   VirtualClock clock;
//   ScriptedSession s(clock, {{.text = fixture_screen("idle-subscription.txt"),
//                              .on_write = "\r"},
//                             {.text = fixture_screen("turn-busy.txt"), .after = 2s},
//                             {.text = fixture_screen("turn-done-short.txt")}});
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pty/terminal/session_io.hpp"
#include "daemon/pty/turn/model_switch.hpp"

namespace wm::test {

class VirtualClock final : public pty::TurnClock {
 public:
  Clock::time_point now() override;
  // Advances virtual time by `d` and returns without waiting.
  Task<void> sleep(std::chrono::milliseconds d) override;

  void advance(std::chrono::milliseconds d);
  // Virtual time passed since construction.
  std::chrono::milliseconds elapsed() const;
  // Every sleep asked for, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point start_ = Clock::now();
  std::chrono::milliseconds offset_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

struct ScriptedScreen {
  std::string text;
  // Gives way to the next screen this long after it first showed.
  std::optional<std::chrono::milliseconds> after{};
  // Gives way to the next screen once the bytes written since it showed
  // contain this text.
  std::optional<std::string> on_write{};
  // The placeholder its input box shows (the text shows the box empty).
  std::string box_hint{};
};

class ScriptedSession final : public pty::SessionIo {
 public:
  ScriptedSession(pty::TurnClock& clock, std::vector<ScriptedScreen> screens);

  Task<Result<void>> write(std::string_view bytes) override;
  Task<std::string> snapshot() override;
  std::string box_hint() const override;
  Task<bool> alive() override;

  // Every successful write, in order, and all of them joined.
  std::vector<std::string> writes() const;
  std::string written() const;
  // Index of the screen showing now (after applying elapsed time).
  std::size_t screen_index();
  std::size_t snapshot_count() const;

  // Without a process: snapshots read "", writes fail "pty not started",
  // alive() is false.
  void set_started(bool started);
  // The CLI exited: alive() is false, writes fail "pty write failed: {error}",
  // the last screen stays.
  void set_exited(std::string error = "Input/output error");

 private:
  void advance_by_time_locked();
  void show_locked(std::size_t index);

  pty::TurnClock& clock_;
  mutable std::mutex mu_;
  std::vector<ScriptedScreen> screens_;
  std::size_t index_ = 0;
  Clock::time_point shown_at_;
  std::string since_shown_;  // bytes written while the current screen shows
  std::vector<std::string> writes_;
  std::size_t snapshots_ = 0;
  std::string box_hint_;  // of the screen the last snapshot showed
  bool started_ = true;
  std::optional<std::string> exit_error_;
};

// A session's model fields held in memory. After `process_for` calls the
// process is gone: with_fields() returns false.
class FakeSessionModel final : public SessionModel {
 public:
  explicit FakeSessionModel(std::optional<std::string> family = std::nullopt) {
    fields.model = std::move(family);
  }
  Task<bool> with_fields(const std::function<void(ModelFields&)>& fn) override {
    ++calls;
    if (process_for && calls > *process_for) has_process = false;
    if (!has_process) co_return false;
    fn(fields);
    co_return true;
  }

  ModelFields fields;
  bool has_process = true;
  std::optional<int> process_for;
  int calls = 0;
};

// A screen of tests/fixtures/cli-screens as a snapshot reads it (the file's
// final line feeds removed).
std::string fixture_screen(const std::string& name);
// A screen rendered without pens (the .txt fixtures, screens written out in
// tests) as the terminal's screen reads it with them: each row that starts
// with `row` has `mark` in its first column instead (kCallBullet for a
// call's bullet, kCliRow for a line in the CLI's grey).
struct PenMark {
  std::string_view row;
  std::string_view mark;
};
std::string with_pens(std::string text, const std::vector<PenMark>& marks);
// The rows of the recorded tool sessions that the CLI draws for its calls,
// marked as their pens are: "● Calling bw…" (a grey bullet over default
// text), "  Called bw" and "  Ran 1 shell command" (its grey).
std::string with_call_pens(std::string text);

// A recorded screen whose input box shows a placeholder ("❯ Resend your
// message to try again"), as the terminal's screen reads it: the box's row
// empty, the placeholder beside the text.
ScriptedScreen hinted_fixture_screen(const std::string& name);

}  // namespace wm::test
