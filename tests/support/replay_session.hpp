#pragma once
// A CLI session replayed from every byte the real CLI wrote (a recorded
// `.raw` fixture): the bytes reach the session's screen in chunks, one
// chunk per `per_chunk` of the clock's time, cutting frames wherever the
// chunk size falls, as a reader thread feeds them. Frames are kept as a real
// session keeps them, so a turn that reads it sees what a turn reading a
// real CLI at that pace would. Writes are taken and dropped, but for the
// keys a replay waits for (hold_until): the bytes the CLI drew in answer to
// them.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm::test {

class ReplaySession final : public pty::SessionIo {
 public:
  // The bytes before `from` are on the screen at once. `frame_bytes`: the
  // bound of the frames kept for the reader.
  ReplaySession(pty::TurnClock& clock, std::string raw, std::size_t from, std::size_t chunk,
                std::chrono::milliseconds per_chunk,
                std::size_t frame_bytes = pty::ScreenParser::kFrameBytes);

  // No byte past `offset` is fed until a write holding `key` has been
  // taken since the hold before it was let go. Holds are let go in order.
  // While held, the screen shows as it is, a frame ended or not.
  void hold_until(std::size_t offset, std::string key);
  // Every write taken, in order.
  const std::vector<std::string>& writes() const { return writes_; }

  Task<Result<void>> write(std::string_view bytes) override;
  Task<std::string> snapshot() override;
  std::string box_hint() const override { return box_hint_; }
  Task<bool> alive() override;
  Task<void> begin_frames() override;
  void end_frames() override;
  Task<pty::ScreenFrames> frames() override;

 private:
  void feed_due();

  pty::TurnClock& clock_;
  std::string raw_;
  std::size_t fed_;
  std::size_t chunk_;
  std::chrono::milliseconds per_chunk_;
  Clock::time_point start_;
  std::size_t chunks_fed_ = 0;
  pty::ScreenParser screen_;
  bool following_ = false;
  std::string box_hint_;
  struct Hold {
    std::size_t offset;
    std::string key;
  };
  std::vector<Hold> holds_;
  std::size_t let_go_ = 0;
  std::vector<std::string> writes_;
};

}  // namespace wm::test
