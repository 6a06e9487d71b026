/*
 * Reads a streamed HTTP reply over a raw connection and timestamps each server-sent event as it
 * arrives. timed_stream sends the request and splits the reply head from the body. It then reads
 * piece by piece, de-chunking when the head says chunked, and hands the body text to an SSE
 * parser. Every event parsed from one piece gets that piece's arrival time. The TimedStream
 * accessors scan the events for text deltas or a named event.
 */
#include "support/timed_stream.hpp"

#include <cctype>
#include <cstdlib>

#include "base/json.hpp"
#include "base/sse.hpp"

namespace wm::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of a content_block_delta carrying a text_delta, or nullopt.
std::optional<std::string> delta_text(const TimedEvent& e) {
  if (e.event != "content_block_delta") return std::nullopt;
  auto j = parse_json(e.data);
  if (!j) return std::nullopt;
  const Json& delta = (*j)["delta"];
  const std::string* type = json_string(delta, "type");
  const std::string* text = json_string(delta, "text");
  if (!type || *type != "text_delta" || !text) return std::nullopt;
  return *text;
}

// Undoes the chunked framing of a body handed over in pieces.
class Dechunker {
 public:
  // The body bytes `raw` completes; sets `done` at the last chunk.
  std::string feed(std::string_view raw, bool& done) {
    pending_ += raw;
    std::string out;
    for (;;) {
      if (!size_) {
        const auto eol = pending_.find("\r\n");
        if (eol == std::string::npos) break;
        // The size line is hex, so "1a\r\n" gives 26. strtoul stops at anything after the digits.
        size_ = std::strtoul(pending_.substr(0, eol).c_str(), nullptr, 16);
        pending_.erase(0, eol + 2);
        // A zero size marks the last chunk, and nothing after it is read.
        if (*size_ == 0) {
          done = true;
          break;
        }
      }
      // A chunk is taken only once its data and trailing CRLF are all pending. A partial chunk
      // waits for the next feed, and size_ is kept so its size line is not parsed twice.
      if (pending_.size() < *size_ + 2) break;
      out.append(pending_, 0, *size_);
      pending_.erase(0, *size_ + 2);
      size_.reset();
    }
    return out;
  }

 private:
  std::string pending_;
  std::optional<std::size_t> size_;
};

}  // namespace

std::string TimedStream::text() const {
  std::string out;
  for (const auto& e : events)
    if (auto t = delta_text(e)) out += *t;
  return out;
}

std::optional<TimedStream::TimePoint> TimedStream::first_text() const {
  // An empty text delta does not count as the first text.
  for (const auto& e : events)
    if (auto t = delta_text(e); t && !t->empty()) return e.arrived;
  return std::nullopt;
}

const TimedEvent* TimedStream::find(std::string_view event) const {
  for (const auto& e : events)
    if (e.event == event) return &e;
  return nullptr;
}

TimedStream timed_stream(uint16_t port, RawRequest req, std::chrono::milliseconds limit) {
  TimedStream out;
  // With the server closing the connection, a body that is not chunked ends when the connection
  // closes.
  req.headers.emplace_back("Connection", "close");
  RawConnection c(port, limit);
  out.sent = Clock::now();
  if (!c.connected() || !c.send(req.to_text(port))) return out;
  auto head = c.read_until("\r\n\r\n");
  if (!head) return out;
  const auto head_end = head->find("\r\n\r\n");
  // The status starts at offset 9, after "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
  out.status = static_cast<unsigned>(std::atoi(head->c_str() + 9));
  const std::string head_lower = lower(head->substr(0, head_end));
  // The lowercased head is searched, since header names ignore case. The leading CRLF means only a
  // header at the start of its own line matches.
  const bool chunked = head_lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
  // Bytes read past the head are the body's start.
  std::string raw = head->substr(head_end + 4);
  c.read_some();  // consumes what read_until left: it is in `raw`

  Dechunker dechunk;
  SseParser parser;
  std::vector<SseEvent> parsed;
  bool done = false;
  while (!done) {
    const auto asked = Clock::now();
    if (raw.empty()) raw = c.read_some();
    const auto now = Clock::now();
    if (raw.empty()) {
      // An empty read that came back within the limit counts as the server closing. One that took
      // the whole limit counts as a time-out and leaves complete false.
      out.complete = now - asked < limit;  // the server closed, no time-out
      out.ended = now;
      break;
    }
    const std::string body = chunked ? dechunk.feed(raw, done) : raw;
    raw.clear();
    out.body += body;
    parsed.clear();
    (void)parser.feed(body, parsed);
    // All events completed by one read share that read's arrival time.
    for (auto& e : parsed) out.events.push_back({std::move(e.event), std::move(e.data), now});
    if (done) {
      out.complete = true;
      out.ended = now;
    }
  }
  return out;
}

}  // namespace wm::test
