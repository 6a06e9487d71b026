#pragma once
// Incremental reader of a server-sent-event body. Chunks may split the body
// anywhere: inside a line, between a CR and its LF, inside the leading
// byte-order mark or inside a UTF-8 character.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wm {

struct SseEvent {
  std::string event;  // the "event:" field; "message" when the event had none
  std::string data;   // "data:" lines joined with "\n"
  std::string id;     // the last event id seen on the stream so far
};

class SseParser {
 public:
  // `max_pending_bytes` bounds the bytes of an unfinished line plus the data
  // of an undispatched event; a body that exceeds it is refused.
  explicit SseParser(std::size_t max_pending_bytes = 16 * 1024 * 1024)
      : max_pending_(max_pending_bytes) {}

  // Feeds the next chunk and appends the events it completed to `out`. An
  // event still unfinished when the body ends is never dispatched.
  // Fails (and stays failed) when the pending bytes pass the bound.
  Result<void> feed(std::string_view chunk, std::vector<SseEvent>& out);

  // The last "retry:" value, in milliseconds.
  std::optional<uint64_t> retry() const { return retry_; }

 private:
  void line(std::string_view l, std::vector<SseEvent>& out);

  std::size_t max_pending_;
  std::string line_;
  bool bom_checked_ = false;
  bool after_cr_ = false;
  bool failed_ = false;
  std::string event_;
  std::string data_;
  std::string last_id_;
  std::optional<uint64_t> retry_;
};

}  // namespace wm
