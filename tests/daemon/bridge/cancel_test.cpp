/*
 * Tests cancelling bridge jobs. Each test starts a job through start_registered_job whose body
 * blocks on a latch, sends a cancel message through parse_cancel_request and handle_cancel, and
 * checks the acknowledgement and result requests the mock job service receives. The fixture shares
 * one runtime, one registry and one config pointing at that service. Flags record whether the body
 * started, unwound and posted its own result, so a test can tell an aborted body from one that
 * finished. handle_cancel returns true only when it aborted a running job. A job that is already
 * finishing, an older attempt or an unknown id gets a not_active acknowledgement instead.
 */
#include "daemon/bridge/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/latch.hpp"
#include "bridge_test_support.hpp"
#include "support/mock_job_service.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::kCancelAckPath;
using test::kResultPath;
using test::MockJobService;

// Written by the job body on the runtime's threads and read by the test thread, so each flag is
// atomic.
struct Flags {
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> posted{false};
};

// Lives in the job's coroutine frame, and its destructor sets unwound when that frame is
// destroyed. This also happens when a cancel stops the body while it is still waiting.
struct Unwind {
  std::shared_ptr<Flags> f;
  ~Unwind() { f->unwound = true; }
};

// A job that streams until `stream_end` opens, then finishes: claims its
// end and posts its own result, unless a cancel stopped it first.
Task<void> job_body(std::shared_ptr<const BridgeConfig> config, std::shared_ptr<Flags> f,
                    LatchReceiver stream_end, JobRunPtr run) {
  Unwind u{f};
  f->started = true;
  // Waits with no deadline, so only an opened latch or a stopped job gets the body past this
  // point.
  co_await stream_end.wait_until(Clock::time_point::max());
  // If begin_finishing returns false, a cancel has already claimed the job's end, so the body
  // leaves without posting. The finishing test relies on the body winning this claim so that a
  // later cancel is not_active.
  if (!run->begin_finishing()) co_return;
  Json body = Json::object();
  body["ok"] = true;
  // Posts the body's own success result with retries and passes the attempt id along.
  co_await post_result_with_retry(HttpClient{}, config, run->job_id(), std::move(body),
                                  run->attempt_id(), std::nullopt);
  f->posted = true;
}

class CancelTest : public ::testing::Test {
 protected:
  // Runs the global HTTP setup before any test body sends requests.
  CancelTest() { http_global_init(); }

  // Registers and launches the job, then waits up to five seconds for the body to start, so a
  // cancel never arrives before the job is running. The config is copied into the lambda, so the
  // body keeps it alive.
  JobRunPtr start(std::string id, std::optional<std::string> attempt, std::shared_ptr<Flags> f,
                  LatchReceiver stream_end) {
    auto cfg = config;
    auto run = start_registered_job(
        rt.executor(), registry, std::move(id), "interactive", std::move(attempt),
        [cfg, f, stream_end](JobRunPtr r) { return job_body(cfg, f, stream_end, std::move(r)); });
    EXPECT_TRUE(test::eventually([&] { return f->started.load(); }));
    return run;
  }

  // Parses the JSON cancel message, failing the test on a parse error, and hands it to
  // handle_cancel. The return value is true only when a running job was aborted.
  bool cancel(const char* data) {
    auto req = parse_cancel_request(data);
    EXPECT_TRUE(req) << data;
    return handle_cancel(rt.executor(), *registry, config, std::move(*req));
  }

  // Declared first, so the mock service is destroyed last, after the runtime whose jobs send it
  // requests. config reads svc.url(), so svc must also come before it.
  MockJobService svc;
  Runtime rt{2};
  std::shared_ptr<JobRegistry> registry = std::make_shared<JobRegistry>();
  std::shared_ptr<const BridgeConfig> config = test::bridge_config(svc.url());
};

// Cancelling a running job returns true and removes its registry entry at once. The body then
// unwinds, and one aborted acknowledgement and one job_cancelled result follow. Both carry the
// bearer token and the default detail user_cancel, with null connection and request ids because
// the message has none.
TEST_F(CancelTest, RunningJobIsAbortedAcknowledgedAndItsResultSaysSo) {
  auto f = std::make_shared<Flags>();
  auto [tx, rx] = make_latch();
  start("job-1", std::nullopt, f, rx);
  EXPECT_TRUE(cancel(R"({"jobId": "job-1"})"));
  EXPECT_EQ(registry->size(), 0u);
  ASSERT_TRUE(test::eventually([&] { return f->unwound.load(); }));

  // Waits until the first result request has completed before reading the recorded requests.
  ASSERT_TRUE(svc.wait_complete(kResultPath, 0));
  auto acks = svc.requests(kCancelAckPath);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].target, "/bridge/jobs/cancel_ack?jobId=job-1");
  EXPECT_EQ(*acks[0].header("authorization"), std::string("Bearer ") + test::kTestToken);
  EXPECT_EQ(
      acks[0].body,
      R"({"ackState":"aborted","bridgeConnectionId":null,"cancelRequestId":null,"detail":"user_cancel"})");
  auto results = svc.requests(kResultPath);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].target, "/bridge/jobs/result?jobId=job-1");
  EXPECT_EQ(
      results[0].body,
      R"({"bridgeConnectionId":null,"errorCode":"job_cancelled","errorDetail":"user_cancel","ok":false})");

  // The stopped job posts nothing even if its stream would have ended, and
  // a second cancel finds nothing.
  tx.open();
  // Nothing is registered any more, so this second cancel returns false but still sends an
  // acknowledgement, now not_active. The body that was already unwound never posts, even though
  // the latch is open.
  EXPECT_FALSE(cancel(R"({"jobId": "job-1", "reason": "again"})"));
  ASSERT_TRUE(svc.wait_complete(kCancelAckPath, 1));
  EXPECT_EQ(test::json_body(svc.requests(kCancelAckPath)[1])["ackState"], "not_active");
  EXPECT_FALSE(f->posted);
  EXPECT_EQ(svc.requests(kResultPath).size(), 1u);
}

// The first result post gets a 503, so the body is still retrying when the cancel arrives. The
// body has already claimed its end, so the cancel is not_active and echoes the connection and
// request ids. Every result posted is the body's own ok result.
TEST_F(CancelTest, CancelOfAFinishingJobIsNotActiveAndTheResultIsPostedOnce) {
  auto f = std::make_shared<Flags>();
  auto [tx, rx] = make_latch();
  svc.fail_next(kResultPath, 1, 503);  // keeps the job posting for a moment
  auto run = start("job-2", "att-1", f, rx);
  tx.open();
  // Once one result request has arrived, the body has passed begin_finishing.
  ASSERT_TRUE(svc.wait_requests(kResultPath, 1));
  EXPECT_TRUE(run->finishing());
  EXPECT_FALSE(cancel(R"({"jobId": "job-2", "bridgeConnectionId": "c", "cancelRequestId": "q"})"));
  ASSERT_TRUE(svc.wait_complete(kCancelAckPath, 0));
  auto ack = svc.requests(kCancelAckPath)[0];
  EXPECT_EQ(ack.target, "/bridge/jobs/cancel_ack?jobId=job-2");
  EXPECT_EQ(
      ack.body,
      R"({"ackState":"not_active","bridgeConnectionId":"c","cancelRequestId":"q","detail":"user_cancel"})");
  ASSERT_TRUE(test::eventually([&] { return f->posted.load(); }));
  // Here the registry entry disappears only after the body returns, whereas the aborted job was
  // removed from the registry as soon as it was cancelled.
  ASSERT_TRUE(test::eventually([&] { return registry->size() == 0; }));
  auto results = svc.requests(kResultPath);
  ASSERT_EQ(results.size(), 2u);  // the 503 and its retry: one result, no cancel result
  for (const auto& r : results) EXPECT_EQ(test::json_body(r)["ok"], true);
}

// A cancel that names attempt att-1 does not match the running att-2: it is not_active, and the
// job stays registered and running. The matching cancel aborts the job, its reason becomes the
// result's errorDetail, and both request targets carry the attempt id.
TEST_F(CancelTest, CancelOfAnOlderAttemptLeavesTheNewerRunning) {
  auto f = std::make_shared<Flags>();
  auto [tx, rx] = make_latch();
  start("job-3", "att-2", f, rx);
  EXPECT_FALSE(cancel(R"({"jobId": "job-3", "bridgeAttemptId": "att-1"})"));
  ASSERT_TRUE(svc.wait_complete(kCancelAckPath, 0));
  auto ack = svc.requests(kCancelAckPath)[0];
  EXPECT_EQ(ack.target, "/bridge/jobs/cancel_ack?jobId=job-3&bridgeAttemptId=att-1");
  EXPECT_EQ(test::json_body(ack)["ackState"], "not_active");
  EXPECT_EQ(registry->size(), 1u);
  EXPECT_FALSE(f->unwound);

  EXPECT_TRUE(cancel(R"({"jobId": "job-3", "bridgeAttemptId": "att-2", "reason": "stop"})"));
  ASSERT_TRUE(svc.wait_complete(kResultPath, 0));
  auto result = svc.requests(kResultPath)[0];
  EXPECT_EQ(result.target, "/bridge/jobs/result?jobId=job-3&bridgeAttemptId=att-2");
  EXPECT_EQ(test::json_body(result)["errorDetail"], "stop");
  ASSERT_TRUE(test::eventually([&] { return f->unwound.load(); }));
}

// The acknowledgement gets a 404, yet handle_cancel still returns true and the job_cancelled
// result is still posted. Only one acknowledgement request is recorded.
TEST_F(CancelTest, RefusedAcknowledgementStillPostsTheResult) {
  auto f = std::make_shared<Flags>();
  auto [tx, rx] = make_latch();
  svc.fail_next(kCancelAckPath, 1, 404, "no such job");
  start("job-4", std::nullopt, f, rx);
  EXPECT_TRUE(cancel(R"({"jobId": "job-4"})"));
  ASSERT_TRUE(svc.wait_complete(kResultPath, 0));
  EXPECT_EQ(svc.requests(kCancelAckPath).size(), 1u);
  EXPECT_EQ(test::json_body(svc.requests(kResultPath)[0])["errorCode"], "job_cancelled");
}

// For an unknown id, cancel_job reports NotActive, and send_cancel_ack with aborted set to false
// posts a not_active acknowledgement. The id is percent-encoded in the query, so a&b becomes
// a%26b. No result is posted.
TEST_F(CancelTest, CancelOfAnUnknownJobIsAcknowledgedWithoutResult) {
  EXPECT_EQ(registry->cancel_job("a&b", std::nullopt), CancelOutcome::NotActive);
  auto req = parse_cancel_request(R"({"jobId": "a&b"})");
  ASSERT_TRUE(req);
  // block_on runs the acknowledgement coroutine to completion before the requests are checked.
  rt.block_on(send_cancel_ack(std::move(*req), config, /*aborted=*/false));
  auto acks = svc.requests(kCancelAckPath);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].target, "/bridge/jobs/cancel_ack?jobId=a%26b");
  EXPECT_EQ(test::json_body(acks[0])["ackState"], "not_active");
  EXPECT_TRUE(svc.requests(kResultPath).empty());
}

}  // namespace
}  // namespace wm
