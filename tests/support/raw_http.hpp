#pragma once
// A blocking HTTP/1.1 client over a plain socket to 127.0.0.1, for tests that
// check the exact bytes a server sends (status line, headers, chunked framing)
// or that leave in the middle of a response.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::test {

struct RawResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;                                          // de-chunked
  bool chunked = false;
  // First header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct RawRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Adds Host 127.0.0.1:{port} unless a host header is given; adds
  // Content-Length when a body is given and none is set.
  std::string to_text(uint16_t port) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; every read waits at most `timeout`.
  explicit RawConnection(uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response (head and body). `head_only` for answers to HEAD.
  std::optional<RawResponse> read_response(bool head_only = false);
  // Reads until the bytes received so far contain `needle`; returns them all.
  std::optional<std::string> read_until(std::string_view needle);
  // Reads until the server closes; returns everything not yet consumed.
  std::string read_to_close();
  // Everything received and not yet consumed, waiting for bytes when there
  // are none; "" once the server has closed (or on error or time-out).
  std::string read_some();
  // Bytes received and not yet consumed by read_response.
  const std::string& pending() const { return buf_; }
  void close();

 private:
  bool fill();  // one recv; false on close, error or time-out
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection with "Connection: close" added.
std::optional<RawResponse> raw_http(uint16_t port, RawRequest req,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace wm::test
