/*
 * A loopback-only HTTP/1.x server on Boost.Beast coroutines. Each accepted socket runs
 * `connection`, which loops once per request. It reads the head under a deadline, refuses bad
 * framing, a non-loopback Host or a disallowed Origin, and bounds the body by size and by a floor
 * rate. It then routes through `Router`, runs the handler raced against the client leaving, and
 * writes a whole or streamed answer with CORS headers. Accepting runs on its own strand, and
 * `stop` posts the acceptor's cancel and close onto it; the mutex `mu` guards `acceptor` and
 * `stopped`, which both sides touch. A streamed body passes through a bounded queue from its
 * `BodySource` to the socket, with keep-alive writes during quiet stretches.
 */
#include "daemon/server/http.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <variant>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"

namespace wm::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The request headers whose values change the CORS answer; `finish` adds this Vary line to every
// response.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";
// Backpressure bound: `produce` stops pulling from the source while this many pieces wait to be
// written.
constexpr std::size_t kStreamQueueMax = 64;
// Once this many pipelined bytes sit in the buffer while a handler or stream runs, `watch_gone`
// stops reading from the socket.
constexpr std::size_t kPipelinedMax = 1024 * 1024;

// ASCII-only folding that does not depend on locale; every byte outside A-Z, UTF-8 bytes included,
// passes through unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Strips only spaces and tabs, the optional whitespace of header values; CR and LF are kept.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Examples: "/a//b" gives ["a", "", "b"], and "/" gives [""]; "" or "a/b" give an empty list,
// which `Router::match` treats as no match.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // A path always starts with "/"; every segment after it counts, empty ones too.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// An empty string is not all digits, so a Host of "localhost:" with an empty port fails `port_is`.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "host[:port]" split; the port part is returned without the colon.
bool split_host_port(std::string_view hp, std::string_view& host,
                     std::optional<std::string_view>& port) {
  port.reset();
  if (hp.empty()) return false;
  // A bracketed IPv6 literal keeps its brackets in `host`: "[::1]:8080" gives "[::1]" and "8080".
  // Anything but ':' after ']' is refused.
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(0, close + 1);
    auto rest = hp.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  // Otherwise the first colon splits, so an unbracketed "::1" gives an empty host and port ":1",
  // which no loopback check accepts.
  auto colon = hp.find(':');
  host = hp.substr(0, colon);
  if (colon != std::string_view::npos) port = hp.substr(colon + 1);
  return true;
}

bool is_loopback_name(std::string_view host) {
  // Only "localhost" is matched case-insensitively; IPv6 loopback matches only in bracketed form,
  // as `split_host_port` leaves it.
  return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool port_is(std::string_view digits, uint16_t want) {
  // At most five digits, so `strtoul` cannot overflow and "080800" is refused outright; leading
  // zeros pass, so "08080" equals 8080.
  if (!all_digits(digits) || digits.size() > 5) return false;
  return std::strtoul(std::string(digits).c_str(), nullptr, 10) == want;
}

bool is_http_error(const boost::system::error_code& ec) {
  // True for any error in Beast's HTTP error category, which `end_of_stream` shares. This
  // separates parse errors from socket errors.
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

Json error_body(std::string text) {
  Json j = Json::object();
  j["error"] = std::move(text);
  return j;
}

// A request whose framing RFC 9112 refuses, judged on its head alone so that
// no byte after it is ever read as a body or as a request. The answer is
// sent with the connection closed.
std::optional<Response> framing_fault(const Request& req) {
  // Gathers every coding from all Transfer-Encoding headers, in order, splitting each value at
  // commas.
  std::vector<std::string_view> codings;
  bool has_te = false;
  for (const auto& [name, value] : req.headers.items()) {
    if (!iequals(name, "transfer-encoding")) continue;
    has_te = true;
    std::string_view list = value;
    for (;;) {
      auto comma = list.find(',');
      codings.push_back(trim_ascii(list.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!has_te) return std::nullopt;
  auto bad = [](std::string_view why) {
    return Response::text(400, "Bad Request: " + std::string(why));
  };
  // An HTTP/1.0 peer cannot have sent a coding: something between us
  // framed the message differently.
  if (req.version < 11) return bad("Transfer-Encoding in an HTTP/1.0 request");
  // Both framings at once is refused instead of picking one, so the body length is never
  // ambiguous.
  if (req.headers.contains("content-length"))
    return bad("both Transfer-Encoding and Content-Length");
  // The checks run in a set order: an empty coding, then a last coding that is not chunked, then
  // chunked twice, then any other coding (501). "gzip, chunked" reaches the 501, while "chunked,
  // gzip" gets a 400.
  std::size_t chunked = 0;
  for (auto c : codings) {
    if (c.empty()) return bad("empty transfer coding");
    if (iequals(c, "chunked")) ++chunked;
  }
  // `codings` cannot be empty here, because each Transfer-Encoding value pushes at least one
  // entry.
  if (!iequals(codings.back(), "chunked")) return bad("the final transfer coding is not chunked");
  if (chunked > 1) return bad("chunked applied more than once");
  for (auto c : codings)
    if (!iequals(c, "chunked"))
      return Response::text(501, "Not Implemented: transfer coding " + std::string(c));
  return std::nullopt;
}

// Asks for a trim when a request that carried a large body is done with, so
// after everything of that request (declared after this) has been freed.
struct TrimAfterLargeBody {
  // A threshold of zero turns the trim off.
  std::size_t threshold;
  std::size_t body_bytes = 0;
  // `connection` declares this before the parser and the request of the same iteration, so it is
  // destroyed after them and their buffers are already free when the trim is asked for.
  ~TrimAfterLargeBody() {
    if (threshold != 0 && body_bytes >= threshold) memory::release_free_memory();
  }
};

}  // namespace

// ---------------------------------------------------------------- headers

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

// Overwrites the first header with this name in place, so its position is kept. It erases every
// later duplicate and appends the header when none exists.
void Headers::set(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (iequals(it->first, name)) {
      if (!placed) {
        it->second = std::move(value);
        placed = true;
        ++it;
      } else {
        it = items_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) items_.emplace_back(std::string(name), std::move(value));
}

// The first match in insertion order wins; later duplicates are ignored.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& item : items_)
    if (iequals(item.first, name)) ++n;
  return n;
}

// ---------------------------------------------------------------- responses

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, const Json& body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = dump_json(body);
  return r;
}

// No Content-Length is set. `write_stream` frames the body with chunks for HTTP/1.1, or ends it by
// closing for HTTP/1.0.
Response Response::event_stream(std::unique_ptr<BodySource> source) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.stream = std::move(source);
  return r;
}

// `data` gets a single "data: " prefix, so it is one SSE data line only if it holds no line break.
std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// A line starting with ':' is a comment that SSE clients ignore.
std::string sse_comment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\n\n";
  return out;
}

// ---------------------------------------------------------------- router

void Router::add(std::string method, std::string pattern, BodyKind body, Handler handler) {
  // Routes are tried in insertion order, so the first one added that matches wins.
  routes_.push_back(Route{std::move(method), std::move(pattern), body, std::move(handler)});
}

// Segment counts must be equal, literal segments must match exactly, and a ":name" segment
// captures any non-empty segment. A GET route also serves HEAD. When no route has the method,
// `allow` lists the methods of every route whose pattern matched, with HEAD after each GET: an
// empty list means 404, a non-empty one 405.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  auto segs = split_path(path);
  if (segs.empty()) return m;
  std::vector<std::string> methods;
  for (const auto& r : routes_) {
    auto pat = split_path(r.pattern);
    if (pat.size() != segs.size()) continue;
    bool ok = true;
    std::optional<std::string_view> raw;
    for (std::size_t i = 0; i < pat.size() && ok; ++i) {
      if (!pat[i].empty() && pat[i].front() == ':') {
        if (segs[i].empty()) ok = false;
        // With several ":" segments only the last capture is kept in `raw`.
        raw = segs[i];
      } else {
        ok = pat[i] == segs[i];
      }
    }
    if (!ok) continue;
    bool same = r.method == method || (method == "HEAD" && r.method == "GET");
    // Only the first route with a matching method is kept, but the loop continues to gather
    // `methods` for a possible 405.
    if (same && m.route == nullptr) {
      m.route = &r;
      if (raw) m.raw = std::string(*raw);
    }
    methods.push_back(r.method);
    if (r.method == "GET") methods.push_back("HEAD");
  }
  if (m.route == nullptr) {
    for (std::size_t i = 0; i < methods.size(); ++i) {
      if (i) m.allow += ',';
      m.allow += methods[i];
    }
  } else {
    m.allow.clear();
  }
  return m;
}

// "a%2Fb" decodes to "a/b", while a malformed escape such as "%zz" or a trailing "%4" stays
// literal. '+' is not turned into a space, and the result may be invalid UTF-8, which `extract`
// checks.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The parameters after ';' are ignored and the comparison is case-insensitive. "Application/JSON;
// charset=utf-8" and "application/problem+json" pass; "application/+json" fails, since the subtype
// must be longer than "+json", and so does "text/json".
bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  auto mime = to_lower(trim_ascii(value.substr(0, semi)));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type(mime.data(), slash);
  std::string_view sub(mime.data() + slash + 1, mime.size() - slash - 1);
  if (type != "application") return false;
  if (sub == "json") return true;
  return sub.size() > 5 && sub.substr(sub.size() - 5) == "+json";
}

// ---------------------------------------------------------------- local-only

std::vector<std::string> ServerOptions::origins_from_env() {
  // Reads a comma list from BW_ALLOWED_ORIGINS; items are trimmed and empty ones dropped.
  // `origin_allowed` compares them byte for byte with the Origin header.
  std::vector<std::string> out;
  const char* v = std::getenv("BW_ALLOWED_ORIGINS");
  if (!v) return out;
  std::string_view s(v);
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = trim_ascii(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool host_allowed(std::string_view host, uint16_t port) {
  std::string_view name;
  std::optional<std::string_view> p;
  if (!split_host_port(host, name, p)) return false;
  if (!is_loopback_name(name)) return false;
  if (!p) return port == 80;
  return port_is(*p, port);
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& extra) {
  for (const auto& o : extra)
    if (o == origin) return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;  // "null" and garbage
  auto scheme = to_lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return true;  // desktop shells
  std::string_view name;
  std::optional<std::string_view> p;
  if (!split_host_port(origin.substr(sep + 3), name, p)) return false;
  if (!is_loopback_name(name)) return false;
  return !p || all_digits(*p);
}

// ---------------------------------------------------------------- listener

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  // Closes its own descriptor before taking the other's; the moved-from socket is left holding -1
  // and port 0.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ListenSocket, int> listen_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(errno);
  ListenSocket sock(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return unexpected(errno);
  if (::listen(fd, 128) != 0) return unexpected(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel picks one, and `getsockname` reports it; if that call fails, the
  // requested port is kept.
  uint16_t actual = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    actual = ntohs(bound.sin_port);
  return ListenSocket(sock.release(), actual);
}

// ---------------------------------------------------------------- server

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // `mu` guards `acceptor` and `stopped`, which `accept_loop` and `stop` may touch from different
  // threads. `accept_strand` is created once, in `serve`.
  Router router;
  ServerOptions opts;
  std::mutex mu;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  tcp::acceptor* acceptor = nullptr;
  bool stopped = false;

  // ---- the answers given before a handler runs

  std::optional<Response> gate(const Request& req, uint16_t port) const {
    // A missing Host is refused like a foreign one. The Host check runs before the Origin check.
    const std::string* host = req.headers.get("host");
    if (!host || !host_allowed(*host, port))
      return Response::json(403, error_body("forbidden: requests must address the daemon by a "
                                            "loopback host name and its port"));
    // A request without Origin passes; a present Origin must be allowed.
    if (const std::string* origin = req.headers.get("origin");
        origin && !origin_allowed(*origin, opts.allowed_origins))
      return Response::json(403, error_body("forbidden: origin not allowed"));
    return std::nullopt;
  }

  // Route lookup and extraction; an answer when the handler must not run.
  std::optional<Response> extract(Request& req, const Route*& route) const {
    route = nullptr;
    // OPTIONS is answered for any path, before routing, with wildcard methods and headers;
    // `finish` adds the origin grant later.
    if (req.method == "OPTIONS") {
      Response r = Response::empty(200);
      r.headers.add("access-control-allow-methods", "*");
      r.headers.add("access-control-allow-headers", "*");
      return r;
    }
    auto m = router.match(req.method, req.path);
    if (!m.route) {
      if (m.allow.empty()) return Response::empty(404);
      Response r = Response::empty(405);
      r.headers.add("allow", m.allow);
      return r;
    }
    // The captured segment is decoded first and then checked for UTF-8; only a valid result
    // reaches the handler as `param`.
    if (m.raw) {
      std::string decoded = percent_decode(*m.raw);
      if (!utf8::is_valid(decoded))
        return Response::text(400, "Invalid URL: Invalid UTF-8 in `id`");
      req.param = std::move(decoded);
    }
    // Only routes declaring a JSON body get the Content-Type check and the parse; the handler then
    // finds the value in `req.json`.
    if (m.route->body == BodyKind::Json) {
      const std::string* ct = req.headers.get("content-type");
      if (!ct || !is_json_content_type(*ct))
        return Response::text(415, "Expected request with `Content-Type: application/json`");
      auto parsed = parse_json(req.body);
      if (!parsed)
        return Response::text(400, "Failed to parse the request body as JSON: " + parsed.error());
      req.json = std::move(*parsed);
    }
    route = m.route;
    return std::nullopt;
  }

  // The CORS and private-network layers.
  void finish(const Request& req, Response& res, bool forbidden) const {
    // Forbidden answers get no allow-origin, so a browser page cannot read them. Otherwise the
    // request's Origin is echoed, or "*" when it has none. Vary, private-network and max-age are
    // set on every response.
    if (!forbidden) {
      const std::string* origin = req.headers.get("origin");
      res.headers.set("access-control-allow-origin", origin ? *origin : std::string("*"));
      if (req.method != "OPTIONS") res.headers.set("access-control-expose-headers", "*");
    }
    res.headers.add("vary", std::string(kVary));
    res.headers.set("access-control-allow-private-network", "true");
    res.headers.set("access-control-max-age", "3600");
  }

  // ---- connection

  static bool is_expect_continue(const Request& req) {
    const std::string* e = req.headers.get("expect");
    // 100-continue is honoured only for HTTP/1.1 and later.
    return e && req.version >= 11 && iequals(trim_ascii(*e), "100-continue");
  }

  template <class Fields>
  static void copy_headers(const Response& res, Fields& out) {
    for (const auto& [n, v] : res.headers.items()) out.insert(n, v);
  }

  static Task<bool> write_whole(tcp::socket& sock, const Request& req, Response& res, bool keep) {
    // For HEAD, Content-Length reports the body's size but only the head is written. The result is
    // false on any write error.
    bool head = req.method == "HEAD";
    http::response<http::string_body> msg;
    msg.version(req.version >= 11 ? 11 : 10);
    msg.result(res.status);
    copy_headers(res, msg);
    msg.keep_alive(keep);
    if (head) {
      msg.content_length(res.body.size());
      http::response_serializer<http::string_body> sr(msg);
      auto [ec, n] =
          co_await http::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return !ec;
    }
    msg.body() = std::move(res.body);
    msg.prepare_payload();
    auto [ec, n] = co_await http::async_write(sock, msg, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // Ends when the peer has closed or reset the connection. Bytes a client
  // sends meanwhile (a pipelined request) are kept for the next read.
  static Task<void> watch_gone(tcp::socket& sock, beast::flat_buffer& buffer) {
    for (;;) {
      // With the buffer full this waits on a timer that never fires, so only cancellation by the
      // race's other side ends it; the peer leaving then goes unnoticed.
      if (buffer.size() >= kPipelinedMax) {
        asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
      }
      auto [ec, n] = co_await sock.async_read_some(buffer.prepare(16 * 1024),
                                                   asio::as_tuple(asio::use_awaitable));
      // Cancellation is rethrown so the `||` race can unwind; any other error, EOF or reset,
      // counts as the client being gone.
      if (ec) {
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        co_return;
      }
      buffer.commit(n);
    }
  }

  // Neither timer expires by itself; cancelling one is the signal. `produce` cancels `wake` after
  // each push and `consume` cancels `space` after each pop. A nullopt item marks the end of the
  // body.
  struct StreamQueue {
    explicit StreamQueue(const Executor& ex)
        : wake(ex, Clock::time_point::max()), space(ex, Clock::time_point::max()) {}
    std::deque<std::optional<std::string>> items;
    asio::steady_timer wake;
    asio::steady_timer space;
  };

  // Waits that use `as_tuple` do not throw when cancelled, so this turns a pending cancellation
  // into the exception the race expects.
  static Task<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  // A source that throws anything but cancellation is logged, and its nullopt item ends the stream
  // like a normal end.
  static Task<void> produce(BodySource& src, StreamQueue& q) {
    for (;;) {
      while (q.items.size() >= kStreamQueueMax) {
        q.space.expires_at(Clock::time_point::max());
        co_await q.space.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await throw_if_cancelled();
      }
      std::optional<std::string> item;
      try {
        item = co_await src.next();
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        log::error(log::target::server, "event stream source failed: {}", e.what());
      } catch (const std::exception& e) {
        log::error(log::target::server, "event stream source failed: {}", e.what());
      }
      bool end = !item.has_value();
      q.items.push_back(std::move(item));
      q.wake.cancel();
      if (end) co_return;
    }
  }

  // Write errors throw through `use_awaitable`, which ends the `&&` race. A keep-alive is written
  // whenever `keepalive` passes since the last write without a queued item.
  static Task<void> consume(tcp::socket& sock, StreamQueue& q, bool chunked,
                            std::chrono::milliseconds keepalive) {
    auto write = [&](std::string_view data) -> Task<void> {
      if (chunked)
        co_await asio::async_write(sock, http::make_chunk(asio::buffer(data.data(), data.size())),
                                   asio::use_awaitable);
      else
        co_await asio::async_write(sock, asio::buffer(data.data(), data.size()),
                                   asio::use_awaitable);
    };
    auto last = Clock::now();
    for (;;) {
      if (!q.items.empty()) {
        auto item = std::move(q.items.front());
        q.items.pop_front();
        q.space.cancel();
        if (!item) break;
        // Skipping empty pieces matters for chunked framing, where a zero-length chunk is the
        // terminator.
        if (item->empty()) continue;  // an empty chunk would end the body
        co_await write(*item);
        last = Clock::now();
        continue;
      }
      if (Clock::now() >= last + keepalive) {
        co_await write(kSseKeepAlive);
        last = Clock::now();
        continue;
      }
      q.wake.expires_at(last + keepalive);
      co_await q.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
    // The last-chunk terminator is written only after the end item, so a source failure also ends
    // the body cleanly.
    if (chunked) co_await asio::async_write(sock, http::make_chunk_last(), asio::use_awaitable);
  }

  Task<bool> write_stream(tcp::socket& sock, const Request& req, Response& res, bool& keep) {
    // HTTP/1.0 has no chunked coding, so the body ends when the connection closes and `keep` is
    // forced off.
    bool chunked = req.version >= 11;
    if (!chunked) keep = false;
    http::response<http::empty_body> msg;
    msg.version(chunked ? 11 : 10);
    msg.result(res.status);
    copy_headers(res, msg);
    msg.keep_alive(keep);
    if (chunked) msg.chunked(true);
    http::response_serializer<http::empty_body> sr(msg);
    auto [ec, n] = co_await http::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
    auto src = std::move(res.stream);
    StreamQueue q(co_await asio::this_coro::executor);
    // The head goes out before the source is first pulled. `&&` ends when both sides finish, or as
    // soon as one throws.
    co_await (produce(*src, q) && consume(sock, q, chunked, opts.sse_keepalive));
    co_return true;
  }

  Task<Response> run_handler(const Route* route, Request req) {
    try {
      // Failures other than cancellation become a 500 JSON answer; cancellation propagates so the
      // race with `watch_gone` can stop the handler.
      co_return co_await route->handler(std::move(req));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log::error(log::target::server, "handler failed: {}", e.what());
    } catch (const std::exception& e) {
      log::error(log::target::server, "handler failed: {}", e.what());
    }
    co_return Response::json(500, error_body("internal error"));
  }

  // Answers given before the origin gate has judged the request pass
  // `forbidden`: they carry no CORS grant.
  Task<void> write_simple(tcp::socket& sock, const Request& req, Response res, bool forbidden) {
    // The result of the write is ignored. The send side is always shut down, so each simple answer
    // ends the connection.
    finish(req, res, forbidden);
    co_await write_whole(sock, req, res, false);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // ---- bounded reads

  using Parser = http::request_parser<http::string_body>;

  // Ends once `deadline` has passed; the reader it races may move it later.
  static Task<void> expire_at(const Clock::time_point& deadline) {
    // `deadline` is reread after every wake, so when `read_body_parts` moves it later the timer
    // sleeps again instead of expiring.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      auto at = deadline;
      if (Clock::now() >= at) co_return;
      timer.expires_at(at);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
  }

  // True once bytes have come (kept in `buffer`) before `deadline`; false when
  // it passes first or the client has left. (A read, not a wait for
  // readiness: a wait can end on a stale readiness event with nothing to read.)
  static Task<bool> await_bytes(tcp::socket& sock, beast::flat_buffer& buffer,
                                Clock::time_point deadline) {
    // `||` yields a variant: index 1 means the timer finished first and the read was cancelled.
    auto outcome = co_await (
        sock.async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable)) ||
        expire_at(deadline));
    if (outcome.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(outcome);
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  // The head of a request; asio::error::timed_out when `deadline` passes first.
  static Task<boost::system::error_code> read_head(tcp::socket& sock, beast::flat_buffer& buffer,
                                                   Parser& parser, Clock::time_point deadline) {
    auto outcome = co_await (
        http::async_read_header(sock, buffer, parser, asio::as_tuple(asio::use_awaitable)) ||
        expire_at(deadline));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(outcome));
  }

  // When the body must be in: its base limit from the end of the head, plus
  // the time its size takes at the floor rate (declared or, for a chunked
  // body, received so far).
  static Clock::time_point body_deadline(Clock::time_point start, const Parser& parser,
                                         const ServerTimeouts& limits) {
    // Example: with a base `body` limit of 10 s, a floor rate of 1000 bytes/s and a declared
    // length of 50000, the deadline is the start plus 60 s. A rate of 0 drops the extra time; for
    // a chunked body the extra grows as bytes arrive.
    std::uint64_t bytes = parser.get().body().size();
    if (auto declared = parser.content_length()) bytes = std::max(bytes, *declared);
    std::chrono::milliseconds extra{0};
    if (limits.body_floor_rate != 0)
      extra = std::chrono::milliseconds(bytes * 1000 / limits.body_floor_rate);
    return start + limits.body + extra;
  }

  static Task<boost::system::error_code> read_body_parts(tcp::socket& sock,
                                                         beast::flat_buffer& buffer, Parser& parser,
                                                         Clock::time_point start,
                                                         Clock::time_point& deadline,
                                                         const ServerTimeouts& limits) {
    while (!parser.is_done()) {
      auto [ec, n] =
          co_await http::async_read_some(sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return ec;
      // Recomputed after each read, so a chunked body earns more time as it grows.
      deadline = body_deadline(start, parser, limits);
    }
    co_return boost::system::error_code{};
  }

  // The rest of the body; asio::error::timed_out when it comes too slowly.
  static Task<boost::system::error_code> read_body(tcp::socket& sock, beast::flat_buffer& buffer,
                                                   Parser& parser, const ServerTimeouts& limits) {
    const auto start = Clock::now();
    Clock::time_point deadline = body_deadline(start, parser, limits);
    // Eager mode lets each read parse as much of the buffered body as it can, not just the next
    // chunk head.
    parser.eager(true);
    auto outcome = co_await (read_body_parts(sock, buffer, parser, start, deadline, limits) ||
                             expire_at(deadline));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(outcome);
  }

  // Responses and requests handed to a co_await are named first: g++ 12 can
  // destroy a temporary of a co_await expression twice.
  Task<void> connection(tcp::socket sock, uint16_t port) {
    // `self` keeps `Impl` alive while the connection runs, even after `HttpServer` is destroyed.
    auto self = shared_from_this();
    const ServerTimeouts& limits = opts.timeouts;
    beast::flat_buffer buffer;
    // A new connection has the head limit for its first request; a kept-alive
    // one waits up to the idle limit for the next, then has the head limit.
    Clock::time_point head_deadline = Clock::now() + limits.head;
    for (bool first = true;; first = false) {
      TrimAfterLargeBody trim{opts.trim_after_body};
      if (!first) {
        // Bytes already buffered, pipelined or kept by `watch_gone`, skip the idle wait.
        if (buffer.size() == 0) {
          bool more = co_await await_bytes(sock, buffer, Clock::now() + limits.idle);
          if (!more) co_return;  // quiet too long, or gone: closed without a word
        }
        head_deadline = Clock::now() + limits.head;
      }
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
      // The declared length is judged after the local-only gate; the limit
      // applies to the body itself once the header is in.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto ec = co_await read_head(sock, buffer, parser, head_deadline);
      Request req;
      if (ec == asio::error::timed_out) {
        // A part of a request gets its answer; a silent connection none.
        if (buffer.size() > 0 || parser.got_some()) {
          Response late = Response::text(408, "Request Timeout");
          co_await write_simple(sock, req, std::move(late), true);
        }
        co_return;
      }
      if (ec) {
        // Only parse errors get a 400. `end_of_stream` and `partial_message` mean the client
        // closed early, and socket errors close silently.
        if (is_http_error(ec) && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
          Response bad = Response::text(400, "Bad Request");
          co_await write_simple(sock, req, std::move(bad), true);
        }
        co_return;
      }
      {
        auto& h = parser.get();
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        // The path drops the query string; neither part is percent-decoded here.
        req.path = req.target.substr(0, req.target.find('?'));
        req.version = h.version();
        for (const auto& f : h)
          req.headers.add(std::string(f.name_string()), std::string(f.value()));
      }
      // Refused before `gate`, which reads only the first Host.
      if (req.headers.count("host") > 1) {
        Response bad = Response::text(400, "Bad Request: more than one Host header");
        co_await write_simple(sock, req, std::move(bad), true);
        co_return;
      }
      if (auto fault = framing_fault(req)) {
        co_await write_simple(sock, req, std::move(*fault), true);
        co_return;
      }
      if (auto denied = gate(req, port)) {
        co_await write_simple(sock, req, std::move(*denied), true);
        co_return;
      }
      // An oversized declared length gets a 413 before any body byte is read. `forbidden` is
      // false, so the answer carries the CORS grant.
      if (auto len = parser.content_length(); len && *len > opts.body_limit) {
        Response large = too_large();
        co_await write_simple(sock, req, std::move(large), false);
        co_return;
      }
      parser.body_limit(opts.body_limit);
      if (!parser.is_done()) {
        // Sent only when body bytes are still due and after every check has passed, so a refused
        // client never uploads its body.
        if (is_expect_continue(req)) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue),
                                                      asio::as_tuple(asio::use_awaitable));
          (void)wn;
          if (wec) co_return;
        }
        auto rec = co_await read_body(sock, buffer, parser, limits);
        // The trim threshold is judged on the bytes actually received.
        trim.body_bytes = parser.get().body().size();
        if (rec == asio::error::timed_out) {
          Response late = Response::text(408, "Request Timeout");
          co_await write_simple(sock, req, std::move(late), false);
          co_return;
        }
        if (rec == http::error::body_limit) {
          Response large = too_large();
          co_await write_simple(sock, req, std::move(large), false);
          co_return;
        }
        if (rec) {
          if (is_http_error(rec) && rec != http::error::partial_message) {
            Response bad =
                Response::text(400, "Failed to buffer the request body: " + rec.message());
            co_await write_simple(sock, req, std::move(bad), false);
          }
          co_return;
        }
      }
      // The parser derives keep-alive from the request's version and Connection header.
      bool keep = parser.get().keep_alive();
      req.body = std::move(parser.get().body());

      const Route* route = nullptr;
      Response res;
      if (auto answer = extract(req, route)) {
        res = std::move(*answer);
      } else {
        // The body and parsed JSON move to the handler's copy; `req` keeps what `finish` and the
        // writers need.
        Request handler_req = req_copy_for_handler(req);
        auto outcome =
            co_await (run_handler(route, std::move(handler_req)) || watch_gone(sock, buffer));
        if (outcome.index() == 1) co_return;  // the client left; the handler was cancelled
        res = std::move(std::get<0>(outcome));
      }
      finish(req, res, false);
      // A HEAD on a streamed response takes the whole-body path, which writes only the head.
      if (res.stream && req.method != "HEAD") {
        // The stream also races `watch_gone`, so a client closing stops both `produce` and
        // `consume`.
        auto outcome = co_await (write_stream(sock, req, res, keep) || watch_gone(sock, buffer));
        if (outcome.index() == 1 || !std::get<0>(outcome)) co_return;
      } else {
        // (g++ 12 miscompiles co_await inside an if condition: keep it a statement.)
        bool written = co_await write_whole(sock, req, res, keep);
        if (!written) co_return;
      }
      // Without keep-alive the send side is shut down and the loop ends; otherwise the next
      // request is read.
      if (!keep) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // The handler owns its request; the server keeps what the layers need.
  static Request req_copy_for_handler(Request& req) {
    // Copies the head fields and moves the body and JSON, leaving `req` without them.
    Request copy;
    copy.method = req.method;
    copy.target = req.target;
    copy.path = req.path;
    copy.version = req.version;
    copy.headers = req.headers;
    copy.body = std::move(req.body);
    copy.param = req.param;
    copy.json = std::move(req.json);
    return copy;
  }

  Response too_large() const {
    // The 413 body names the configured limit, e.g. "request body too large (limit 1048576
    // bytes)".
    return Response::json(413, error_body("request body too large (limit " +
                                          std::to_string(opts.body_limit) + " bytes)"));
  }

  // ---- accepting

  Task<Result<void>> accept_loop(ListenSocket listener) {
    auto self = shared_from_this();
    auto& io = static_cast<asio::io_context&>(
        asio::query(co_await asio::this_coro::executor, asio::execution::context));
    uint16_t port = listener.port();
    // The acceptor takes over the listener's descriptor on `accept_strand`. If `stop` already ran,
    // the early return destroys `acc` and closes it.
    tcp::acceptor acc(*accept_strand, tcp::v4(), listener.release());
    {
      std::lock_guard lk(mu);
      if (stopped) co_return Result<void>{};
      acceptor = &acc;
    }
    // Clears `acceptor` under `mu` on every exit path, so `stop` never touches a destroyed
    // acceptor.
    struct Clear {
      Impl* impl;
      ~Clear() {
        std::lock_guard lk(impl->mu);
        impl->acceptor = nullptr;
      }
    } clear{this};
    for (;;) {
      // Waiting for readability and then calling `accept4` directly lets each errno be classified
      // and sets the descriptor's flags in one call.
      auto [ec] =
          co_await acc.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
          co_return Result<void>{};
        co_return unexpected(ec.message());
      }
      int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        // Transient errors retry at once, and resource exhaustion pauses 100 ms first; any other
        // errno ends `serve` with its text.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
            err == EPROTO)
          continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          log::warn(log::target::server, "accept failed: {}; pausing", std::strerror(err));
          co_await sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        co_return unexpected(std::string(std::strerror(err)));
      }
      // Each connection gets its own strand on the same io_context.
      auto strand = asio::make_strand(io);
      boost::system::error_code aec;
      tcp::socket sock(strand);
      sock.assign(tcp::v4(), fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The completion handler only logs, so no connection's exception reaches the accept loop.
      asio::co_spawn(strand, connection(std::move(sock), port), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          if (se.code() != asio::error::operation_aborted)
            log::debug(log::target::server, "connection ended: {}", se.what());
        } catch (const std::exception& ex) {
          log::error(log::target::server, "connection failed: {}", ex.what());
        }
      });
    }
  }
};

// `make_shared` is needed for `shared_from_this` in `connection` and `accept_loop`.
HttpServer::HttpServer(Router router, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->router = std::move(router);
  impl_->opts = std::move(options);
}

HttpServer::~HttpServer() {
  // Stops accepting; running connections keep `Impl` alive through their own shared pointer.
  stop();
}

Task<Result<void>> HttpServer::serve(ListenSocket listener) {
  auto impl = impl_;
  auto& io = static_cast<asio::io_context&>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  {
    std::lock_guard lk(impl->mu);
    // The strand is created once, under `mu`, so `stop` can post to it.
    if (!impl->accept_strand) impl->accept_strand.emplace(asio::make_strand(io));
  }
  // The acceptor lives on its own strand, so stop() can close it from any thread.
  co_return co_await asio::co_spawn(*impl->accept_strand, impl->accept_loop(std::move(listener)),
                                    asio::use_awaitable);
}

// `stopped` makes a later `accept_loop` return at once. A live acceptor is cancelled and closed on
// its strand; the pending wait then ends with `operation_aborted`, which `accept_loop` reports as
// success.
void HttpServer::stop() {
  auto impl = impl_;
  std::lock_guard lk(impl->mu);
  impl->stopped = true;
  if (impl->acceptor && impl->accept_strand) {
    asio::post(*impl->accept_strand, [impl] {
      std::lock_guard lk2(impl->mu);
      if (impl->acceptor) {
        boost::system::error_code ec;
        impl->acceptor->cancel(ec);
        impl->acceptor->close(ec);
      }
    });
  }
}

}  // namespace wm::server
