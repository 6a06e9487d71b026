#pragma once
// Line framing of the MCP mode's standard streams: requests come in as lines
// ended by "\n", replies and notifications go out as whole lines.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wm::mcp {

// Reads "\n"-ended lines from a descriptor through a fixed-size buffer. The
// "\n" and one "\r" before it are removed; text after the last "\n" is
// returned as a final line. Every line must be valid UTF-8.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t buffer_size = 8192);

  // The next line; nullopt at the end of input; an error on a read failure
  // or a line that is not UTF-8.
  Result<std::optional<std::string>> next_line();

 private:
  Result<std::size_t> fill();

  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Writes whole lines to a descriptor. Every writer of the stream shares one
// object, so a line (text and its "\n") is never split by another writer's.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  Result<void> write_line(std::string_view text);

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace wm::mcp
