#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (port 0) standing in for the
// outside services the daemon calls (Messages API, chat completions, Ollama,
// the job service, the daemon itself for the MCP relay). It runs on a thread
// of its own, records every request and answers from a script per method and
// path: a status with headers and a body, a body sent in chosen pieces with
// optional delays, a hang, or a close in the middle of the body. It notices
// when a client goes away.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::test {

class MockFeed;

struct MockRequest {
  std::string method;
  std::string target;                                        // as sent, with the query
  std::string path;                                          // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool complete = false;       // the whole body has arrived
  std::size_t connection = 0;  // which connection carried it (1, 2, ...)
  // When its headers arrived.
  std::chrono::steady_clock::time_point received{};

  // First header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct MockResponse {
  enum class End {
    Complete,  // the body is finished properly
    Hang,      // headers (and pieces) sent, then nothing until the client leaves
    Close,     // the connection is closed right after the pieces, body unfinished
  };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with Content-Length when `chunks` is empty.
  std::string body;
  // When not empty, the body is sent chunked, one write per piece (no
  // Content-Length), with `chunk_delay` before every piece after the first.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Before anything of the answer (headers included) goes out.
  std::chrono::milliseconds start_delay{0};
  End end = End::Complete;
  // Read the request, then answer nothing at all until the client leaves.
  bool hang = false;
  // Written as-is instead of a proper answer; the connection is then closed.
  std::optional<std::string> raw;
  // When set, the body is sent chunked, one piece per push, as the pieces
  // are pushed (after `chunks`), until the feed is closed.
  std::shared_ptr<MockFeed> feed;
  // Called on the server's thread right after piece `i` of `chunks` went out.
  std::function<void(std::size_t i)> on_piece_sent;

  static MockResponse json(unsigned status, std::string body);
  static MockResponse text(unsigned status, std::string body, std::string content_type);
  // A server-sent-event body sent in the given pieces.
  static MockResponse events(std::vector<std::string> pieces,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
};

// Pieces of a response body pushed while the response is being sent, from
// any thread. Each piece becomes one chunk.
class MockFeed {
 public:
  void push(std::string piece);
  // Ends the body properly after the pieces pushed so far.
  void close();
  // Closes the connection after the pieces pushed so far, body unfinished.
  void cut();
  bool closed() const;

  // Used by the server: the next piece, or nullopt while none is queued;
  // `done` is set once the feed is closed and drained.
  std::optional<std::string> take(bool& done, MockResponse::End& end);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool closed_ = false;
  MockResponse::End end_ = MockResponse::End::Complete;
};

class MockUpstream {
 public:
  using Handler = std::function<MockResponse(const MockRequest&)>;
  // Called each time more of a request body has arrived; returning false
  // closes the connection at once (a request failing mid-body).
  using BodyWatcher = std::function<bool(const MockRequest&)>;

  MockUpstream();
  ~MockUpstream();  // stops the server and closes every connection
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  // The answer for every request with this method and path (query ignored).
  void on(std::string method, std::string path, MockResponse response);
  void on(std::string method, std::string path, Handler handler);
  // Successive answers; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<MockResponse> responses);
  // Unscripted requests get 404 with an empty body.
  void on_body(std::string method, std::string path, BodyWatcher watcher);

  // Requests seen so far, in arrival order (a request appears once its
  // headers have arrived; its body grows until `complete`).
  std::vector<MockRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;  // connections accepted so far

  // Waits until `pred(requests())` holds; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<MockRequest>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the connection that carried request `index` (0-based) was
  // closed by the client (or failed); false on time-out.
  bool wait_client_gone(std::size_t index,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // True once the connection that carried request `index` has closed.
  bool client_gone(std::size_t index) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Unsets the proxy variables (both spellings), so that requests to
// 127.0.0.1 go straight to a local server. The mock's constructor calls it.
void clear_proxy_env();

}  // namespace wm::test
