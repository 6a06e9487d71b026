/*
 * Tests HttpClient against a local MockUpstream that records every request it receives, so each
 * test can check both what the client returned and what went over the wire. Most tests run one
 * request to completion on a two-thread Runtime through block_on. The cases cover methods and
 * bodies, header checks made before sending, how failures are classified by whether response
 * headers had arrived, time-outs, streamed responses read through open and next_chunk, and
 * streamed uploads through HttpBodyPipe. They also cover cancellation, the lifetime of a caller's
 * own io_context, and proxy choice from the environment. Spawned helper coroutines hand their
 * results back through concurrent channels that the test coroutine awaits.
 */
#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "support/mock_upstream.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::MockResponse;
using test::MockUpstream;

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            Result<HttpResponse, HttpError>)>;

// Writes the body, or "error" on failure, into *out and decrements the shared counter. Only the
// request that brings the counter to zero sends on done, so the waiter wakes once, after every
// request has finished.
Task<void> fetch_into(HttpClient client, HttpRequest req, std::string* out, std::atomic<int>* left,
                      std::shared_ptr<Done> done) {
  auto res = co_await client.request(std::move(req));
  *out = res ? res->body : "error";
  if (--*left == 0) done->try_send(boost::system::error_code{});
}

// Runs the request and posts its result on out. try_send does not wait, so the channel must have
// room; each test creates it with capacity 1 and sends nothing else on it.
Task<void> fetch_with(HttpClient client, HttpRequest req, std::shared_ptr<Outcome> out) {
  auto r = co_await client.request(std::move(req));
  out->try_send(boost::system::error_code{}, std::move(r));
}

// The same as fetch_with, with a default client. The client is a by-value coroutine parameter, so
// it lives in the coroutine frame for as long as the request runs.
Task<void> fetch_to(HttpRequest req, std::shared_ptr<Outcome> out) {
  return fetch_with(HttpClient{}, std::move(req), std::move(out));
}

// The constructor calls http_global_init before any client is made. mock is declared before rt, so
// rt is destroyed first and the runtime's threads stop while the mock server still exists.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { http_global_init(); }

  // Blocks the test thread until the task has finished on rt, then returns the task's value.
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }

  Result<HttpResponse, HttpError> fetch(HttpClient client, HttpRequest req) {
    return run(client.request(std::move(req)));
  }

  // Leaves the method at HttpRequest's default; the tests that register GET routes rely on that
  // default and send no method of their own.
  HttpRequest get(std::string path) {
    HttpRequest r;
    r.url = mock.url(path);
    return r;
  }

  MockUpstream mock;
  Runtime rt{2};
};

TEST_F(HttpClientTest, PostSendsHeadersInOrderAndBodyAndReadsTheAnswer) {
  auto answer = MockResponse::json(201, R"({"ok":true})");
  answer.headers.emplace_back("X-Reply", "yes");
  mock.on("POST", "/v1/things", answer);

  HttpRequest req;
  req.method = "POST";
  req.url = mock.url("/v1/things?a=1");
  req.headers = {{"x-api-key", "k-123"},
                 {"anthropic-version", "2023-06-01"},
                 {"content-type", "application/json"}};
  req.body = R"({"b":[1,2],"a":null})";
  auto res = fetch(HttpClient{}, req);

  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, R"({"ok":true})");
  // The mock sent "X-Reply", and both "x-reply" and "X-REPLY" find it, so header lookup ignores
  // case.
  ASSERT_NE(res->header("x-reply"), nullptr);
  EXPECT_EQ(*res->header("X-REPLY"), "yes");

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/things?a=1");
  EXPECT_EQ(seen[0].body, req.body);
  // The POST body must go out without an Expect header.
  EXPECT_EQ(seen[0].header("expect"), nullptr);
  std::vector<std::string> ours;
  // Only the three headers set above are compared, because the client may add headers of its own;
  // filtering keeps their relative order.
  for (const auto& [k, v] : seen[0].headers) {
    if (k == "x-api-key" || k == "anthropic-version" || k == "content-type")
      ours.push_back(k + "=" + v);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"x-api-key=k-123", "anthropic-version=2023-06-01",
                                            "content-type=application/json"}));
}

TEST_F(HttpClientTest, OtherMethodsAndEmptyBodies) {
  struct Case {
    std::string method;
    std::string body;
  };
  // Each route answers with its own method name as the body, so a body mismatch shows that the
  // wrong route answered. The empty bodies check that an empty body also arrives empty.
  for (const Case& c : std::vector<Case>{
           {"GET", ""}, {"DELETE", ""}, {"PATCH", R"({"x":1})"}, {"PUT", "p"}, {"POST", ""}}) {
    mock.on(c.method, "/m", MockResponse::text(200, c.method, "text/plain"));
    HttpRequest req = get("/m");
    req.method = c.method;
    req.body = c.body;
    auto res = fetch(HttpClient{}, req);
    ASSERT_TRUE(res) << c.method << ": " << res.error().message;
    EXPECT_EQ(res->body, c.method);
    auto last = mock.requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body) << c.method;
  }
}

TEST_F(HttpClientTest, HeaderWithControlBytesIsRefusedBeforeSending) {
  mock.on("GET", "/h", MockResponse::json(200, "{}"));
  // Each entry has a CR, LF, NUL, other control byte or DEL in the value, or a name that is empty
  // or holds a space or line break. The values contain "secret" so the loop can check that error
  // messages never echo a header value. The explicit length of 9 keeps the embedded NUL, which a
  // plain literal would cut off.
  const std::vector<HttpHeader> bad = {
      {"x-api-key", "sk-secret\r\nx-evil: 1"},
      {"x-api-key", "sk-secret\n"},
      {"x-api-key", std::string("sk\0secret", 9)},
      {"x-api-key", "sk\x01secret"},
      {"x-api-key", "sk\x7fsecret"},
      {"bad name", "v"},
      {"", "v"},
      {"x-a\r\nb", "v"},
  };
  for (const auto& h : bad) {
    HttpRequest req = get("/h");
    req.headers = {h};
    auto res = fetch(HttpClient{}, req);
    ASSERT_FALSE(res) << h.name;
    EXPECT_EQ(res.error().kind, HttpErrorKind::RequestFailed);
    EXPECT_EQ(res.error().message.find("secret"), std::string::npos) << res.error().message;
  }
  // A plain request afterwards is the first one the server sees.
  ASSERT_TRUE(fetch(HttpClient{}, get("/h")));
  // A count of one proves that every refused header was rejected before any connection carried it.
  EXPECT_EQ(mock.request_count(), 1u);
}

// Non-ASCII bytes pass the control-byte check and arrive unchanged. An empty value still sends the
// header.
TEST_F(HttpClientTest, UnicodeAndEmptyHeaderValuesAreSent) {
  mock.on("GET", "/u", MockResponse::json(200, "{}"));
  HttpRequest req = get("/u");
  req.headers = {{"x-label", "café ☕"}, {"x-empty", ""}};
  ASSERT_TRUE(fetch(HttpClient{}, req));
  auto seen = mock.requests().at(0);
  ASSERT_NE(seen.header("x-label"), nullptr);
  EXPECT_EQ(*seen.header("x-label"), "café ☕");
  ASSERT_NE(seen.header("x-empty"), nullptr);
  EXPECT_EQ(*seen.header("x-empty"), "");
}

TEST_F(HttpClientTest, FailuresBeforeTheHeadersAreClassified) {
  // A port that was just free: nothing listens there.
  unsigned short closed_port = 0;
  {
    // Creating and then destroying a mock leaves a port that was just in use and now has no
    // listener.
    MockUpstream gone;
    closed_port = gone.port();
  }
  // Immediately invoked lambdas build each MockResponse in place.
  mock.on("GET", "/hang", [] {
    MockResponse r;
    r.hang = true;
    return r;
  }());
  mock.on("GET", "/garbage", [] {
    MockResponse r;
    r.raw = "HELLO THERE\r\n\r\n";
    return r;
  }());
  mock.on("GET", "/nothing", [] {
    MockResponse r;
    r.raw = "";
    return r;
  }());

  struct Case {
    std::string name;
    std::string url;
    HttpErrorKind kind;
    bool timed_out;
  };
  // Failures before any response headers: no listener, or a hang until the total limit, count as
  // Unreachable. A reply that is not HTTP, a close without any answer, a non-http scheme and an
  // unparsable URL count as RequestFailed. timed_out is set only in the hang case.
  const std::vector<Case> cases = {
      {"closed port", fmt::format("http://127.0.0.1:{}/x", closed_port), HttpErrorKind::Unreachable,
       false},
      {"hang until the time limit", mock.url("/hang"), HttpErrorKind::Unreachable, true},
      {"not HTTP", mock.url("/garbage"), HttpErrorKind::RequestFailed, false},
      {"closed without answer", mock.url("/nothing"), HttpErrorKind::RequestFailed, false},
      {"other protocol", fmt::format("ftp://127.0.0.1:{}/x", mock.port()),
       HttpErrorKind::RequestFailed, false},
      {"not a URL", "http://exa mple/", HttpErrorKind::RequestFailed, false},
  };
  // One client with a 300 ms total limit is shared by every case, which keeps the hang case short.
  HttpClient client(HttpClientConfig{.total_timeout = 300ms});
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    auto res = fetch(client, req);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, c.kind) << c.name << ": " << res.error().message;
    EXPECT_EQ(res.error().timed_out, c.timed_out) << c.name;
    EXPECT_FALSE(res.error().message.empty()) << c.name;
  }
}

// The 302 comes back as the result and the mock sees a single request, so Location is never
// followed.
TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  MockResponse moved;
  moved.status = 302;
  moved.headers.emplace_back("Location", "/elsewhere");
  mock.on("GET", "/from", moved);
  mock.on("GET", "/elsewhere", MockResponse::json(200, "{}"));
  auto res = fetch(HttpClient{}, get("/from"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(mock.request_count(), 1u);
}

// Once the status line and headers have arrived, any later failure is of kind Body. This covers a
// close in the middle of an event stream or a JSON body, and a stall that is cut by either the
// total limit or the read limit; only the stalls set timed_out.
TEST_F(HttpClientTest, FailuresAfterTheHeadersAreBodyErrors) {
  MockResponse cut = MockResponse::events({"data: 1\n\n", "data: 2\n\n"});
  cut.end = MockResponse::End::Close;
  mock.on("GET", "/cut", cut);
  MockResponse short_body = MockResponse::json(200, R"({"partial":)");
  short_body.end = MockResponse::End::Close;
  mock.on("GET", "/short", short_body);
  MockResponse stall = MockResponse::events({"data: 1\n\n"});
  stall.end = MockResponse::End::Hang;
  mock.on("GET", "/stall", stall);

  struct Case {
    std::string path;
    HttpClientConfig config;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"/cut", {}, false},
      {"/short", {}, false},
      {"/stall", {.total_timeout = 300ms}, true},
      {"/stall", {.read_timeout = 200ms}, true},
  };
  for (const auto& c : cases) {
    auto res = fetch(HttpClient(c.config), get(c.path));
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error().kind, HttpErrorKind::Body) << c.path << ": " << res.error().message;
    EXPECT_EQ(res.error().timed_out, c.timed_out) << c.path;
  }
}

// The read limit alone also applies while waiting for headers, and a time-out there is classified
// as Unreachable, as with the total limit.
TEST_F(HttpClientTest, ReadTimeoutBeforeHeadersIsUnreachable) {
  MockResponse r;
  r.hang = true;
  mock.on("GET", "/hang", r);
  auto res = fetch(HttpClient(HttpClientConfig{.read_timeout = 200ms}), get("/hang"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Unreachable);
  EXPECT_TRUE(res.error().timed_out);
}

// The 200 ms time-out on the request replaces the client's 60 s. The 30 s bound only proves that
// the 60 s limit was not the one used.
TEST_F(HttpClientTest, PerRequestTimeoutReplacesTheClientLimit) {
  MockResponse r;
  r.hang = true;
  mock.on("GET", "/hang", r);
  HttpRequest req = get("/hang");
  req.timeout = 200ms;
  auto started = Clock::now();
  auto res = fetch(HttpClient(HttpClientConfig{.total_timeout = 60s}), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().timed_out);
  EXPECT_LT(Clock::now() - started, 30s);
}

// The body never ends, so both pieces must be delivered while the transfer is still open. Pieces
// may be split or merged, so the loop collects text until it matches exactly. next_chunk yields an
// error, an empty optional at the end of the body, or a piece.
TEST_F(HttpClientTest, StreamDeliversPiecesBeforeTheBodyEnds) {
  MockResponse r = MockResponse::events({"first\n", "second\n"});
  r.end = MockResponse::End::Hang;
  mock.on("GET", "/s", r);
  auto got = run([&]() -> Task<std::string> {
    auto s = co_await HttpClient{}.open(get("/s"));
    if (!s) co_return "open failed: " + s.error().message;
    EXPECT_EQ(s->status(), 200);
    EXPECT_NE(s->header("content-type"), nullptr);
    std::string seen;
    while (seen != "first\nsecond\n") {
      auto c = co_await s->next_chunk();
      if (!c || !*c) co_return "ended early";
      seen += **c;
    }
    co_return seen;
  }());
  EXPECT_EQ(got, "first\nsecond\n");
  // The body never ended: leaving the scope above dropped the stream.
  EXPECT_TRUE(mock.wait_client_gone(0, 2s));
}

// Pieces arrive 20 ms apart. Only the joined text is checked, so any "error" or "not ended" entry
// makes the test fail.
TEST_F(HttpClientTest, OpenReturnsAtTheHeadersAndTheBodyEndsCleanly) {
  mock.on("GET", "/s", MockResponse::events({"a", "b", "c"}, 20ms));
  auto got = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto s = co_await HttpClient{}.open(get("/s"));
    if (!s) co_return out;
    for (;;) {
      auto c = co_await s->next_chunk();
      if (!c) {
        out.push_back("error");
        break;
      }
      if (!*c) break;
      out.push_back(**c);
    }
    // After the end the stream keeps saying so.
    auto again = co_await s->next_chunk();
    // After the end, a further next_chunk must again succeed with an empty optional.
    if (!again || *again) out.push_back("not ended");
    co_return out;
  }());
  std::string joined;
  for (auto& p : got) joined += p;
  EXPECT_EQ(joined, "abc");
}

// An HTTP error status such as 529 is a successful result carrying its status and body; only
// transport failures are errors.
TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
  mock.on("GET", "/e", MockResponse::text(529, "overloaded", "text/plain"));
  auto res = fetch(HttpClient{}, get("/e"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 529);
  EXPECT_EQ(res->body, "overloaded");
}

// The server keeps the stream open after one piece. Leaving the coroutine destroys the stream, and
// the mock must then see the connection closed.
TEST_F(HttpClientTest, DroppingAStreamClosesTheConnection) {
  MockResponse r = MockResponse::events({"data: 1\n\n"});
  r.end = MockResponse::End::Hang;
  mock.on("GET", "/s", r);
  auto first = run([&]() -> Task<std::string> {
    auto s = co_await HttpClient{}.open(get("/s"));
    if (!s) co_return "";
    auto c = co_await s->next_chunk();
    co_return c&&* c ? **c : "";
  }());
  EXPECT_EQ(first, "data: 1\n\n");
  EXPECT_TRUE(mock.wait_client_gone(0, 2s));
}

TEST_F(HttpClientTest, CancellingAnAwaitingRequestClosesTheConnection) {
  MockResponse r;
  r.hang = true;
  mock.on("GET", "/hang", r);
  using namespace asio::experimental::awaitable_operators;
  auto which = run([&]() -> Task<std::size_t> {
    auto req = HttpClient{}.request(get("/hang"));
    // The || operator races the request against a 200 ms sleep and cancels the loser. Index 1
    // means the sleep won, and the cancelled request must close its connection.
    auto v = co_await (std::move(req) || sleep_for(200ms));
    co_return v.index();
  }());
  EXPECT_EQ(which, 1u);
  EXPECT_TRUE(mock.wait_client_gone(0, 2s));
}

TEST_F(HttpClientTest, SlowConsumerKeepsTheBufferBounded) {
  std::string body;
  // Each line is "line " plus eight digits plus a newline, 14 bytes in all. Lines are added until
  // the body reaches 3 MiB, 3145728 bytes.
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += fmt::format("line {:08}\n", i);
  mock.on("GET", "/big", MockResponse::text(200, body, "text/plain"));
  constexpr std::size_t limit = 32 * 1024;
  auto result = run([&]() -> Task<std::pair<std::string, std::size_t>> {
    // With a 32 KiB buffer and a consumer that sleeps 5 ms on every eighth chunk, no chunk handed
    // out may exceed 32 + 16 = 48 KiB, and the whole body must still arrive in order.
    HttpClient client(HttpClientConfig{.stream_buffer_bytes = limit});
    auto s = co_await client.open(get("/big"));
    std::string all;
    std::size_t largest = 0;
    if (!s) co_return std::pair{all, largest};
    for (int n = 0;; ++n) {
      auto c = co_await s->next_chunk();
      if (!c || !*c) break;
      largest = std::max(largest, (*c)->size());
      all += **c;
      // A consumer that falls behind now and then.
      if (n % 8 == 0) co_await sleep_for(5ms);
    }
    co_return std::pair{all, largest};
  }());
  EXPECT_EQ(result.first.size(), body.size());
  EXPECT_TRUE(result.first == body);
  // One write of libcurl (at most 16 KiB) may land on a buffer just under the limit.
  EXPECT_LE(result.second, limit + 16 * 1024);
}

TEST_F(HttpClientTest, ManyRequestsAtOnce) {
  // The handler echoes the request target, so each of the 24 concurrent bodies can be matched to
  // its index.
  mock.on("GET", "/n", [](const test::MockRequest& r) {
    return MockResponse::text(200, r.target, "text/plain");
  });
  constexpr int kCount = 24;
  auto bodies = run([&]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> out(kCount);
    // left and out live in this coroutine frame, which stays suspended on async_receive until the
    // last fetch_into sends. That keeps the raw pointers valid.
    std::atomic<int> left = kCount;
    // Capacity 1 lets the final try_send succeed even before the receiver waits.
    auto done = std::make_shared<Done>(ex, 1);
    HttpClient client;
    for (int i = 0; i < kCount; ++i) {
      spawn(ex, fetch_into(client, get(fmt::format("/n?i={}", i)), &out[i], &left, done), "req");
    }
    co_await done->async_receive(asio::use_awaitable);
    co_return out;
  }());
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(bodies[i], fmt::format("/n?i={}", i));
}

TEST_F(HttpClientTest, BodyPipeStreamsTheUploadAsItIsWritten) {
  mock.on("POST", "/up", MockResponse::json(200, "{}"));
  auto pipe = std::make_shared<HttpBodyPipe>();
  auto res = run([&]() -> Task<Result<HttpResponse, HttpError>> {
    auto ex = co_await asio::this_coro::executor;
    HttpRequest req = get("/up");
    req.method = "POST";
    req.headers = {{"Content-Type", "application/x-ndjson"}};
    req.body_pipe = pipe;
    auto ch = std::make_shared<Outcome>(ex, 1);
    spawn(ex, fetch_to(req, ch), "upload");
    for (int i = 0; i < 3; ++i) {
      // The doubled braces are fmt escapes, so i = 0 yields {"n":0} followed by a newline.
      std::string line = fmt::format("{{\"n\":{}}}\n", i);
      EXPECT_TRUE(co_await pipe->write(line));
      // Each line reaches the server before the next one is written.
      // Named, not a temporary inside the co_await expression (g++ 12).
      auto probe = [this, line] {
        return mock.wait_until([&](const std::vector<test::MockRequest>& rs) {
          return !rs.empty() && rs[0].body.find(line) != std::string::npos;
        });
      };
      // run_blocking runs the mock's blocking wait away from the coroutine's thread. An empty
      // result counts as the line not having arrived.
      auto arrived = co_await run_blocking(std::move(probe));
      EXPECT_TRUE(arrived.value_or(false)) << i;
    }
    pipe->finish();
    // The spawned request can finish only after finish() has ended the body; its result comes back
    // through ch.
    co_return co_await ch->async_receive(asio::use_awaitable);
  }());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  auto seen = mock.requests().at(0);
  EXPECT_TRUE(seen.complete);
  EXPECT_EQ(seen.body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
  ASSERT_NE(seen.header("transfer-encoding"), nullptr);
  // A body of unknown length streamed from the pipe is sent with chunked transfer encoding.
  EXPECT_EQ(*seen.header("transfer-encoding"), "chunked");
  // Once the request is over, writes report it.
  EXPECT_FALSE(run(pipe->write("late\n")));
}

TEST_F(HttpClientTest, BodyPipeWriterLearnsWhenTheRequestFails) {
  unsigned short closed_port = 0;
  {
    MockUpstream gone;
    closed_port = gone.port();
  }
  // The first 10-byte write succeeds before the request starts. After the request fails against
  // the closed port, a further write must report false.
  auto pipe = std::make_shared<HttpBodyPipe>(16);
  auto wrote_after_end = run([&]() -> Task<bool> {
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/up", closed_port);
    req.method = "POST";
    req.body_pipe = pipe;
    EXPECT_TRUE(co_await pipe->write("0123456789"));
    auto res = co_await HttpClient{}.request(req);
    EXPECT_FALSE(res);
    co_return co_await pipe->write("more");
  }());
  EXPECT_FALSE(wrote_after_end);
}

// A streamed request body that waits for its writer longer than the read
// time-out is not cut; once the body has ended, the time-out applies to
// waiting for the answer.
TEST_F(HttpClientTest, ReadTimeoutCountsOnlyAfterAStreamedBodyHasEnded) {
  // With a 100 ms read limit and 250 ms pauses between writes, the upload would be cut if the
  // limit counted while the body was still being written. /slow must then answer, and /hang must
  // time out after finish(), well within 5 s.
  MockResponse r;
  r.hang = true;
  mock.on("POST", "/slow", MockResponse::json(200, "{}"));
  mock.on("POST", "/hang", r);
  struct Case {
    const char* path;
    bool answered;
  };
  for (const Case c : {Case{"/slow", true}, Case{"/hang", false}}) {
    auto pipe = std::make_shared<HttpBodyPipe>();
    auto started = Clock::now();
    auto res = run([&]() -> Task<Result<HttpResponse, HttpError>> {
      auto ex = co_await asio::this_coro::executor;
      HttpRequest req = get(c.path);
      req.method = "POST";
      req.body_pipe = pipe;
      auto ch = std::make_shared<Outcome>(ex, 1);
      HttpClient client(HttpClientConfig{.read_timeout = 100ms});
      spawn(ex, fetch_with(client, req, ch), "upload");
      for (int i = 0; i < 3; ++i) {
        std::string line = fmt::format("{}\n", i);
        EXPECT_TRUE(co_await pipe->write(line));
        co_await sleep_for(250ms);  // the writer is quiet longer than the read time-out
      }
      pipe->finish();
      co_return co_await ch->async_receive(asio::use_awaitable);
    }());
    // In both cases all three lines reached the mock before the outcome was decided.
    EXPECT_EQ(mock.requests().back().body, "0\n1\n2\n") << c.path;
    if (c.answered) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->status, 200);
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().timed_out);
      EXPECT_LT(Clock::now() - started, 5s);
    }
  }
}

// A caller may run a request on an io_context of its own and destroy that
// context as soon as the request is done, while the client's thread may
// still be finishing the transfer.
TEST_F(HttpClientTest, CallerContextMayBeDestroyedRightAfterTheRequest) {
  mock.on("GET", "/x", MockResponse::text(200, "x", "text/plain"));
  struct Case {
    std::string name;
    bool strand;
  };
  for (const Case& c : std::vector<Case>{{"plain context", false}, {"strand", true}}) {
    // 300 rounds per variant repeat the race between the context being destroyed and the client's
    // thread finishing the transfer.
    for (int i = 0; i < 300; ++i) {
      std::optional<asio::io_context> ctx(std::in_place);
      Executor ex = c.strand ? Executor(asio::make_strand(*ctx)) : Executor(ctx->get_executor());
      auto done = asio::co_spawn(ex, HttpClient{}.request(get("/x")), asio::use_future);
      ctx->run();
      // The executor, which may be a strand, is reset before the context is destroyed, so no
      // executor refers to a destroyed context. The future still holds the result afterwards.
      ex = Executor{};
      ctx.reset();
      auto res = done.get();
      ASSERT_TRUE(res) << c.name << " " << i << ": " << res.error().message;
      EXPECT_EQ(res->body, "x") << c.name;
    }
  }
}

TEST_F(HttpClientTest, DestroyingTheCallersContextAbortsAPendingRequest) {
  MockResponse r;
  r.hang = true;
  mock.on("GET", "/hang", r);
  {
    asio::io_context ctx;
    // The request hangs. Stopping the context and destroying it at the end of the block must close
    // the connection.
    asio::co_spawn(ctx, HttpClient{}.request(get("/hang")), asio::detached);
    std::thread runner([&ctx] { ctx.run(); });
    EXPECT_TRUE(mock.wait_for_requests(1));
    ctx.stop();
    runner.join();
  }
  EXPECT_TRUE(mock.wait_client_gone(0, 2s));
}

// --- proxies ------------------------------------------------------------------
// The proxy variables are read from the environment, so these cases run in a
// process of their own.

int proxy_cases() {
  test::MockUpstream origin;  // also clears the proxy variables
  test::MockUpstream proxy;
  origin.on("GET", "/x", MockResponse::text(200, "origin", "text/plain"));
  // Only a proxy is asked for another host: it gets the whole address.
  const std::string other = fmt::format("http://127.0.0.2:{}/x", origin.port());
  proxy.on("GET", other, MockResponse::text(200, "proxy", "text/plain"));

  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    bool use_env_proxy;
    std::string url;
    std::string expected;  // the body, or "unreachable"
  };
  const std::string p = proxy.url();
  const std::string loopback = origin.url("/x");
  const std::string localhost = fmt::format("http://localhost:{}/x", origin.port());
  const std::vector<Case> cases = {
      {"another host goes through the proxy", {{"http_proxy", p}}, true, other, "proxy"},
      {"a loopback address skips it", {{"http_proxy", p}}, true, loopback, "origin"},
      {"localhost skips it", {{"http_proxy", p}}, true, localhost, "origin"},
      {"all_proxy is used too", {{"all_proxy", p}}, true, other, "proxy"},
      {"no_proxy of the environment still applies",
       {{"http_proxy", p}, {"no_proxy", "example.com, 127.0.0.2"}},
       true,
       other,
       "unreachable"},
      {"so does NO_PROXY",
       {{"http_proxy", p}, {"NO_PROXY", "127.0.0.2"}},
       true,
       other,
       "unreachable"},
      {"no_proxy * turns proxies off",
       {{"http_proxy", p}, {"no_proxy", "*"}},
       true,
       other,
       "unreachable"},
      {"a client without proxies ignores the environment",
       {{"http_proxy", p}, {"all_proxy", p}},
       false,
       other,
       "unreachable"},
      {"and still reaches loopback", {{"http_proxy", p}}, false, loopback, "origin"},
  };
  Runtime rt(2);
  int failures = 0;
  for (const Case& c : cases) {
    test::clear_proxy_env();
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    std::size_t proxied_before = proxy.request_count();
    HttpClient client(HttpClientConfig{.total_timeout = 5s, .use_env_proxy = c.use_env_proxy});
    HttpRequest req;
    req.url = c.url;
    auto res = rt.block_on(client.request(req));
    // Any error other than Unreachable becomes "failed: …", which never equals an expected value.
    std::string got = res ? res->body
                      : res.error().kind == HttpErrorKind::Unreachable
                          ? "unreachable"
                          : "failed: " + res.error().message;
    bool proxied = proxy.request_count() > proxied_before;
    if (got != c.expected || proxied != (c.expected == "proxy")) {
      std::fprintf(stderr, "%s: got %s, proxy used: %d\n", c.name.c_str(), got.c_str(),
                   proxied ? 1 : 0);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

TEST(HttpClientProxy, LoopbackBypassesProxiesAndOtherHostsFollowTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT runs the cases in a separate process, so the setenv calls never reach other tests.
  // The threadsafe style starts that process afresh instead of forking one that already runs
  // threads, and std::_Exit ends it without running destructors.
  EXPECT_EXIT(std::_Exit(proxy_cases()), testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientTest, StatusTexts) {
  // Known codes get their reason phrase; 529 comes back as the bare number.
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(529), "529");
}

}  // namespace
}  // namespace wm
