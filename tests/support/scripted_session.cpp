/*
 * Implements the scripted session and the virtual clock, plus helpers that turn fixture files into
 * screens as the terminal reads them. The clock keeps an offset from its construction under a
 * mutex, and sleep adds to that offset at once while logging each request. The session, under its
 * own mutex, moves through its screens lazily. Each write, snapshot or screen_index call first
 * applies any `after` times that have run out. A write may then advance one more screen on its
 * `on_write` text.
 */
#include "support/scripted_session.hpp"

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {

Clock::time_point VirtualClock::now() {
  std::lock_guard lk(mu_);
  return start_ + offset_;
}

Task<void> VirtualClock::sleep(std::chrono::milliseconds d) {
  {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
    // Zero or negative sleeps are logged but leave time unchanged.
    if (d.count() > 0) offset_ += d;
  }
  co_return;
}

void VirtualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  offset_ += d;
}

std::chrono::milliseconds VirtualClock::elapsed() const {
  std::lock_guard lk(mu_);
  return offset_;
}

std::vector<std::chrono::milliseconds> VirtualClock::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

ScriptedSession::ScriptedSession(pty::TurnClock& clock, std::vector<ScriptedScreen> screens)
    : clock_(clock), screens_(std::move(screens)), shown_at_(clock.now()) {
  // An empty script gets one blank screen, so index_ 0 always names a screen.
  if (screens_.empty()) screens_.push_back({});
}

void ScriptedSession::show_locked(std::size_t index) {
  index_ = index;
  // Matching restarts for each screen: bytes written before it showed cannot satisfy its on_write.
  since_shown_.clear();
}

void ScriptedSession::advance_by_time_locked() {
  auto now = clock_.now();
  // Several timed screens may pass in one call. For example, with screens of after 2s and 3s read
  // 6s after the first showed, the third is shown, with shown_at_ 5s in and 1s counted toward its
  // own after.
  while (index_ + 1 < screens_.size() && screens_[index_].after &&
         now - shown_at_ >= *screens_[index_].after) {
    // The next screen showed when this one's time was up, not at this call.
    shown_at_ += *screens_[index_].after;
    show_locked(index_ + 1);
  }
}

Task<Result<void>> ScriptedSession::write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  // Not-started is checked before exit, and neither failed write is recorded.
  if (!started_) co_return unexpected(std::string("pty not started"));
  if (exit_error_) co_return unexpected("pty write failed: " + *exit_error_);
  // Time is applied first, so on_write is matched against the screen showing now.
  advance_by_time_locked();
  writes_.emplace_back(bytes);
  since_shown_.append(bytes);
  const auto& cur = screens_[index_];
  // Matching the accumulated since_shown_ lets a key split across writes still match. At most one
  // screen advances per write, and its timer starts at this write's time, not when the previous
  // screen's time would have run out.
  if (index_ + 1 < screens_.size() && cur.on_write &&
      since_shown_.find(*cur.on_write) != std::string::npos) {
    show_locked(index_ + 1);
    shown_at_ = clock_.now();
  }
  co_return Result<void>{};
}

Task<std::string> ScriptedSession::snapshot() {
  std::lock_guard lk(mu_);
  ++snapshots_;
  // Cleared before the started check, so a snapshot taken while not started leaves no hint.
  box_hint_.clear();
  if (!started_) co_return std::string();
  advance_by_time_locked();
  box_hint_ = screens_[index_].box_hint;
  co_return screens_[index_].text;
}

std::string ScriptedSession::box_hint() const {
  std::lock_guard lk(mu_);
  return box_hint_;
}

Task<bool> ScriptedSession::alive() {
  std::lock_guard lk(mu_);
  co_return started_ && !exit_error_;
}

std::vector<std::string> ScriptedSession::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::string ScriptedSession::written() const {
  std::lock_guard lk(mu_);
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

std::size_t ScriptedSession::screen_index() {
  std::lock_guard lk(mu_);
  advance_by_time_locked();
  return index_;
}

std::size_t ScriptedSession::snapshot_count() const {
  std::lock_guard lk(mu_);
  return snapshots_;
}

void ScriptedSession::set_started(bool started) {
  std::lock_guard lk(mu_);
  started_ = started;
}

void ScriptedSession::set_exited(std::string error) {
  std::lock_guard lk(mu_);
  exit_error_ = std::move(error);
}

std::string fixture_screen(const std::string& name) {
  auto text = read_fixture("cli-screens/" + name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string with_pens(std::string text, const std::vector<PenMark>& marks) {
  for (std::size_t at = 0; at < text.size();) {
    // Rows end at a line feed, or at the text's end for the last row.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view row = std::string_view(text).substr(at, end - at);
    for (const PenMark& m : marks) {
      if (!row.starts_with(m.row)) continue;
      std::size_t first = 0;
      utf8::decode_at(row, first);
      // The row's first `first` bytes, as decode_at leaves that count, are swapped for the mark.
      text.replace(at, first, m.mark);
      // Only the first matching mark applies to a row.
      break;
    }
    // The row's end is found again because the mark may differ in length from what it replaced.
    at = std::min(text.find('\n', at), text.size()) + 1;
  }
  return text;
}

std::string with_call_pens(std::string text) {
  return with_pens(std::move(text), {{"● Calling bw", kCallBullet},
                                     {"  Called bw", std::string_view(&kCliRow, 1)},
                                     {"  Ran 1 shell command", std::string_view(&kCliRow, 1)}});
}

ScriptedScreen hinted_fixture_screen(const std::string& name) {
  ScriptedScreen screen{.text = fixture_screen(name)};
  constexpr std::string_view kBox = "\n❯\u00a0";
  // rfind takes the last box row; a screen without one comes back with no hint.
  const std::size_t row = screen.text.rfind(kBox);
  if (row == std::string::npos) return screen;
  const std::size_t from = row + kBox.size();
  const std::size_t end = std::min(screen.text.find('\n', from), screen.text.size());
  // The hint is the rest of that row after the prompt and the no-break space.
  screen.box_hint = screen.text.substr(from, end - from);
  // The cursor cell stays, blank, as on the empty box.
  screen.text = screen.text.substr(0, from) + " " + screen.text.substr(end);
  return screen;
}

}  // namespace wm::test
