/*
 * Implements the blocking client: RawRequest::to_text serialises a request, RawConnection sends it
 * over a loopback socket with a receive timeout, and read_response parses the status line, headers
 * and body out of buf_. fill grows buf_ one recv at a time, and the readers consume it from the
 * front, so bytes past one response stay for the next read. raw_http joins these for a single
 * request on a fresh connection.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wm::test {

namespace {

// Lowercases ASCII letters only, independent of the locale.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const std::string* RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return &v;
  return nullptr;
}

std::vector<std::string> RawResponse::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) out.push_back(v);
  return out;
}

std::string RawRequest::to_text(uint16_t port) const {
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false, has_length = false;
  for (const auto& [n, v] : headers) {
    if (iequal(n, "host")) has_host = true;
    if (iequal(n, "content-length") || iequal(n, "transfer-encoding")) has_length = true;
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (!body.empty() && !has_length)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

RawConnection::RawConnection(uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  // The timeout is split into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect fd_ is -1, so connected() reports false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() {
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the loop
    // resends after partial writes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::fill() {
  if (fd_ < 0) return false;
  char tmp[16384];
  ssize_t n;
  // A child of the process under test exiting may interrupt the wait.
  do n = ::recv(fd_, tmp, sizeof tmp, 0);
  while (n < 0 && errno == EINTR);
  // 0 is an orderly close; a negative result includes a receive timeout.
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawConnection::read_until(std::string_view needle) {
  while (buf_.find(needle) == std::string::npos)
    if (!fill()) return std::nullopt;
  // Returns a copy and consumes nothing.
  return buf_;
}

std::string RawConnection::read_to_close() {
  while (fill()) {
  }
  return std::exchange(buf_, {});
}

std::string RawConnection::read_some() {
  if (buf_.empty()) fill();
  return std::exchange(buf_, {});
}

std::optional<RawResponse> RawConnection::read_response(bool head_only) {
  std::size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  std::string head = buf_.substr(0, head_end);
  buf_.erase(0, head_end + 4);
  RawResponse res;
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, and the code starts at offset 9, e.g. atoi of "404 Not Found"
  // gives 404.
  if (status_line.size() < 12) return std::nullopt;
  res.status = static_cast<unsigned>(std::atoi(status_line.c_str() + 9));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(name, value);
    pos = e + 2;
  }
  // These statuses never carry a body, so reading stops after the head.
  if (head_only || res.status == 204 || res.status == 304 ||
      (res.status >= 100 && res.status < 200))
    return res;
  const std::string* te = res.header("transfer-encoding");
  if (te && iequal(*te, "chunked")) {
    res.chunked = true;
    for (;;) {
      std::size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      // The size line is read as hex, e.g. "1a" gives 26. The loop below waits for size plus 2
      // bytes, the data and its trailing CRLF.
      std::size_t size = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
      buf_.erase(0, e + 2);
      while (buf_.size() < size + 2)
        if (!fill()) return std::nullopt;
      res.body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
      if (size == 0) break;
    }
    return res;
  }
  if (const std::string* cl = res.header("content-length")) {
    std::size_t len = std::strtoul(cl->c_str(), nullptr, 10);
    while (buf_.size() < len)
      if (!fill()) return std::nullopt;
    res.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return res;
  }
  // With neither chunking nor a length, the body runs until the server closes.
  res.body = read_to_close();
  return res;
}

std::optional<RawResponse> raw_http(uint16_t port, RawRequest req,
                                    std::chrono::milliseconds limit) {
  // Asks the server to close after the answer, which the body-to-close case relies on.
  req.headers.emplace_back("Connection", "close");
  RawConnection c(port, limit);
  if (!c.connected() || !c.send(req.to_text(port))) return std::nullopt;
  // Answers to HEAD carry headers but no body.
  return c.read_response(req.method == "HEAD");
}

}  // namespace wm::test
