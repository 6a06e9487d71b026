/*
 * Turns a server-sent-event byte stream into events in two stages: feed strips an optional leading
 * byte-order mark, splits chunks into lines on CR, LF or CRLF and keeps a partial line in line_
 * across calls, and line applies each complete line to the pending event, dispatching it on a
 * blank line.
 */
#include "base/sse.hpp"

#include <charconv>

namespace wm {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

Result<void> SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  if (failed_) return unexpected(std::string("event stream exceeds the size limit"));
  std::size_t i = 0;
  if (!bom_checked_) {
    // The mark may itself be split across chunks: hold bytes until decided.
    while (i < chunk.size() && line_.size() < kBom.size() && chunk[i] == kBom[line_.size()]) {
      line_.push_back(chunk[i++]);
    }
    if (line_.size() == kBom.size()) {
      line_.clear();
      bom_checked_ = true;
    } else if (i < chunk.size()) {
      bom_checked_ = true;  // not a mark: the held bytes start the first line
    } else {
      return {};
    }
  }
  while (i < chunk.size()) {
    char c = chunk[i];
    // A CR ends a line at once; an LF right after it, even one at the start of the next chunk, is
    // skipped so that CRLF gives one line rather than an extra blank one that would dispatch.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        ++i;
        continue;
      }
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = (c == '\r');
      line(line_, out);
      line_.clear();
      ++i;
      continue;
    }
    // Take the rest of the line in one piece.
    std::size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = chunk.size();
    line_.append(chunk.substr(i, end - i));
    i = end;
    // Checked after each append; once over the bound the parser stays failed and every later feed
    // returns the same error.
    if (line_.size() + data_.size() + event_.size() > max_pending_) {
      failed_ = true;
      line_.clear();
      data_.clear();
      return unexpected(std::string("event stream exceeds the size limit"));
    }
  }
  return {};
}

void SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
  if (l.empty()) {
    if (!data_.empty()) {
      data_.pop_back();  // the line feed after the last data line
      // Lines "data: a", "data: b", "" leave data_ as "a\nb\n", so the event carries "a\nb" with
      // type "message".
      out.push_back(SseEvent{event_.empty() ? std::string("message") : std::move(event_),
                             std::move(data_), last_id_});
    }
    data_.clear();
    event_.clear();
    return;
  }
  if (l.front() == ':') return;  // comment
  std::string_view field = l;
  std::string_view value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    uint64_t ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // Only a non-empty run of decimal digits that fits in 64 bits counts; "10s" or an empty value
    // keeps the previous retry.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) retry_ = ms;
  }
  // Other fields are ignored.
}

}  // namespace wm
