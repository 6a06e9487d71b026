#pragma once
// HTTP client over libcurl. One process-wide multi handle is driven by one
// dedicated thread; transfers are bridged to coroutines. A response body is
// either read whole (`request`) or pulled by the consumer chunk by chunk
// (`open`), with a bounded buffer: when the consumer falls behind the transfer
// is paused until it catches up.
//
// Every transfer: no signals, http/https only, no redirects, an empty
// `Expect:`, proxies from the environment unless the configuration turns
// them off (loopback hosts always go direct). Header names and values are
// checked before anything is sent.
//
// Cancellation: destroying an `HttpStream` (or cancelling a coroutine that is
// awaiting `request`/`open`/`next_chunk`) aborts the transfer and closes its
// connection. A cancelled await ends with the usual Asio
// `system_error(operation_aborted)`.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm {

// libcurl's global set-up. Idempotent and thread-safe; the entry calls it in
// main, tests call it before their first request. Clients call it too.
void http_global_init();

struct HttpClientConfig {
  // The whole exchange, from connecting until the body has ended.
  std::optional<std::chrono::milliseconds> total_timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Longest wait for the peer's next bytes (not counted while the transfer is
  // paused waiting for our own consumer or body writer: for a streamed body it
  // bounds the wait for the answer once the body has ended).
  std::optional<std::chrono::milliseconds> read_timeout{};
  // Bytes of a streamed response held for the consumer before the transfer
  // is paused.
  std::size_t stream_buffer_bytes = 256 * 1024;
  // Proxies from the environment (http_proxy, https_proxy, all_proxy and
  // no_proxy, as curl reads them); loopback hosts always go direct. False:
  // never a proxy, whatever the environment says.
  bool use_env_proxy = true;
};

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// First header of that name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// "200 OK", "404 Not Found", "529" for a status without a standard phrase.
std::string http_status_text(int status);

// A request body written while the request runs (sent chunked). One writer
// at a time. The body ends with `finish()`.
class HttpBodyPipe {
 public:
  explicit HttpBodyPipe(std::size_t buffer_bytes = 64 * 1024);
  ~HttpBodyPipe();
  HttpBodyPipe(const HttpBodyPipe&) = delete;
  HttpBodyPipe& operator=(const HttpBodyPipe&) = delete;

  // Queues `data`, waiting while the buffer is full. False once the request
  // has ended (the data is then dropped).
  Task<bool> write(std::string data);
  // Ends the body after what was written. Idempotent.
  void finish();

  struct Impl;

 private:
  friend class HttpClient;
  std::shared_ptr<Impl> impl_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // sent with Content-Length unless `body_pipe` is set
  std::shared_ptr<HttpBodyPipe> body_pipe;
  // Replaces the client's total time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

enum class HttpErrorKind {
  // No connection, name resolution, TLS handshake, or the time limit passed
  // before the response headers.
  Unreachable,
  // Anything else before the response headers, including a request refused
  // before sending (bad header, bad URL).
  RequestFailed,
  // After the headers: the body was cut, or the time limit passed mid-body.
  Body,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::RequestFailed;
  std::string message;
  bool timed_out = false;
};

std::string_view to_string(HttpErrorKind kind);

struct HttpResponse {
  int status = 0;
  std::string reason;  // as sent on the status line; empty over HTTP/2
  HttpHeaders headers;
  std::string body;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

namespace detail {
struct Transfer;
}

// A response whose headers have arrived; the body is pulled with
// `next_chunk`. Destroying it aborts the transfer.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int status() const;
  const std::string& reason() const;
  const HttpHeaders& headers() const;
  const std::string* header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body (whatever arrived since the last call, never
  // empty); nullopt once the body has ended cleanly; an error (kind Body)
  // when it was cut or timed out.
  Task<Result<std::optional<std::string>, HttpError>> next_chunk();
  // The rest of the body.
  Task<Result<std::string, HttpError>> read_to_end();

  // Aborts the transfer now (same as destroying the stream).
  void abort();

 private:
  static Task<Result<std::optional<std::string>, HttpError>> pull(
      std::shared_ptr<detail::Transfer> t);
  static Task<Result<std::string, HttpError>> pull_all(std::shared_ptr<detail::Transfer> t);
  friend class HttpClient;
  explicit HttpStream(std::shared_ptr<detail::Transfer> t);
  std::shared_ptr<detail::Transfer> t_;
};

// Cheap to copy; every copy shares the process-wide engine.
class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config = {});

  const HttpClientConfig& config() const { return config_; }

  // Sends the request and reads the whole body.
  Task<Result<HttpResponse, HttpError>> request(HttpRequest req) const;
  // Sends the request and returns once the response headers have arrived.
  Task<Result<HttpStream, HttpError>> open(HttpRequest req) const;

 private:
  // Static so that a pending call does not depend on this client object.
  static Task<Result<HttpStream, HttpError>> start(HttpClientConfig config, HttpRequest req,
                                                   bool streaming);
  static Task<Result<HttpResponse, HttpError>> whole(HttpClientConfig config, HttpRequest req);
  HttpClientConfig config_;
};

}  // namespace wm
