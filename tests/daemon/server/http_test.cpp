// The HTTP framework over real sockets: its own answers, the common headers,
// local-only access, body limits, HEAD, 100-continue, client-gone detection,
// event streams and close-on-exec sockets.
#include "daemon/server/http.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "server_fixture.hpp"
#include "support/raw_http.hpp"

namespace wm::server {
namespace {

using test::raw_http;
using test::RawConnection;
using test::RawRequest;
using test::RawResponse;
using test::ServerRunner;
using namespace std::chrono_literals;

// The exact vary value the server is expected to add as one header line: on its own answers, and
// on answered requests that carried an Origin.
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Echoes what the handler saw, so tests can check extraction.
Handler echo_handler(std::string name) {
  // The name is captured by value, so each route's handler keeps its own label after echo_handler
  // returns.
  return [name](Request req) -> Task<Response> {
    Json j = Json::object();
    j["route"] = name;
    j["path"] = req.path;
    // Only routes with a :id segment set a parameter, so the echo has a "param" key only for
    // those; the extraction test checks its absence with contains.
    if (req.param) j["param"] = *req.param;
    // Routes registered with BodyKind::None leave req.json null, so only JSON routes echo a "json"
    // field.
    if (!req.json.is_null()) j["json"] = req.json;
    co_return Response::json(200, j);
  };
}

// The routes are chosen so the 405 rows have known Allow sets: /v1/health is GET only (GET,HEAD),
// /v1/settings has GET and PATCH (GET,HEAD,PATCH), and /v1/sessions/:id is DELETE only.
Router test_router() {
  Router r;
  r.add("GET", "/v1/health", BodyKind::None, echo_handler("health"));
  r.add("POST", "/v1/messages", BodyKind::Json, echo_handler("messages"));
  r.add("GET", "/v1/settings", BodyKind::None, echo_handler("settings-get"));
  r.add("PATCH", "/v1/settings", BodyKind::Json, echo_handler("settings-patch"));
  r.add("GET", "/v1/jobs/:id", BodyKind::None, echo_handler("job"));
  r.add("DELETE", "/v1/sessions/:id", BodyKind::None, echo_handler("delete-session"));
  // This handler sets its own vary header, so a test can check that the server keeps it next to
  // the one it adds.
  r.add("GET", "/v1/vary", BodyKind::None, [](Request) -> Task<Response> {
    Response res = Response::text(200, "v");
    res.headers.add("vary", "accept-encoding");
    co_return res;
  });
  return r;
}

// Each test of this fixture gets a fresh server on its own port, built from test_router.
class HttpFramework : public ::testing::Test {
 protected:
  HttpFramework() : server_(test_router()) {}
  // One request on a new connection. Callers assert on the optional before using it.
  std::optional<RawResponse> send(RawRequest req) {
    return raw_http(server_.port(), std::move(req));
  }
  uint16_t port() const { return server_.port(); }
  ServerRunner server_;
};

// One row of OwnAnswersTable: a request and the status, body and headers its answer must have.
struct FrameworkCase {
  const char* label;
  RawRequest req;
  unsigned status;
  // A row that writes "" here asks for an exactly empty body, not for no check; only std::nullopt
  // switches to the prefix check.
  std::optional<std::string> body;  // exact body, when given
  std::string body_prefix;          // otherwise the body's start
  // Each pair needs one header line with that name and value; other lines with the same name are
  // allowed.
  std::vector<std::pair<std::string, std::string>> headers;
  // Names that must not appear on the answer at all.
  std::vector<std::string> absent;
};

TEST_F(HttpFramework, OwnAnswersTable) {
  // The 200 opening brackets then 200 closing ones are valid JSON syntax, yet the row expects 400,
  // so the server's parser rejects nesting that deep.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::vector<FrameworkCase> cases = {
      {"preflight on a route",
       {"OPTIONS", "/v1/messages", {{"Access-Control-Request-Method", "POST"}}, ""},
       200,
       "",
       "",
       {{"access-control-allow-origin", "*"},
        {"access-control-allow-methods", "*"},
        {"access-control-allow-headers", "*"},
        {"vary", kVary},
        {"access-control-allow-private-network", "true"},
        {"access-control-max-age", "3600"}},
       {"access-control-expose-headers"}},
      {"preflight on an unknown path",
       {"OPTIONS", "/nowhere", {}, ""},
       200,
       "",
       "",
       {{"access-control-allow-origin", "*"}, {"access-control-allow-methods", "*"}},
       {}},
      {"unknown path",
       {"GET", "/v1/nowhere", {}, ""},
       404,
       "",
       "",
       {{"access-control-allow-origin", "*"},
        {"access-control-expose-headers", "*"},
        {"access-control-allow-private-network", "true"},
        {"access-control-max-age", "3600"},
        {"vary", kVary}},
       {}},
      {"trailing slash is another path", {"GET", "/v1/health/", {}, ""}, 404, "", "", {}, {}},
      {"empty parameter segment", {"GET", "/v1/jobs/", {}, ""}, 404, "", "", {}, {}},
      {"wrong method on a GET route",
       {"POST", "/v1/health", {}, ""},
       405,
       "",
       "",
       {{"allow", "GET,HEAD"}, {"access-control-allow-origin", "*"}},
       {}},
      {"wrong method on a path with two routes",
       {"DELETE", "/v1/settings", {}, ""},
       405,
       "",
       "",
       {{"allow", "GET,HEAD,PATCH"}},
       {}},
      {"wrong method on a parameter route",
       {"GET", "/v1/sessions/abc", {}, ""},
       405,
       "",
       "",
       {{"allow", "DELETE"}},
       {}},
      {"json route without content type",
       {"POST", "/v1/messages", {}, "{}"},
       415,
       "Expected request with `Content-Type: application/json`",
       "",
       {{"content-type", "text/plain; charset=utf-8"}},
       {}},
      {"json route with text/plain",
       {"POST", "/v1/messages", {{"Content-Type", "text/plain"}}, "{}"},
       415,
       "Expected request with `Content-Type: application/json`",
       "",
       {},
       {}},
      {"json route with invalid json",
       {"POST", "/v1/messages", {{"Content-Type", "application/json"}}, "{\"a\":"},
       400,
       std::nullopt,
       "Failed to parse the request body as JSON: ",
       {{"content-type", "text/plain; charset=utf-8"}},
       {}},
      {"json nested too deep",
       {"POST", "/v1/messages", {{"Content-Type", "application/json"}}, deep},
       400,
       std::nullopt,
       "Failed to parse the request body as JSON: ",
       {},
       {}},
      {"parameter that is not utf-8",
       {"GET", "/v1/jobs/%FF%FE", {}, ""},
       400,
       "Invalid URL: Invalid UTF-8 in `id`",
       "",
       {},
       {}},
      {"handler vary is kept and ours appended",
       {"GET", "/v1/vary", {}, ""},
       200,
       "v",
       "",
       {{"vary", "accept-encoding"}},
       {}},
  };
  // Every row sends its own request over a new connection, so no row depends on another's
  // connection state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = send(c.req);
    // ASSERT ends the whole test at the first row with no parsable answer, not just that row.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.body) {
      EXPECT_EQ(res->body, *c.body);
    } else {
      // An empty prefix compares "" with "" and so accepts any body.
      EXPECT_EQ(res->body.substr(0, c.body_prefix.size()), c.body_prefix) << res->body;
    }
    for (const auto& [name, value] : c.headers) {
      // All lines with this name are collected, so the vary row passes when the handler's
      // "accept-encoding" sits beside the server's own vary line.
      auto values = res->header_values(name);
      EXPECT_NE(std::find(values.begin(), values.end(), value), values.end())
          << name << " lacks " << value;
    }
    // A null pointer from header means no line with that name came back.
    for (const auto& name : c.absent) EXPECT_EQ(res->header(name), nullptr) << name;
  }
}

TEST_F(HttpFramework, HandlersSeeDecodedParameterStrippedQueryAndJson) {
  struct Case {
    RawRequest req;
    std::string route;
    std::optional<std::string> param;
    Json json;
  };
  // The rows show that %2F decodes to a slash inside the parameter, a malformed escape such as %zz
  // stays literal, and UTF-8 escapes become their bytes. A query with %FF is stripped without the
  // 400 a path parameter gets. Content types ending in +json, with parameters or in any letter
  // case, count as JSON.
  std::vector<Case> cases = {
      {{"GET", "/v1/jobs/a%2Fb%20c", {}, ""}, "job", "a/b c", nullptr},
      {{"GET", "/v1/jobs/%zz", {}, ""}, "job", "%zz", nullptr},
      {{"GET", "/v1/jobs/caf%C3%A9", {}, ""}, "job", "caf\xC3\xA9", nullptr},
      {{"GET", "/v1/health?probe=1&x=%FF", {}, ""}, "health", std::nullopt, nullptr},
      {{"POST",
        "/v1/messages",
        {{"Content-Type", "application/vnd.test+json; charset=utf-8"}},
        "[1]"},
       "messages",
       std::nullopt,
       Json::array({1})},
      {{"POST", "/v1/messages", {{"Content-Type", "Application/JSON"}}, "{\"k\":\"v\"}"},
       "messages",
       std::nullopt,
       Json{{"k", "v"}}},
      {{"PATCH", "/v1/settings", {{"Content-Type", "application/json"}}, "{}"},
       "settings-patch",
       std::nullopt,
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.path);
    auto res = send(c.req);
    ASSERT_TRUE(res);
    // The body is printed on failure, since a non-200 answer carries the server's error text.
    ASSERT_EQ(res->status, 200u) << res->body;
    auto j = Json::parse(res->body);
    EXPECT_EQ(j["route"], c.route);
    if (c.param) {
      EXPECT_EQ(j["param"], *c.param);
    } else {
      EXPECT_FALSE(j.contains("param"));
    }
    // Rows with a null json skip this check, so GET rows do not assert that "json" is absent.
    if (!c.json.is_null()) {
      EXPECT_EQ(j["json"], c.json);
    }
  }
}

TEST_F(HttpFramework, HeadRunsTheGetHandlerWithoutBody) {
  RawConnection c(port());
  RawRequest head{"HEAD", "/v1/jobs/x", {}, ""};
  RawRequest get{"GET", "/v1/jobs/x", {}, ""};
  // Both requests go out in one write. The server must find the GET in the bytes buffered after
  // the HEAD.
  ASSERT_TRUE(c.send(head.to_text(port()) + get.to_text(port())));
  // The HEAD answer is read with the flag set. The GET answer after it parses only if no body
  // bytes followed the HEAD answer on the wire.
  auto h = c.read_response(true);
  auto g = c.read_response();
  ASSERT_TRUE(h && g);
  EXPECT_EQ(h->status, 200u);
  EXPECT_EQ(g->status, 200u);
  ASSERT_TRUE(h->header("content-length"));
  // HEAD reports the length the GET handler produces for the same path, so the GET handler ran for
  // the HEAD request.
  EXPECT_EQ(std::stoul(*h->header("content-length")), g->body.size());
  EXPECT_EQ(Json::parse(g->body)["param"], "x");
}

TEST_F(HttpFramework, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection c(port());
  // Each request has a different parameter, so a stale or misordered answer on the reused
  // connection would show.
  for (int i = 0; i < 3; ++i) {
    RawRequest r{"GET", "/v1/jobs/" + std::to_string(i), {}, ""};
    ASSERT_TRUE(c.send(r.to_text(port())));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(Json::parse(res->body)["param"], std::to_string(i));
  }
}

TEST_F(HttpFramework, LargeBodyIsReadWhole) {
  // The body is 5 MiB plus 11 bytes of wrapper. A 200 shows the default body limit is above this
  // and the body is gathered across many reads.
  std::string big = "{\"pad\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
  auto res = send({"POST", "/v1/messages", {{"Content-Type", "application/json"}}, big});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u);
  // Only the length is compared, so a failure does not print five megabytes.
  EXPECT_EQ(Json::parse(res->body)["json"]["pad"].get<std::string>().size(), 5u * 1024 * 1024);
}

TEST_F(HttpFramework, ExpectContinueIsAnsweredBeforeTheBody) {
  RawConnection c(port());
  std::string body = "{\"a\":1}";
  // The head is written by hand. Expect: 100-continue requires the body to be held back until the
  // interim answer comes.
  std::string head =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
      "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  // This read must complete before any body is sent. A server that waited for the body first would
  // never answer it.
  auto interim = c.read_until("\r\n\r\n");
  ASSERT_TRUE(interim);
  // rfind with position 0 is a starts-with check.
  EXPECT_EQ(interim->rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << *interim;
  ASSERT_TRUE(c.send(body));
  // The interim answer parses as a response of its own, and the final answer follows it on the
  // same connection.
  auto cont = c.read_response();  // the 100 itself
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100u);
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(Json::parse(res->body)["json"]["a"], 1);
}

TEST(HttpFrameworkLimits, BodiesAboveTheLimitGet413) {
  ServerOptions opts;
  // A 1024-byte limit makes the two rows just over it: 1025 declared bytes, and 1040 chunked
  // bytes.
  opts.body_limit = 1024;
  ServerRunner server(test_router(), opts);
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // A 0x400 (1024) byte chunk then a 0x10 (16) byte chunk: 1040 bytes in all. The limit is applied
  // to the sum of the chunks, not to each chunk.
  std::string chunked_body =
      "400\r\n" + std::string(1024, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n";
  // The declared body is 1025 spaces, which is not valid JSON. Getting 413 rather than 400 shows
  // the limit is checked before parsing.
  std::vector<Case> cases = {
      {"declared length", {{"Content-Type", "application/json"}}, std::string(1025, ' ')},
      {"chunked",
       {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
       chunked_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = raw_http(server.port(), {"POST", "/v1/messages", c.headers, c.body});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413u);
    // Unlike the 415 and 400 text answers, the 413 answer is JSON with the limit in its message.
    EXPECT_EQ(*res->header("content-type"), "application/json");
    EXPECT_EQ(res->body, "{\"error\":\"request body too large (limit 1024 bytes)\"}");
  }
  // A 1002-byte body, under the limit, still gets 200 after the rejected ones.
  auto ok = raw_http(server.port(), {"POST",
                                     "/v1/messages",
                                     {{"Content-Type", "application/json"}},
                                     "[" + std::string(1000, ' ') + "]"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
}

TEST(HttpLocalOnly, HostAndOriginRules) {
  ServerOptions opts;
  // One origin outside loopback is allowed by configuration. It must match exactly, port included.
  opts.allowed_origins = {"https://app.example"};
  ServerRunner server(test_router(), opts);
  const std::string p = std::to_string(server.port());
  // A port that differs from the server's. 65535 wraps to 1 so the value stays a valid port.
  const std::string other = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
  struct Case {
    std::string method;
    std::optional<std::string> host;  // nullopt: header left out
    std::optional<std::string> origin;
    unsigned status;
    std::string allow_origin;  // expected access-control-allow-origin ("" = none)
  };
  std::vector<Case> cases = {
      {"GET", "127.0.0.1:" + p, std::nullopt, 200, "*"},
      {"GET", "localhost:" + p, std::nullopt, 200, "*"},
      {"GET", "LocalHost:" + p, std::nullopt, 200, "*"},
      {"GET", "[::1]:" + p, std::nullopt, 200, "*"},
      {"GET", "127.0.0.1:" + other, std::nullopt, 403, ""},
      {"GET", "127.0.0.1", std::nullopt, 403, ""},
      {"GET", "evil.example:" + p, std::nullopt, 403, ""},
      {"GET", "localhost.evil.example:" + p, std::nullopt, 403, ""},
      {"GET", "127.0.0.2:" + p, std::nullopt, 403, ""},
      {"GET", std::nullopt, std::nullopt, 403, ""},
      {"GET", "127.0.0.1:" + p, "http://localhost:3000", 200, "http://localhost:3000"},
      {"GET", "127.0.0.1:" + p, "https://127.0.0.1", 200, "https://127.0.0.1"},
      {"GET", "127.0.0.1:" + p, "http://[::1]:8080", 200, "http://[::1]:8080"},
      {"GET", "127.0.0.1:" + p, "tauri://localhost", 200, "tauri://localhost"},
      {"GET", "127.0.0.1:" + p, "https://app.example", 200, "https://app.example"},
      {"GET", "127.0.0.1:" + p, "null", 403, ""},
      {"GET", "127.0.0.1:" + p, "http://evil.example", 403, ""},
      {"GET", "127.0.0.1:" + p, "http://localhost.evil.example", 403, ""},
      {"GET", "127.0.0.1:" + p, "https://app.example:444", 403, ""},
      {"OPTIONS", "127.0.0.1:" + p, "http://evil.example", 403, ""},
      {"OPTIONS", "127.0.0.1:" + p, "http://localhost:5173", 200, "http://localhost:5173"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " host=" + c.host.value_or("(none)") +
                 " origin=" + c.origin.value_or("(none)"));
    // A new connection per row, with Connection: close, so a refused row cannot affect the next
    // one.
    RawConnection conn(server.port());
    // The request is written by hand, so Host can be left out or set to any value.
    std::string text = c.method + " /v1/health HTTP/1.1\r\n";
    if (c.host) text += "Host: " + *c.host + "\r\n";
    if (c.origin) text += "Origin: " + *c.origin + "\r\n";
    text += "Connection: close\r\n\r\n";
    ASSERT_TRUE(conn.send(text));
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const std::string* ao = res->header("access-control-allow-origin");
    if (c.allow_origin.empty()) {
      // Refused answers carry no allow-origin at all. Allowed requests without an Origin get "*".
      EXPECT_EQ(ao, nullptr);
    } else {
      ASSERT_NE(ao, nullptr);
      EXPECT_EQ(*ao, c.allow_origin);
    }
    // Each refusal is a JSON body with a string "error".
    if (c.status == 403) {
      EXPECT_EQ(*res->header("content-type"), "application/json");
      EXPECT_TRUE(Json::parse(res->body)["error"].is_string());
    }
    // Vary is checked only on allowed requests that sent an Origin.
    if (c.status == 200 && c.origin) {
      auto vary = res->header_values("vary");
      EXPECT_NE(std::find(vary.begin(), vary.end(), kVary), vary.end());
    }
  }
}

TEST(HttpLocalOnly, OriginsFromEnvironmentAreSplitAtCommas) {
  ::setenv("BW_ALLOWED_ORIGINS", " https://a.example ,https://b.example,,", 1);
  auto got = ServerOptions::origins_from_env();
  ::unsetenv("BW_ALLOWED_ORIGINS");
  EXPECT_EQ(got, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

// A handler that waits until cancelled and says so.
struct Hanging {
  // Set once the handler body starts running.
  std::atomic<bool> started{false};
  // Set by Mark's destructor, which runs when the handler's coroutine frame is destroyed. Since
  // the wait never expires on its own, that means cancellation.
  std::atomic<bool> cancelled{false};
  // The handler captures this, so a Hanging must outlive the server using it. Each test declares
  // it before the ServerRunner, so it is destroyed after.
  Handler handler() {
    return [this](Request) -> Task<Response> {
      struct Mark {
        std::atomic<bool>* flag;
        ~Mark() { flag->store(true); }
      } mark{&cancelled};
      started = true;
      // A timer set to the largest time point never fires, so only cancelling the coroutine ends
      // the wait.
      asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await t.async_wait(asio::use_awaitable);
      co_return Response::empty(200);
    };
  }
};

TEST(HttpClientGone, LeavingDuringAHandlerCancelsIt) {
  Hanging h;
  Router r;
  r.add("GET", "/slow", BodyKind::None, h.handler());
  ServerRunner server(std::move(r));
  {
    // The connection lives in this block. Leaving the block closes the socket while the handler is
    // still waiting.
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(RawRequest{"GET", "/slow", {}, ""}.to_text(server.port())));
    // The test waits until the handler runs, so the close happens during the handler, not before
    // it.
    ASSERT_TRUE(test::eventually([&] { return h.started.load(); }));
    EXPECT_FALSE(h.cancelled.load());
  }
  // Once the client is gone, the server must destroy the handler's frame. eventually polls until
  // Mark's destructor has run.
  EXPECT_TRUE(test::eventually([&] { return h.cancelled.load(); }));
}

// A body source scripted from the test: it yields what the test pushes and
// ends when the test says so; its destruction is observable.
struct Script {
  // Guards items and timer, which are touched from the test thread and from the server's executor.
  std::mutex mu;
  // A std::nullopt item ends the stream.
  std::deque<std::optional<std::string>> items;
  std::atomic<bool> destroyed{false};
  // It is created lazily by the source on the server's executor and shared, so a posted cancel can
  // keep it alive.
  std::shared_ptr<asio::steady_timer> timer;  // wakes the source
  // Queues the item, then posts a cancel of the source's timer onto ex, so a waiting next() wakes
  // at once instead of after its 20 ms. The posted lambda holds its own copy of the timer pointer.
  // Before the first wait no timer exists, and the source finds the item on its first check.
  void push(std::optional<std::string> item, Executor ex) {
    std::lock_guard lk(mu);
    items.push_back(std::move(item));
    if (timer) asio::post(ex, [t = timer] { t->cancel(); });
  }
};

class ScriptSource : public BodySource {
 public:
  explicit ScriptSource(Script& s) : s_(s) {}
  // The timer is released under the lock, so a push after destruction finds no timer and posts
  // nothing.
  ~ScriptSource() override {
    std::lock_guard lk(s_.mu);
    s_.timer.reset();  // it belongs to the server's runtime
    s_.destroyed = true;
  }
  // The loop takes the front item under the lock. If there is none, it arms a 20 ms timer and
  // waits, woken by expiry or by a push's cancel, then looks again.
  Task<std::optional<std::string>> next() override {
    for (;;) {
      {
        std::lock_guard lk(s_.mu);
        if (!s_.items.empty()) {
          auto item = std::move(s_.items.front());
          s_.items.pop_front();
          co_return item;
        }
        if (!s_.timer)
          s_.timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        // The 20 ms expiry bounds each wait. A cancel posted before the wait began does nothing,
        // and the item is still found on the next pass.
        s_.timer->expires_after(std::chrono::milliseconds(20));
      }
      // as_tuple returns the error instead of throwing, so both expiry and a push's cancel loop
      // back to the queue.
      co_await s_.timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      // Only cancellation of this coroutine itself, as when the client leaves, ends next with
      // operation_aborted.
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

 private:
  Script& s_;
};

// Frames data as one HTTP chunk. For example, "event: one\ndata: {}\n\n" is 21 bytes and becomes
// "15\r\n" + data + "\r\n".
std::string chunk_of(std::string_view data) {
  char size[16];
  // %zx gives lowercase hex without leading zeros, and 16 chars hold any 64-bit size plus the
  // terminator.
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

TEST(HttpEventStream, ChunksKeepAliveAndEnd) {
  Script script;
  Router r;
  r.add("GET", "/events", BodyKind::None, [&](Request) -> Task<Response> {
    co_return Response::event_stream(std::make_unique<ScriptSource>(script));
  });
  ServerOptions opts;
  // A 100 ms keep-alive lets the test see a comment soon after the stream goes quiet.
  opts.sse_keepalive = 100ms;
  ServerRunner server(std::move(r), opts);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(RawRequest{"GET", "/events", {}, ""}.to_text(server.port())));
  auto head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("content-type: text/event-stream\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("cache-control: no-cache\r\n"), std::string::npos);
  // find is case-sensitive, so these checks pin the exact spelling of each header name, including
  // Transfer-Encoding's capitals.
  EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(head->find("access-control-allow-origin: *\r\n"), std::string::npos);
  script.push(sse_event("one", "{}"), server.runtime().executor());
  // Silence: a keep-alive comment follows the first event.
  auto got = c.read_until("3\r\n:\n\n\r\n");
  ASSERT_TRUE(got);
  // The event must appear in what was read up to the keep-alive, that is, before it.
  EXPECT_NE(got->find(chunk_of("event: one\ndata: {}\n\n")), std::string::npos) << *got;
  script.push(sse_comment("end"), server.runtime().executor());
  // std::nullopt ends the stream. The answer must then close with the zero-length chunk right
  // after the last event.
  script.push(std::nullopt, server.runtime().executor());
  auto rest = c.read_until("0\r\n\r\n");
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find(chunk_of(": end\n\n") + "0\r\n\r\n"), std::string::npos) << *rest;
  // The source is destroyed once the stream has ended.
  EXPECT_TRUE(test::eventually([&] { return script.destroyed.load(); }));
}

TEST(HttpEventStream, FrequentEventsNeedNoKeepAlive) {
  Script script;
  Router r;
  r.add("GET", "/events", BodyKind::None, [&](Request) -> Task<Response> {
    co_return Response::event_stream(std::make_unique<ScriptSource>(script));
  });
  ServerOptions opts;
  // Events follow each other much faster than 400 ms, so the silence timer never reaches its limit
  // and no ":\n\n" may appear.
  opts.sse_keepalive = 400ms;
  ServerRunner server(std::move(r), opts);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(RawRequest{"GET", "/events", {}, ""}.to_text(server.port())));
  for (int i = 0; i < 5; ++i) {
    script.push(sse_event("tick", std::to_string(i)), server.runtime().executor());
    ASSERT_TRUE(c.read_until("data: " + std::to_string(i) + "\n\n"));
  }
  script.push(std::nullopt, server.runtime().executor());
  auto all = c.read_until("0\r\n\r\n");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find(":\n\n"), std::string::npos) << *all;
}

TEST(HttpEventStream, ClientLeavingDropsTheSource) {
  Script script;
  Router r;
  r.add("GET", "/events", BodyKind::None, [&](Request) -> Task<Response> {
    co_return Response::event_stream(std::make_unique<ScriptSource>(script));
  });
  ServerRunner server(std::move(r));
  {
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(RawRequest{"GET", "/events", {}, ""}.to_text(server.port())));
    script.push(sse_event("one", "1"), server.runtime().executor());
    ASSERT_TRUE(c.read_until("data: 1\n\n"));
    // While the client stays connected, the source stays alive even though it is waiting with
    // nothing queued.
    EXPECT_FALSE(script.destroyed.load());
  }
  // After the close, the server must destroy the source that is parked in next().
  EXPECT_TRUE(test::eventually([&] { return script.destroyed.load(); }));
}

TEST(HttpEventStream, HttpTenClientGetsAPlainBodyAndClose) {
  Script script;
  Router r;
  r.add("GET", "/events", BodyKind::None, [&](Request) -> Task<Response> {
    co_return Response::event_stream(std::make_unique<ScriptSource>(script));
  });
  ServerRunner server(std::move(r));
  // Items pushed before the request stay queued until the source's first next().
  script.push(sse_event("a", "1"), server.runtime().executor());
  script.push(std::nullopt, server.runtime().executor());
  RawConnection c(server.port());
  // An HTTP/1.0 request, written by hand, which admits no chunked framing.
  ASSERT_TRUE(c.send("GET /events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                     "\r\n\r\n"));
  // With no chunked framing, the end of the body is known only when the server closes the
  // connection.
  std::string all = c.read_to_close();
  auto body_at = all.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  // The body is the raw event bytes, without chunk sizes around them.
  EXPECT_EQ(all.substr(body_at + 4), "event: a\ndata: 1\n\n");
  // The word must be absent from the whole answer, head included.
  EXPECT_EQ(all.find("chunked"), std::string::npos);
}

// Every socket of this process bound to `port` (listening or accepted).
std::vector<int> sockets_on_port(uint16_t port) {
  std::vector<int> out;
  // Lists this process's own descriptors through /proc/self/fd.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    // atoi turns "." and ".." into 0, and those are skipped together with the three standard
    // descriptors.
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname fails for descriptors that are not sockets, such as the directory's own, so they
    // are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    // Only IPv4 sockets whose local port is the server's port are kept: the listener and the
    // sockets it accepted.
    if (a.sin_family == AF_INET && ntohs(a.sin_port) == port) out.push_back(fd);
  }
  ::closedir(d);
  return out;
}

TEST(HttpSockets, ListeningAndAcceptedSocketsAreCloseOnExec) {
  // The hanging handler keeps the accepted connection open while its descriptors are inspected.
  Hanging h;
  Router r;
  r.add("GET", "/slow", BodyKind::None, h.handler());
  ServerRunner server(std::move(r));
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(RawRequest{"GET", "/slow", {}, ""}.to_text(server.port())));
  // Once the handler has started, the accepted socket exists on the server side.
  ASSERT_TRUE(test::eventually([&] { return h.started.load(); }));
  int server_side = 0;
  for (int fd : sockets_on_port(server.port())) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // A socket whose peer is on the server's port is the client's end and is not counted.
    bool is_client_end = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                         ntohs(peer.sin_port) == server.port();
    if (is_client_end) continue;  // the test's own client socket
    ++server_side;
    // F_GETFD returns the descriptor flags, and FD_CLOEXEC must be among them.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(server_side, 2);  // the listener and the accepted connection
}

TEST(HttpHelpers, ContentTypesThatCountAsJson) {
  struct Case {
    const char* value;
    bool json;
  };
  // The rows show that parameters, surrounding spaces and letter case are ignored. Any subtype
  // ending in +json with a non-empty name before it counts. "+json" alone, text/json, longer
  // subtypes such as jsonx, other types and the empty string do not.
  for (auto c : std::vector<Case>{{"application/json", true},
                                  {"application/json; charset=utf-8", true},
                                  {" APPLICATION/JSON ", true},
                                  {"application/problem+json", true},
                                  {"application/+json", false},
                                  {"text/json", false},
                                  {"application/jsonx", false},
                                  {"application/x-www-form-urlencoded", false},
                                  {"", false}}) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
  }
}

}  // namespace
}  // namespace wm::server
