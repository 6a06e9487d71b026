/*
 * LineReader keeps unread bytes between start_ and end_ in its buffer and refills only when they
 * meet; LineWriter appends the newline and loops over partial writes under its mutex. Both retry a
 * read or write interrupted by EINTR.
 */
#include "daemon/mcp/mcp_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace wm::mcp {

LineReader::LineReader(int fd, std::size_t buffer_size) : fd_(fd), buf_(buffer_size, '\0') {}

Result<std::size_t> LineReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(files::errno_text(errno));
    start_ = 0;
    // A zero-byte read sets end_ to 0, which next_line() takes as the end of input.
    end_ = static_cast<std::size_t>(n);
    return end_;
  }
}

namespace {

Result<std::optional<std::string>> checked(std::string line) {
  if (!utf8::is_valid(line)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>{std::move(line)};
}

}  // namespace

Result<std::optional<std::string>> LineReader::next_line() {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (eof_) break;
      auto n = fill();
      if (!n) return unexpected(n.error());
      if (*n == 0) {
        eof_ = true;
        break;
      }
    }
    std::string_view avail(buf_.data() + start_, end_ - start_);
    auto nl = avail.find('\n');
    // No newline in what is buffered: the bytes are kept and more are read, so one line may span
    // several fills.
    if (nl == std::string_view::npos) {
      line.append(avail);
      start_ = end_;
      continue;
    }
    line.append(avail.substr(0, nl));
    start_ += nl + 1;
    // Only one "\r" is removed: "a\r\r\n" gives "a\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return checked(std::move(line));
  }
  // Text after the last "\n" still counts as a line.
  if (line.empty()) return std::optional<std::string>{};
  return checked(std::move(line));
}

Result<void> LineWriter::write_line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  std::lock_guard lk(mu_);
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd_, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(files::errno_text(errno));
    if (n == 0) return unexpected(std::string("failed to write whole buffer"));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace wm::mcp
