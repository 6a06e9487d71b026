/*
 * Runs a loopback HTTP/1.1 server on a private io_context thread: the constructor binds a free
 * port and spawns accept_loop, which spawns one session coroutine per connection. Each session
 * parses requests with Beast, records them under the shared mutex through add_request and
 * append_body, asks respond for the scripted answer and writes it by hand with send. While send
 * writes, watch keeps reading, so a client that leaves ends the exchange. Test threads add routes
 * and watchers and read or wait on the records through the same mutex and condition variable,
 * which every record change notifies. A MockFeed lets a test thread supply body pieces that send
 * polls for while the answer goes out.
 */
#include "support/mock_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace wm::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Sizes must match first, then bytes are compared after std::tolower; the unsigned char cast keeps
// negative chars out of tolower, e.g. "content-type" equals "Content-Type".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Makes each awaited operation yield a tuple headed by its error code instead of throwing, so the
// coroutines branch on ec.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Linear scan in received order, so with repeated names the first one wins.
const std::string* MockRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

MockResponse MockResponse::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

MockResponse MockResponse::text(unsigned status, std::string body, std::string content_type) {
  MockResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Status stays at the default 200; a non-empty chunks list makes send use chunked framing.
MockResponse MockResponse::events(std::vector<std::string> pieces,
                                  std::chrono::milliseconds delay) {
  MockResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.chunks = std::move(pieces);
  r.chunk_delay = delay;
  return r;
}

void MockFeed::push(std::string piece) {
  std::lock_guard lk(mu_);
  // Pieces pushed after close or cut are dropped.
  if (!closed_) pieces_.push_back(std::move(piece));
}

void MockFeed::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

void MockFeed::cut() {
  std::lock_guard lk(mu_);
  // Only a feed that is still open turns into Close; a cut after close keeps the proper ending.
  if (!closed_) end_ = MockResponse::End::Close;
  closed_ = true;
}

bool MockFeed::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Hands out pieces in push order by advancing next_ without erasing. done and end are written only
// when nothing is queued, so the caller finishes only after every pushed piece.
std::optional<std::string> MockFeed::take(bool& done, MockResponse::End& end) {
  std::lock_guard lk(mu_);
  if (next_ < pieces_.size()) return std::move(pieces_[next_++]);
  done = closed_;
  end = end_;
  return std::nullopt;
}

struct MockUpstream::Impl {
  // Data first: it must outlive the io_context, whose destruction destroys
  // the pending connection coroutines.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<MockRequest> requests;
  // Connection n sets entry n-1 when its session ends; the size is the number of connections
  // accepted.
  std::vector<bool> closed;  // by connection number - 1
  // Keyed by method, a space and the path, e.g. "GET /x".
  std::map<std::string, Handler> routes;
  std::map<std::string, BodyWatcher> watchers;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;

  // Numbers start at 1: the first connection sees size 1 after its push.
  std::size_t new_connection() {
    std::lock_guard lk(mu);
    closed.push_back(false);
    return closed.size();
  }

  void mark_closed(std::size_t conn) {
    {
      std::lock_guard lk(mu);
      closed[conn - 1] = true;
    }
    cv.notify_all();
  }

  // The path is the target cut at the first '?', e.g. "/a?b=1" gives "/a"; with no '?', find gives
  // npos and the whole target is kept. The returned index stays valid because requests only grows.
  std::size_t add_request(std::size_t conn, const http::request<http::string_body>& msg) {
    MockRequest r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& f : msg)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.connection = conn;
    r.received = std::chrono::steady_clock::now();
    std::size_t idx;
    {
      std::lock_guard lk(mu);
      requests.push_back(std::move(r));
      idx = requests.size() - 1;
    }
    cv.notify_all();
    return idx;
  }

  // False when a body watcher asks for the connection to be closed.
  bool append_body(std::size_t idx, std::string_view more, bool complete) {
    BodyWatcher w;
    MockRequest req;
    {
      std::lock_guard lk(mu);
      requests[idx].body.append(more);
      requests[idx].complete = complete;
      // The watcher is looked up on every call but taken only when new bytes came; it and a copy
      // of the request leave the lock, so the watcher runs without holding mu.
      auto it = watchers.find(requests[idx].method + " " + requests[idx].path);
      if (it != watchers.end() && !more.empty()) {
        w = it->second;
        req = requests[idx];
      }
    }
    cv.notify_all();
    // No watcher means the connection is kept.
    return !w || w(req);
  }

  // An unscripted method and path get a bare 404 with no headers and an empty body. The handler is
  // called after the lock is released.
  MockResponse respond(std::size_t idx) {
    Handler h;
    MockRequest req;
    {
      std::lock_guard lk(mu);
      req = requests[idx];
      auto it = routes.find(req.method + " " + req.path);
      if (it != routes.end()) h = it->second;
    }
    if (!h) {
      MockResponse r;
      r.status = 404;
      return r;
    }
    return h(req);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
      // Any accept error, e.g. once the io_context stops, ends the loop. Each session is detached
      // and lives on the io_context.
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  // Reads on while an answer is written, so that a client that leaves is
  // noticed at once; bytes of a following request are kept.
  static asio::awaitable<void> watch(tcp::socket& sock, boost::beast::flat_buffer& buf) {
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(buf.prepare(4096), tuple_awaitable);
      // Any read error, EOF included, ends watch, which makes it win the race in session.
      if (ec) co_return;
      buf.commit(n);
    }
  }

  static asio::awaitable<void> forever(tcp::socket& sock) {
    // The 24-hour wait ends early when the race in session cancels it or the io_context stops.
    asio::steady_timer t(sock.get_executor(), std::chrono::hours(24));
    co_await t.async_wait(tuple_awaitable);
  }

  // Writes the answer; true when the connection can carry another request.
  static asio::awaitable<bool> send(tcp::socket& sock, MockResponse r) {
    // Raw bytes go out without framing; returning false closes the connection.
    if (r.raw) {
      co_await asio::async_write(sock, asio::buffer(*r.raw), tuple_awaitable);
      co_return false;
    }
    if (r.hang) {
      co_await forever(sock);
      co_return false;
    }
    // The reason phrase comes from Beast's table, e.g. 404 gives "HTTP/1.1 404 Not Found".
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                    std::string_view(http::obsolete_reason(static_cast<http::status>(r.status))));
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    // A feed forces chunked framing even with no chunks, and then no Content-Length is sent.
    bool chunked = !r.chunks.empty() || r.feed;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // An unfinished body announces one byte more than it sends.
      std::size_t len = r.body.size() + (r.end == MockResponse::End::Complete ? 0 : 1);
      // With body "abc" and End::Hang or End::Close the header says 4, so the client never sees
      // the whole body.
      head += fmt::format("Content-Length: {}\r\n", len);
    }
    head += "\r\n";
    // A fixed-length body goes out in the same write as the head.
    if (!chunked) head += r.body;
    if (r.start_delay.count() > 0) {
      asio::steady_timer t(sock.get_executor(), r.start_delay);
      auto [tec] = co_await t.async_wait(tuple_awaitable);
      if (tec) co_return false;
    }
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), tuple_awaitable);
    if (ec) co_return false;
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
      // The delay falls between pieces only; the first piece follows the head directly.
      if (i > 0 && r.chunk_delay.count() > 0) {
        asio::steady_timer t(sock.get_executor(), r.chunk_delay);
        auto [tec] = co_await t.async_wait(tuple_awaitable);
        if (tec) co_return false;
      }
      const auto& piece = r.chunks[i];
      if (piece.empty()) continue;  // an empty chunk would end the body
      // Chunk size in hex, e.g. a 26-byte piece is framed as "1a", CRLF, the piece, CRLF.
      std::string c = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      auto [ec2, n2] = co_await asio::async_write(sock, asio::buffer(c), tuple_awaitable);
      if (ec2) co_return false;
      // Runs on the server thread only after the piece was written without error.
      if (r.on_piece_sent) r.on_piece_sent(i);
    }
    if (r.feed) {
      for (;;) {
        bool done = false;
        // When the feed is drained, take overwrites r.end with the feed's ending, so a cut feed
        // reaches the switch below as End::Close.
        auto piece = r.feed->take(done, r.end);
        if (!piece) {
          if (done) break;
          // Nothing queued yet: polls again in 2 ms.
          asio::steady_timer t(sock.get_executor(), std::chrono::milliseconds(2));
          auto [tec] = co_await t.async_wait(tuple_awaitable);
          if (tec) co_return false;
          continue;
        }
        if (piece->empty()) continue;
        std::string c = fmt::format("{:x}\r\n{}\r\n", piece->size(), *piece);
        auto [ec2, n2] = co_await asio::async_write(sock, asio::buffer(c), tuple_awaitable);
        if (ec2) co_return false;
      }
    }
    switch (r.end) {
      case MockResponse::End::Complete:
        // The zero-size last chunk exists only in chunked framing; a Content-Length body needs no
        // terminator.
        if (chunked) {
          auto [ec3, n3] = co_await asio::async_write(
              sock, asio::buffer(std::string_view("0\r\n\r\n")), tuple_awaitable);
          if (ec3) co_return false;
        }
        co_return true;
      case MockResponse::End::Hang:
        co_await forever(sock);
        co_return false;
      case MockResponse::End::Close:
        co_return false;
    }
    co_return false;
  }

  asio::awaitable<void> session(tcp::socket sock) {
    std::size_t conn = new_connection();
    // Each piece goes out at once (no waiting on the peer's delayed ACK).
    boost::system::error_code nodelay_ec;
    // A failure to set the option is ignored through nodelay_ec.
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Removes Beast's default body size limit, so large uploads parse.
      parser.body_limit(boost::none);
      // Any error, a clean EOF between requests included, ends the session.
      auto [ec, n] = co_await http::async_read_header(sock, buf, parser, tuple_awaitable);
      if (ec) break;
      // The request becomes visible as soon as its headers are parsed, before any body.
      std::size_t idx = add_request(conn, parser.get());
      std::size_t seen = 0;
      bool failed = false;
      while (!parser.is_done()) {
        auto [ec2, n2] = co_await http::async_read_some(sock, buf, parser, tuple_awaitable);
        if (ec2) {
          failed = true;
          break;
        }
        const auto& body = parser.get().body();
        bool keep = append_body(idx, std::string_view(body).substr(seen), false);
        // The parser's body keeps growing; seen marks how much was already appended, so each call
        // passes only the new bytes.
        seen = body.size();
        if (!keep) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      // The last call sets complete even when no new bytes are left; the watcher is not called for
      // empty input.
      if (!append_body(idx, std::string_view(parser.get().body()).substr(seen), true)) break;
      MockResponse r = respond(idx);
      // The result's index 0 holds send's bool, index 1 means watch finished first.
      auto outcome = co_await (send(sock, std::move(r)) || watch(sock, buf));
      if (outcome.index() == 1) break;  // the client left
      if (!std::get<0>(outcome)) break;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    // Marked only after the socket is closed, so waiters woken here see the connection gone.
    mark_closed(conn);
  }
};

void clear_proxy_env() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

MockUpstream::MockUpstream() : impl_(std::make_shared<Impl>()) {
  clear_proxy_env();
  auto& im = *impl_;
  // Port 0 asks the system for a free port, read back below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  im.port = im.acceptor.local_endpoint().port();
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  // The thread captures a reference into Impl, which impl_ keeps alive until the destructor has
  // joined.
  im.thread = std::thread([&im] { im.io.run(); });
}

MockUpstream::~MockUpstream() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short MockUpstream::port() const {
  return impl_->port;
}

std::string MockUpstream::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

void MockUpstream::on(std::string method, std::string path, MockResponse response) {
  // The response is copied into the handler, and each request gets its own copy.
  on(std::move(method), std::move(path),
     Handler([response](const MockRequest&) { return response; }));
}

void MockUpstream::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  // A second call for the same method and path replaces the earlier handler.
  impl_->routes[method + " " + path] = std::move(handler);
}

void MockUpstream::on_body(std::string method, std::string path, BodyWatcher watcher) {
  std::lock_guard lk(impl_->mu);
  impl_->watchers[method + " " + path] = std::move(watcher);
}

void MockUpstream::on_sequence(std::string method, std::string path,
                               std::vector<MockResponse> responses) {
  // An empty list aborts the process.
  if (responses.empty()) std::abort();
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(std::move(method), std::move(path),
     Handler([state, responses = std::move(responses)](const MockRequest&) {
       std::lock_guard lk(state->first);
       // The counter is shared by every copy of the handler. With three responses, calls 1 to 3
       // get indices 0, 1 and 2, and every later call gets 2.
       std::size_t i = std::min(state->second++, responses.size() - 1);
       return responses[i];
     }));
}

std::vector<MockRequest> MockUpstream::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t MockUpstream::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

std::size_t MockUpstream::connection_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed.size();
}

bool MockUpstream::wait_until(const std::function<bool(const std::vector<MockRequest>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The predicate runs under the lock on each notify; on time-out, its last result is returned.
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->requests); });
}

bool MockUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([n](const std::vector<MockRequest>& r) { return r.size() >= n; }, timeout);
}

bool MockUpstream::wait_client_gone(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    // False while request index has not arrived yet.
    return index < impl_->requests.size() && impl_->closed[impl_->requests[index].connection - 1];
  });
}

bool MockUpstream::client_gone(std::size_t index) const {
  std::lock_guard lk(impl_->mu);
  return index < impl_->requests.size() && impl_->closed[impl_->requests[index].connection - 1];
}

}  // namespace wm::test
