/*
 * Tests posting job results to the mock service. post_result_with_retry and its wrappers build the
 * result URL from the job and attempt ids, send a JSON body with bearer token and content type,
 * and add bridgeConnectionId when one is given. Some statuses and unreachable services are
 * retried, with doubling waits recorded by a VirtualTime. Each post ends as Delivered, Refused or
 * GaveUp. The URL helpers' percent-encoding and the overload refusal body are also checked
 * directly.
 */
#include "daemon/bridge/results.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bridge_test_support.hpp"
#include "support/mock_job_service.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::kResultPath;
using test::MockJobService;
using test::MockResponse;

class ResultPostTest : public ::testing::Test {
 protected:
  ResultPostTest() { http_global_init(); }

  // A shortcut for the common call, using job id "job-1" and no attempt or connection id unless
  // given.
  PostOutcome post_job(Json body, std::optional<std::string> attempt = std::nullopt,
                       std::optional<std::string> conn = std::nullopt, std::string job = "job-1") {
    return rt.block_on(post_result_with_retry(HttpClient{}, test::bridge_config(svc.url()),
                                              std::move(job), std::move(body), std::move(attempt),
                                              std::move(conn), test::virtual_retry(vt)));
  }

  MockJobService svc;
  // virtual_retry(vt) makes the retry policy wait through this object, which records each
  // requested wait; slept() returns them in order.
  std::shared_ptr<test::VirtualTime> vt = std::make_shared<test::VirtualTime>();
  Runtime rt{2};
};

TEST_F(ResultPostTest, DeliveredFirstTimeWithHeadersAndConnectionId) {
  Json body = {{"ok", true}, {"result", {{"text", "hi"}}}};
  EXPECT_EQ(post_job(body, "att-1", "conn-1"), PostOutcome::Delivered);
  auto posts = svc.requests(kResultPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/bridge/jobs/result?jobId=job-1&bridgeAttemptId=att-1");
  ASSERT_NE(posts[0].header("authorization"), nullptr);
  EXPECT_EQ(*posts[0].header("authorization"), std::string("Bearer ") + test::kTestToken);
  ASSERT_NE(posts[0].header("content-type"), nullptr);
  EXPECT_EQ(*posts[0].header("content-type"), "application/json");
  // The connection id is merged into the posted body, whose keys come out in sorted order.
  EXPECT_EQ(posts[0].body, R"({"bridgeConnectionId":"conn-1","ok":true,"result":{"text":"hi"}})");
  // A post delivered on the first try asks for no wait at all.
  EXPECT_TRUE(vt->slept().empty());
}

TEST_F(ResultPostTest, FailureWithoutConnectionIdHasNoSuchKey) {
  auto outcome = rt.block_on(post_failure_result(HttpClient{}, test::bridge_config(svc.url()), "j",
                                                 "daemon_unavailable", "gone", std::nullopt,
                                                 std::nullopt, test::virtual_retry(vt)));
  EXPECT_EQ(outcome, PostOutcome::Delivered);
  auto posts = svc.requests(kResultPath);
  ASSERT_EQ(posts.size(), 1u);
  // Without an attempt id the query has only jobId; without a connection id the body has no
  // bridgeConnectionId key.
  EXPECT_EQ(posts[0].target, "/bridge/jobs/result?jobId=j");
  EXPECT_EQ(posts[0].body, R"({"errorCode":"daemon_unavailable","errorDetail":"gone","ok":false})");
}

TEST_F(ResultPostTest, RetriesByStatusWithDoublingWaitsUntilAboutSixtySeconds) {
  // The waits double from 250ms, and the last is cut so that all of them add up to 60 s. The first
  // seven sum to 31750ms, and 60000 - 31750 = 28250. Eight waits allow nine posts.
  const std::vector<milliseconds> all_waits = {250ms,  500ms,  1000ms,  2000ms,
                                               4000ms, 8000ms, 16000ms, 28250ms};
  struct Case {
    const char* name;
    std::vector<unsigned> statuses;  // answers before the service's 200s
    std::size_t posts;
    PostOutcome outcome;
    std::vector<milliseconds> waits;
  };
  // 503, 429, 408, 502 and 500 are retried, while 404 and 409 end the post as Refused at once.
  // Even after a retried 500, a 409 still ends it as Refused after one wait.
  const Case cases[] = {
      {"503 twice then ok", {503, 503}, 3, PostOutcome::Delivered, {250ms, 500ms}},
      {"429 once then ok", {429}, 2, PostOutcome::Delivered, {250ms}},
      {"408 once then ok", {408}, 2, PostOutcome::Delivered, {250ms}},
      {"a one-second outage",
       {502, 502, 502, 502},
       5,
       PostOutcome::Delivered,
       {250ms, 500ms, 1000ms, 2000ms}},
      {"404 is not retried", {404}, 1, PostOutcome::Refused, {}},
      {"409 after a 500 ends it", {500, 409}, 2, PostOutcome::Refused, {250ms}},
      {"500 for ever", std::vector<unsigned>(20, 500), 9, PostOutcome::GaveUp, all_waits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockJobService s;
    // Each status is scripted as a single failure, in order, so the nth post receives statuses[n]
    // and later posts get the default 200.
    for (unsigned st : c.statuses) s.fail_next(kResultPath, 1, st, fmt::format("busy {}", st));
    auto v = std::make_shared<test::VirtualTime>();
    auto outcome = rt.block_on(post_result_with_retry(HttpClient{}, test::bridge_config(s.url()),
                                                      "j", Json{{"ok", true}}, std::nullopt,
                                                      std::nullopt, test::virtual_retry(v)));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(s.requests(kResultPath).size(), c.posts);
    EXPECT_EQ(v->slept(), c.waits);
  }
}

TEST_F(ResultPostTest, UnreachableServiceIsRetriedThenGivenUp) {
  std::string closed_url;
  {
    MockJobService gone;
    closed_url = gone.url();
  }
  auto outcome = rt.block_on(post_session_result(
      HttpClient{}, test::bridge_config(closed_url), closed_url + "/bridge/jobs/result?jobId=j",
      "j", Json{{"ok", false}}, "cancel", test::virtual_retry(vt)));
  EXPECT_EQ(outcome, PostOutcome::GaveUp);
  // An unreachable service is retried with the same eight waits as a failing status before the
  // post gives up.
  EXPECT_EQ(vt->slept().size(), 8u);
}

TEST_F(ResultPostTest, MaxAttemptsFollowsThePolicy) {
  ResultRetry r;
  EXPECT_EQ(r.max_attempts(), 9u);
  // 250 + 500 = 750 fits within the limit, but the next wait of 1000 would pass it, so two waits
  // allow three attempts.
  r.give_up_after = 750ms;  // the first two waits only: three attempts
  EXPECT_EQ(r.max_attempts(), 3u);
}

TEST_F(ResultPostTest, QueryValuesAreEncodedAndOrdinaryIdsUnchanged) {
  struct Case {
    std::string job;
    std::optional<std::string> attempt;
    std::string query;
  };
  // Letters, digits and - _ . : ~ pass through unchanged, while &, space, =, /, # and ? are
  // escaped. é is escaped as its two UTF-8 bytes, and an empty job id still yields "jobId=".
  const Case cases[] = {
      {"job-123_x.y:z~", "att-7", "jobId=job-123_x.y:z~&bridgeAttemptId=att-7"},
      {"a&b c", "t=1&x", "jobId=a%26b%20c&bridgeAttemptId=t%3D1%26x"},
      {"é/#?", std::nullopt, "jobId=%C3%A9%2F%23%3F"},
      {"", std::nullopt, "jobId="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_url("http://h", c.job, c.attempt), "http://h/bridge/jobs/result?" + c.query);
    EXPECT_EQ(bridge_job_url("http://h", "events", c.job, c.attempt),
              "http://h/bridge/jobs/events?" + c.query);
  }
  // The service reads the ids back unchanged.
  EXPECT_EQ(post_job(Json{{"ok", true}}, "t=1&x", std::nullopt, "a&b c"), PostOutcome::Delivered);
  auto posts = svc.requests(kResultPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(test::query_param(posts[0], "jobId"), "a&b c");
  EXPECT_EQ(test::query_param(posts[0], "bridgeAttemptId"), "t=1&x");
  // Exactly two parameters: the escaped & and = in the ids did not split the query.
  EXPECT_EQ(test::query_params(posts[0]).size(), 2u);
}

TEST_F(ResultPostTest, RefusalOverTheCap) {
  struct Case {
    std::optional<std::string> conn;
    std::optional<std::string> attempt;
    std::string body;
    std::string target;
  };
  // An overload refusal posts ok false with errorCode "overloaded" and a detail naming active and
  // cap. Unlike post_failure_result, it writes bridgeConnectionId as null when there is none.
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       R"({"bridgeConnectionId":null,"errorCode":"overloaded","errorDetail":"bridge overload: 3 active >= cap 3","ok":false})",
       "/bridge/jobs/result?jobId=j9"},
      {"c-2", "a-2",
       R"({"bridgeConnectionId":"c-2","errorCode":"overloaded","errorDetail":"bridge overload: 3 active >= cap 3","ok":false})",
       "/bridge/jobs/result?jobId=j9&bridgeAttemptId=a-2"},
  };
  for (const auto& c : cases) {
    MockJobService s;
    // Both active and cap are 3, which appear as "3 active >= cap 3" in the detail.
    rt.block_on(refuse_job_overloaded(test::bridge_config(s.url()), "j9", c.attempt, c.conn, 3, 3,
                                      test::virtual_retry(vt)));
    auto posts = s.requests(kResultPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, c.body);
    EXPECT_EQ(posts[0].target, c.target);
  }
}

}  // namespace
}  // namespace wm
