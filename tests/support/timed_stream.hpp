#pragma once
// A streamed call read as its bytes arrive: each server-sent event with the
// moment its last byte came in, so a test or a bench can tell when the text
// reached the client, not only what it was.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http.hpp"

namespace wm::test {

struct TimedEvent {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::string event;  // "message_start", "content_block_delta", "error", ...
  std::string data;
  TimePoint arrived;
};

struct TimedStream {
  using TimePoint = TimedEvent::TimePoint;
  unsigned status = 0;  // 0: no reply head came
  std::string body;     // the body as sent, de-chunked (a refused call's JSON too)
  std::vector<TimedEvent> events;
  TimePoint sent;         // the request was written
  TimePoint ended;        // the body's end or the server's close (else the time-out)
  bool complete = false;  // the body ended (or the server closed) before the time-out

  // The text deltas, joined.
  std::string text() const;
  // When the first text delta arrived; nullopt when none did.
  std::optional<TimePoint> first_text() const;
  // The first event of that name, or nullptr.
  const TimedEvent* find(std::string_view event) const;
};

// Sends `req` on a fresh connection ("Connection: close" added) and reads the
// reply as it comes, waiting at most `limit` for each read.
TimedStream timed_stream(uint16_t port, RawRequest req, std::chrono::milliseconds limit);

}  // namespace wm::test
