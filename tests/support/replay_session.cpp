/*
 * Replays a recorded byte stream into a screen parser at a pace set by the turn clock. The
 * constructor puts the bytes before `from` on screen at once. After that, each snapshot, and each
 * frames call while following, first feeds as many whole chunks as the elapsed time allows. Holds
 * cap how far feeding may go until a write containing the current hold's key advances `let_go_`,
 * so the turn's writes gate the replay in order. Frames and box hints come from the parser, and
 * writes are only recorded.
 */
#include "support/replay_session.hpp"

#include <algorithm>

namespace wm::test {

ReplaySession::ReplaySession(pty::TurnClock& clock, std::string raw, std::size_t from,
                             std::size_t chunk, std::chrono::milliseconds per_chunk,
                             std::size_t frame_bytes)
    : clock_(clock),
      raw_(std::move(raw)),
      fed_(std::min(from, raw_.size())),
      chunk_(std::max<std::size_t>(chunk, 1)),
      per_chunk_(per_chunk),
      start_(clock.now()),
      screen_(frame_bytes) {
  // The bytes before the start are not counted in chunks_fed_, so pacing begins with the first
  // chunk after `from`.
  screen_.feed(std::string_view(raw_).substr(0, fed_));
}

void ReplaySession::hold_until(std::size_t offset, std::string key) {
  holds_.push_back({offset, std::move(key)});
}

void ReplaySession::feed_due() {
  // Chunks due since construction: with per_chunk 50 ms and 170 ms elapsed, 3 are due. A zero or
  // negative per_chunk makes none due.
  const auto due = per_chunk_.count() > 0 ? (clock_.now() - start_) / per_chunk_ : 0;
  // Feeding stops at the current hold's offset, or at the end once every hold is let go. Taking
  // the max with fed_ keeps end from dropping below what is already on screen.
  const std::size_t end =
      let_go_ < holds_.size() ? std::max(holds_[let_go_].offset, fed_) : raw_.size();
  while (fed_ < end && chunks_fed_ < static_cast<std::size_t>(due)) {
    // A chunk cut short by a hold or the end still counts as one: with chunk 64 and 10 bytes left,
    // 10 are fed.
    const std::size_t n = std::min(chunk_, end - fed_);
    screen_.feed(std::string_view(raw_).substr(fed_, n));
    fed_ += n;
    ++chunks_fed_;
  }
}

Task<Result<void>> ReplaySession::write(std::string_view bytes) {
  writes_.emplace_back(bytes);
  // Only the current hold's key is checked, so keys must come in hold order, and one write lets go
  // at most one hold.
  if (let_go_ < holds_.size() && bytes.find(holds_[let_go_].key) != std::string_view::npos) {
    ++let_go_;
  }
  co_return Result<void>{};
}

Task<std::string> ReplaySession::snapshot() {
  feed_due();
  pty::ScreenText now = screen_.read();
  box_hint_ = std::move(now.box_hint);
  co_return std::move(now.text);
}

Task<bool> ReplaySession::alive() {
  co_return true;
}

Task<void> ReplaySession::begin_frames() {
  following_ = true;
  screen_.begin_frames();
  co_return;
}

void ReplaySession::end_frames() {
  following_ = false;
  screen_.end_frames();
}

Task<pty::ScreenFrames> ReplaySession::frames() {
  if (!following_) {
    // When not following, frames come from the base class's frames().
    auto now = SessionIo::frames();
    co_return co_await std::move(now);
  }
  feed_due();
  // Held back before the next bytes, the CLI has gone quiet: a screen it
  // drew without ending a frame shows as it is, as a session shows it once
  // no more bytes come.
  const bool quiet = let_go_ < holds_.size() && fed_ >= holds_[let_go_].offset;
  pty::ScreenFrames taken =
      quiet ? screen_.take_frames(std::chrono::milliseconds(0)) : screen_.take_frames();
  // Relies on take_frames giving at least one screen.
  box_hint_ = taken.screens.back().box_hint;
  co_return taken;
}

}  // namespace wm::test
