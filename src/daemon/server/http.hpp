#pragma once
// The daemon's HTTP/1.1 server: requests and responses independent of the
// wire library, a small router (method + path pattern with one `:id`
// parameter), and the server that adds the common layers (local-only access,
// CORS, private-network headers) around every answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm::server {

// Header list in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every header of that name with one value (at the first one's place).
  void set(std::string_view name, std::string value);
  // First value of the header, or nullptr.
  const std::string* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  std::size_t count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path with query, as sent
  std::string path;    // target without the query
  unsigned version = 11;
  Headers headers;
  std::string body;
  std::optional<std::string> param;  // the route's `:id`, percent-decoded
  Json json;                         // the body, for routes that take JSON
};

// The source of a streamed body: each call yields the next piece of text to
// send (one server-sent event, a comment), or nullopt at the end. The server
// asks for one piece at a time and drops the source when the client leaves.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<std::optional<std::string>> next() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::unique_ptr<BodySource> stream;  // set: a chunked body of server-sent events

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(unsigned status, const Json& body);  // application/json, compact
  // 200 with content-type text/event-stream and cache-control no-cache.
  static Response event_stream(std::unique_ptr<BodySource> source);
};

// Server-sent-event framing shared by every streamed reply.
std::string sse_event(std::string_view name, std::string_view data);
std::string sse_comment(std::string_view text);  // ": text\n\n"
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

using Handler = std::function<Task<Response>(Request)>;

enum class BodyKind { None, Json };

struct Route {
  std::string method;
  std::string pattern;  // segments; one may be ":id"
  BodyKind body = BodyKind::None;
  Handler handler;
};

class Router {
 public:
  void add(std::string method, std::string pattern, BodyKind body, Handler handler);

  struct Match {
    const Route* route = nullptr;    // found
    std::string allow;               // path known, method not: "GET,HEAD" style
    std::optional<std::string> raw;  // the `:id` segment as sent
  };
  // HEAD matches a GET route. An empty Match with empty `allow` is a 404.
  Match match(std::string_view method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Percent-decodes a path segment; malformed escapes stay as they are.
std::string percent_decode(std::string_view s);

// True for application/json and application/<anything>+json (parameters ignored).
bool is_json_content_type(std::string_view value);

// How long the server waits for a client's bytes. Only reading a request is
// bounded: a running handler (a call waiting on a provider) and a streamed
// reply have no such limit.
struct ServerTimeouts {
  // The whole head of a request: from the accept, or from the first byte
  // after a quiet keep-alive spell.
  std::chrono::milliseconds head{30000};
  // The body, from the end of its head, plus one second for every
  // `body_floor_rate` bytes (declared or received, whichever is more), so a
  // large body sent at that rate or faster always fits.
  std::chrono::milliseconds body{30000};
  std::size_t body_floor_rate = 64u * 1024;  // bytes per second; 0: no extra time
  // A keep-alive connection with no request under way is closed after this.
  std::chrono::milliseconds idle{60000};
};

struct ServerOptions {
  std::size_t body_limit = 64u * 1024 * 1024;
  std::size_t header_limit = 64u * 1024;
  std::chrono::milliseconds sse_keepalive{15000};
  ServerTimeouts timeouts;
  // Once a request with a body at least this large is done, the allocator's
  // free memory is given back to the system (0: never).
  std::size_t trim_after_body = 1024u * 1024;
  // Exact origins allowed besides the loopback and non-web ones
  // (BW_ALLOWED_ORIGINS, comma-separated).
  std::vector<std::string> allowed_origins;
  static std::vector<std::string> origins_from_env();
};

// Local-only access. `port` is the port the server is bound to.
bool host_allowed(std::string_view host, uint16_t port);
bool origin_allowed(std::string_view origin, const std::vector<std::string>& extra);

// A bound, listening IPv4 socket (close-on-exec), owned.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
  ListenSocket(ListenSocket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), port_(std::exchange(o.port_, 0)) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ~ListenSocket();
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Opens a listener on 127.0.0.1:port (0: the system chooses), non-blocking,
// close-on-exec, address reuse on, backlog 128. Error: errno.
Result<ListenSocket, int> listen_loopback(uint16_t port);

class HttpServer {
 public:
  HttpServer(Router router, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections until stop() or cancellation. Returns an
  // error only when accepting fails for good.
  Task<Result<void>> serve(ListenSocket listener);
  // Stops accepting (thread-safe); connections in progress run to their end.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wm::server
