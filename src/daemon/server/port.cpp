/*
 * Finds a loopback port for the daemon by trying base, base+1 and so on. When a port is busy, it
 * asks the holder for GET /v1/health to tell a live daemon from a dead socket. bind_daemon_port
 * calls listen_loopback for each port and calls probe_live_daemon only on EADDRINUSE.
 * probe_live_daemon makes two probes with probe_pause between them. Each probe runs on its own
 * strand through probe_bounded, so the stream's timeout handler never runs at the same time as the
 * probe's steps. A healthy answer ends the search with an error, and silence moves on to the next
 * port.
 */
#include "daemon/server/port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace wm::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One GET /v1/health; true when a 2xx status line arrives within `limit`.
// The stream's own deadline closes the socket, so every step ends in time.
Task<bool> probe_on_strand(uint16_t port, std::chrono::milliseconds limit) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline covers connect, write and header read together, so a whole probe takes at most
  // about `limit`, not `limit` for each step.
  stream.expires_after(limit);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return false;
  std::string request = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request),
                                              asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return false;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Only the status line matters. skip(true) makes the parser treat the message as having no body,
  // so async_read_header finishes at the end of the header.
  parser.skip(true);
  auto [rec, rn] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return false;
  unsigned status = parser.get().result_int();
  // For example, a 204 counts as live, while a 301 or a 503 does not.
  co_return status >= 200 && status <= 299;
}

// The stream's timer closes the socket from a handler of its own; on a strand
// that handler never runs beside the probe on another worker thread.
Task<bool> probe_bounded(uint16_t port, std::chrono::milliseconds limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // co_spawn runs the probe on the new strand and resumes this coroutine with its bool once the
  // probe finishes.
  bool ok = co_await asio::co_spawn(strand, probe_on_strand(port, limit), asio::use_awaitable);
  co_return ok;
}

}  // namespace

Task<bool> probe_live_daemon(uint16_t port, BindOptions opts) {
  // (g++ 12 miscompiles co_await inside an if condition: keep it a statement.)
  bool live = co_await probe_bounded(port, opts.probe_timeout);
  if (live) co_return true;
  // A single pause and then one retry, so one slow or dropped answer does not by itself mark the
  // holder as dead.
  co_await sleep_for(opts.probe_pause);
  live = co_await probe_bounded(port, opts.probe_timeout);
  co_return live;
}

Task<Result<ListenSocket>> bind_daemon_port(uint16_t base, BindOptions opts) {
  std::string last_error;
  std::optional<std::string> outcome;
  for (unsigned i = 0; i < opts.attempts; ++i) {
    uint32_t wanted = static_cast<uint32_t>(base) + i;
    // The uint32 sum cannot overflow, and it saturates rather than wrapping. With base 65530 and
    // 11 attempts, every try from i = 5 to 10 asks for 65535.
    uint16_t port = static_cast<uint16_t>(wanted > 65535 ? 65535 : wanted);
    auto listener = listen_loopback(port);
    if (listener) {
      if (i > 0)
        log::warn(log::target::server, "port {} was occupied; bound to {} instead", base, port);
      co_return std::move(*listener);
    }
    int err = listener.error();
    last_error = std::strerror(err);
    // Only a busy port is worth skipping. Any other bind error ends the loop and carries that
    // error's text.
    if (err != EADDRINUSE) break;
    bool live = co_await probe_live_daemon(port, opts);
    if (live) {
      log::error(log::target::server,
                 "port {} is already serving a healthy daemon; refusing to bind a second instance",
                 port);
      outcome = "port " + std::to_string(port) + " already serving a live wendmoor daemon";
      break;
    }
    log::warn(log::target::server,
              "port {} bound by a zombie socket (no /v1/health response); trying next", port);
  }
  // The message uses the live-daemon outcome first, then the last strerror text. "no port
  // available" is left only when no attempt ran, that is, when attempts is 0.
  std::string text = outcome ? *outcome : (last_error.empty() ? "no port available" : last_error);
  log::error(log::target::server, "daemon could not bind any port in {}..+{}: {}", base,
             opts.attempts, text);
  co_return unexpected(std::move(text));
}

}  // namespace wm::server
