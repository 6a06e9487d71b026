// The shared job-service mock: the bridge tests rely on its stream, its
// scripted answers and its line-by-line recording of uploads.
#include "support/mock_job_service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "base/sse.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::MockJobService;

// Each test gets its own MockJobService and a Runtime built with 2.
class MockJobServiceTest : public ::testing::Test {
 protected:
  MockJobServiceTest() { http_global_init(); }
  MockJobService svc;
  Runtime rt{2};
};

// Opens the connect stream, pushes three events and an end from a blocking helper, then reads
// until the stream ends. It expects exactly connected, message and reconnect, in that order, and
// one recorded connect whose capabilities query reads back as "x".
TEST_F(MockJobServiceTest, StreamCarriesPushedEventsUntilEnded) {
  auto events = rt.block_on([&]() -> Task<std::vector<SseEvent>> {
    HttpRequest req;
    req.url = svc.url("/bridge/connect?capabilities=x");
    auto stream = co_await HttpClient{}.open(req);
    EXPECT_TRUE(stream);
    std::vector<SseEvent> out;
    // The EXPECT above already marks the failure; returning an empty list lets the size ASSERT
    // stop the test instead of dereferencing a missing stream.
    if (!stream) co_return out;
    // Pushed from another thread while the stream is open.
    auto pusher = [this] {
      svc.send_connected("c-1");
      // An empty event name is expected to come out of the parser as the type "message", as
      // checked below.
      svc.send_event("", "plain");
      svc.send_reconnect();
      // Ending the stream is what lets the read loop below reach its end.
      svc.end_stream();
      return true;
    };
    // All pushes are done before the first chunk is read, so the loop reads events that were sent
    // earlier.
    co_await run_blocking(std::move(pusher));
    SseParser parser;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      // The loop stops on a read error or on a chunk that holds no value, which the test treats as
      // the end of the stream.
      if (!chunk || !*chunk) break;
      EXPECT_TRUE(parser.feed(**chunk, out));
    }
    co_return out;
  }());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "connected");
  // The connected event's data is JSON carrying the id given to send_connected.
  EXPECT_EQ(events[0].data, R"({"bridgeConnectionId":"c-1"})");
  EXPECT_EQ(events[1].event, "message");
  EXPECT_EQ(events[2].event, "reconnect");
  EXPECT_EQ(svc.connect_count(), 1u);
  auto connects = svc.requests(test::kConnectPath);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(test::query_param(connects[0], "capabilities"), "x");
}

TEST_F(MockJobServiceTest, ScriptedAnswersThenDefaultAndDecodedQuery) {
  // Two 503 answers are scripted for the result path, and the third post falls back to the default
  // 200.
  svc.fail_next(test::kResultPath, 2, 503, "busy");
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.method = "POST";
    req.url = svc.url("/bridge/jobs/result?jobId=a%26b%20c&bridgeAttemptId=t1");
    req.body = R"({"ok":true})";
    auto res = rt.block_on(HttpClient{}.request(req));
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
  auto posts = svc.requests(test::kResultPath);
  ASSERT_EQ(posts.size(), 3u);
  // query_param decodes the escapes (%26 to &, %20 to space), while raw_query keeps the query
  // exactly as it was sent.
  EXPECT_EQ(test::query_param(posts[0], "jobId"), "a&b c");
  EXPECT_EQ(test::raw_query(posts[0]), "jobId=a%26b%20c&bridgeAttemptId=t1");
  EXPECT_EQ(test::json_body(posts[2])["ok"], true);
}

TEST_F(MockJobServiceTest, FailedConnectsThenScriptedStream) {
  svc.fail_next_connects(1, 401, "no such device");
  // end=true ends the scripted stream after its events, so a plain request can read the whole
  // body.
  svc.script_next_connect({test::sse_event("heartbeat", "{}")}, /*end=*/true);
  HttpRequest req;
  req.url = svc.url("/bridge/connect");
  auto first = rt.block_on(HttpClient{}.request(req));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(first->body, "no such device");
  auto second = rt.block_on(HttpClient{}.request(req));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // sse_event writes the "event:" line, the "data:" line and a blank line that closes the event.
  EXPECT_EQ(second->body, "event: heartbeat\ndata: {}\n\n");
  // The refused connect is counted too, which makes two.
  EXPECT_EQ(svc.connect_count(), 2u);
}

TEST_F(MockJobServiceTest, UploadIsRecordedLineByLineAsItArrives) {
  auto pipe = std::make_shared<HttpBodyPipe>();
  auto status = rt.block_on([&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    HttpRequest req;
    req.method = "POST";
    req.url = svc.url("/bridge/jobs/events?jobId=j1");
    req.body_pipe = pipe;
    // A channel with room for one carries the status from the spawned request task back to this
    // coroutine; 0 marks a request that failed.
    auto done = std::make_shared<
        asio::experimental::concurrent_channel<void(boost::system::error_code, int)>>(ex, 1);
    // The request is spawned rather than awaited here, since its body only ends at pipe->finish()
    // below, which this coroutine has yet to call.
    spawn(
        ex,
        [](HttpRequest r, decltype(done) d) -> Task<void> {
          auto res = co_await HttpClient{}.request(std::move(r));
          d->try_send(boost::system::error_code{}, res ? res->status : 0);
        }(req, done),
        "upload");
    for (int i = 0; i < 3; ++i) {
      // The braces are doubled for fmt, so i = 0 writes {"seq":0} and a line feed.
      EXPECT_TRUE(co_await pipe->write(fmt::format("{{\"seq\":{}}}\n", i)));
      auto probe = [this, i] {
        // The predicate holds once the latest recorded request has i + 1 body lines, checked from
        // a blocking thread.
        return svc.http().wait_until([i](const std::vector<test::MockRequest>& rs) {
          return !rs.empty() && test::body_lines(rs.back()).size() == static_cast<size_t>(i + 1);
        });
      };
      auto arrived = co_await run_blocking(std::move(probe));
      EXPECT_TRUE(arrived.value_or(false)) << i;
      // Each line is already on record while the upload is still marked incomplete.
      EXPECT_FALSE(svc.requests(test::kEventsPath).at(0).complete);
    }
    // Finishing the pipe ends the body, so the request can complete and send its status over the
    // channel.
    pipe->finish();
    co_return co_await done->async_receive(asio::use_awaitable);
  }());
  EXPECT_EQ(status, 200);
  auto up = svc.requests(test::kEventsPath).at(0);
  EXPECT_TRUE(up.complete);
  EXPECT_EQ(test::body_lines(up),
            (std::vector<std::string>{R"({"seq":0})", R"({"seq":1})", R"({"seq":2})"}));
}

TEST_F(MockJobServiceTest, UploadCanBeCutMidBody) {
  // The mock is told to cut the next upload after 2; the test then expects the request to fail
  // with at least two lines recorded.
  svc.cut_next_upload_after(2);
  auto pipe = std::make_shared<HttpBodyPipe>();
  auto res = rt.block_on([&]() -> Task<Result<HttpResponse, HttpError>> {
    auto ex = co_await asio::this_coro::executor;
    HttpRequest req;
    req.method = "POST";
    req.url = svc.url("/bridge/jobs/events?jobId=j1");
    req.body_pipe = pipe;
    using Out = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            Result<HttpResponse, HttpError>)>;
    auto done = std::make_shared<Out>(ex, 1);
    spawn(
        ex,
        [](HttpRequest r, std::shared_ptr<Out> d) -> Task<void> {
          auto res = co_await HttpClient{}.request(std::move(r));
          d->try_send(boost::system::error_code{}, std::move(res));
        }(req, done),
        "upload");
    // Written until the request has failed.
    for (int i = 0; i < 1000; ++i) {
      // A false from write ends the loop; the bound of 1000 keeps it finite if the cut never shows
      // up on the writer's side.
      bool ok = co_await pipe->write(fmt::format("{{\"seq\":{}}}\n", i));
      if (!ok) break;
    }
    pipe->finish();
    co_return co_await done->async_receive(asio::use_awaitable);
  }());
  EXPECT_FALSE(res);
  auto up = svc.requests(test::kEventsPath).at(0);
  // The cut upload stays marked incomplete, yet the lines that arrived before the cut are kept.
  EXPECT_FALSE(up.complete);
  EXPECT_GE(test::body_lines(up).size(), 2u);
}

}  // namespace
}  // namespace wm
