#pragma once
// A stand-in for the remote job service on 127.0.0.1 (port 0), built on
// MockUpstream. It serves the connect event stream, onto which a test pushes
// `connected`, `heartbeat`, `job_assign`, `cancel` and `reconnect` events (or
// ends or cuts it), answers heartbeats, result posts, cancel acknowledgements
// and event uploads with 200, and can answer the next N requests of a path
// otherwise. Every request is recorded with its headers, query and body; a
// streamed upload body grows line by line as it arrives.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mock_upstream.hpp"

namespace wm::test {

inline constexpr std::string_view kConnectPath = "/bridge/connect";
inline constexpr std::string_view kHeartbeatPath = "/bridge/heartbeat";
inline constexpr std::string_view kResultPath = "/bridge/jobs/result";
inline constexpr std::string_view kCancelAckPath = "/bridge/jobs/cancel_ack";
inline constexpr std::string_view kEventsPath = "/bridge/jobs/events";

// One server-sent event as text: "event: {name}\ndata: {line}\n...\n\n"; an
// empty name gives an event without an "event:" field.
std::string sse_event(std::string_view name, std::string_view data);

// The query of a request as name/value pairs, values percent-decoded.
std::vector<std::pair<std::string, std::string>> query_params(const MockRequest& req);
// The decoded value of the first parameter of that name.
std::optional<std::string> query_param(const MockRequest& req, std::string_view name);
// The query text as sent (after "?"), empty when there is none.
std::string raw_query(const MockRequest& req);
// The complete lines of the body received so far (without their "\n").
std::vector<std::string> body_lines(const MockRequest& req);
// The body as JSON (a discarded value when it does not parse).
nlohmann::json json_body(const MockRequest& req);

class MockJobService {
 public:
  MockJobService();
  ~MockJobService();  // ends open streams, then stops the server
  MockJobService(const MockJobService&) = delete;
  MockJobService& operator=(const MockJobService&) = delete;

  // "http://127.0.0.1:{port}" followed by `path`: the base URL of the bridge.
  std::string url(std::string_view path = "") const;
  // The underlying server, for scripting paths this class does not cover.
  MockUpstream& http() { return http_; }

  // --- the connect stream -------------------------------------------------
  // Connect requests answered so far (each with a stream or a scripted
  // failure).
  std::size_t connect_count() const;
  bool wait_connects(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The next `n` connects (after those scripted before) are answered with
  // this status and body instead of a stream.
  void fail_next_connects(std::size_t n, unsigned status, std::string body = "");
  // The next connect (after those scripted before) gets a stream that starts
  // with these events; `end` ends it cleanly after them. Unscripted connects
  // get an open stream without events.
  void script_next_connect(std::vector<std::string> events, bool end = false);

  // Pushed onto the newest stream (waits up to 5 s for a first connect).
  void send_event(std::string_view name, std::string_view data);
  void send_raw(std::string text);
  // {"bridgeConnectionId": id} or {} without an id.
  void send_connected(std::optional<std::string> connection_id = std::nullopt);
  void send_heartbeat(std::optional<std::string> connection_id = std::nullopt);
  void send_job_assign(const nlohmann::json& job);
  void send_cancel(const nlohmann::json& cancel);
  void send_reconnect(std::string_view data = "{}");
  // Ends the newest stream cleanly, or closes its connection mid-body.
  void end_stream();
  void cut_stream();

  // --- everything else ----------------------------------------------------
  // The next `n` requests on `path` get `status` with `body` (then 200 again).
  void fail_next(std::string_view path, std::size_t n, unsigned status, std::string body = "");
  // The next `n` requests on `path` get `response`.
  void script_next(std::string_view path, std::size_t n, MockResponse response);
  // The next event upload that has received `lines` complete lines (counted
  // from the start of its body) has its connection closed there, mid-body.
  void cut_next_upload_after(std::size_t lines);

  // Recorded requests on that path, in arrival order.
  std::vector<MockRequest> requests(std::string_view path) const;
  std::vector<MockRequest> all_requests() const { return http_.requests(); }
  bool wait_requests(std::string_view path, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the request `index` on `path` has its whole body.
  bool wait_complete(std::string_view path, std::size_t index,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Scripted {
    std::size_t left;
    MockResponse response;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<MockFeed>> streams;
    std::size_t connects = 0;
    struct ConnectScript {
      std::optional<MockResponse> failure;
      std::vector<std::string> events;
      bool end = false;
    };
    std::deque<ConnectScript> connect_scripts;
    std::vector<std::pair<std::string, Scripted>> scripted;  // by path
    std::optional<std::size_t> cut_upload_lines;
  };
  MockResponse answer(const std::string& path, MockResponse fallback);
  std::shared_ptr<MockFeed> newest_stream();

  std::shared_ptr<State> st_ = std::make_shared<State>();
  MockUpstream http_;
};

}  // namespace wm::test
