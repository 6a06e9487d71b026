/*
 * Drives run_bridge_session and run_bridge_supervisor against a MockJobService that scripts the
 * SSE connect stream and records every HTTP request. The fixture replaces the job runner with
 * fake_job, which records each assignment and then parks on one shared latch, so tests can count
 * running jobs, read the registry and choose when results get posted. A session either runs to its
 * end with block_on or is spawned with start_session, after which the test feeds events through
 * the mock and polls the done flag. Supervisor tests swap the back-off sleep for recorded_sleep,
 * which logs each requested delay without waiting and parks once a set count is reached.
 */
#include "daemon/bridge/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/latch.hpp"
#include "bridge_test_support.hpp"
#include "daemon/bridge/supervisor.hpp"
#include "support/mock_job_service.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::kConnectPath;
using test::kHeartbeatPath;
using test::kResultPath;
using test::MockJobService;
using test::sse_event;

// Expected verbatim twice per handshake: once as the capabilities query value and once as the
// x-wm2-bridge-capabilities header.
constexpr const char* kCaps =
    "wm2.bridge.tui_status_events.v1,wm2.bridge.event_ack_resume.v1,"
    "wm2.bridge.capacity_metadata.v1";

// Jobs as the dispatcher would run them: each waits until released, then
// posts its result.
struct FakeJobs {
  // Guards started and lanes, which fake_job appends to from runtime threads while the test reads
  // them.
  std::mutex mu;
  std::vector<JobAssign> started;
  // Parallel to started: lanes[i] is the lane of started[i], since both are pushed under one lock.
  std::vector<std::string> lanes;
  // One latch for every fake job: opening it once releases all parked jobs together, including
  // ones started later.
  LatchSender release_tx;
  LatchReceiver release_rx;
  FakeJobs() { std::tie(release_tx, release_rx) = make_latch(); }
  std::size_t count() {
    std::lock_guard lk(mu);
    return started.size();
  }
};

// Records the job first, so the test can see it as running before any result exists, then holds it
// until the test opens the release latch.
Task<void> fake_job(std::shared_ptr<FakeJobs> jobs, std::shared_ptr<const BridgeConfig> config,
                    JobAssign job, JobRunPtr run) {
  {
    std::lock_guard lk(jobs->mu);
    jobs->started.push_back(job);
    jobs->lanes.push_back(run->lane());
  }
  // A deadline of time_point::max() means the job waits for the latch alone, with no timeout.
  co_await jobs->release_rx.wait_until(Clock::time_point::max());
  // When begin_finishing returns false the job posts nothing; in the cancel test this leaves the
  // cancel result as the only result for that job.
  if (!run->begin_finishing()) co_return;
  Json body = Json::object();
  body["ok"] = true;
  co_await post_result_with_retry(HttpClient{}, config, job.jobId, std::move(body),
                                  job.bridgeAttemptId, job.bridgeConnectionId);
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    http_global_init();
    ctx.config = test::bridge_config(svc.url(), 0);
    ctx.version = "1.1.54";
    // The lambda captures copies of the shared pointers, so it keeps FakeJobs and this config
    // alive for as long as the context holds it; a later with_config does not change the config
    // the fake jobs post results with.
    auto jobs_ = jobs;
    auto cfg = ctx.config;
    ctx.run_job = [jobs_, cfg](JobAssign job, JobRunPtr run) {
      return fake_job(jobs_, cfg, std::move(job), std::move(run));
    };
    // An hour-long interval keeps periodic heartbeats out of every test that doesn't shorten it,
    // so each heartbeat seen comes from a stream event.
    ctx.heartbeat.interval = 1h;
  }
  // Frees any job still parked on the latch, such as j1 in the assignment test, so it can finish
  // before the fixture goes away.
  ~SessionTest() override { jobs->release_tx.open(); }

  void with_config(BridgeConfig c) {
    // A config without a token gets the test token; a config that sets its own, such as the
    // control-character token, keeps it.
    c.token = c.token.empty() ? test::kTestToken : c.token;
    ctx.config = std::make_shared<const BridgeConfig>(std::move(c));
  }

  // Runs a session on the runtime; the result arrives later.
  std::shared_ptr<std::optional<SessionResult>> start_session() {
    // The result and the done flag live in shared pointers because the spawned coroutine may
    // outlive this call and must not point into the fixture's stack.
    auto out = std::make_shared<std::optional<SessionResult>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Only the most recent session is tracked: each call replaces done_, so session_ended waits
    // for the session started last.
    done_ = done;
    spawn(
        rt.executor(),
        [](BridgeContext c, std::shared_ptr<std::optional<SessionResult>> o,
           std::shared_ptr<std::atomic<bool>> d) -> Task<void> {
          *o = co_await run_bridge_session(std::move(c));
          *d = true;
        }(ctx, out, done),
        "session");
    return out;
  }
  // Polls the done flag through test::eventually instead of blocking, and returns false if it
  // never turns true.
  bool session_ended() {
    return test::eventually([&] { return done_->load(); });
  }

  MockJobService svc;
  Runtime rt{2};
  BridgeContext ctx;
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  std::shared_ptr<std::atomic<bool>> done_;
};

TEST_F(SessionTest, HandshakeHeadersAndUrl) {
  struct Case {
    std::string base_suffix;
    std::optional<std::string> label;
    std::string target;
    const char* label_header;  // nullptr: left out
  };
  // Second case: the base already has a query, so the path is appended after it and capabilities
  // is joined with '&' rather than '?'. Third case: a label with a newline is left out of the
  // headers, not sent.
  const Case cases[] = {
      {"", "My Laptop", std::string("/bridge/connect?capabilities=") + kCaps, "My Laptop"},
      {"/?tenant=7", std::nullopt, std::string("/?tenant=7/bridge/connect&capabilities=") + kCaps,
       nullptr},
      {"", "bad\nlabel", std::string("/bridge/connect?capabilities=") + kCaps, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh mock per case keeps each case's request list down to its single connect.
    MockJobService s;
    // A connect that sends no events and then ends, so a session that gets through the handshake
    // ends with success.
    s.script_next_connect({}, /*end=*/true);
    BridgeContext x = ctx;
    auto cfg = std::make_shared<BridgeConfig>(*ctx.config);
    cfg->url = s.url() + c.base_suffix;
    cfg->label = c.label;
    x.config = cfg;
    // Copies the fixture context but swaps in the per-case config, so the fixture's own config is
    // left untouched for later cases.
    auto res = rt.block_on(run_bridge_session(x));
    // The mock serves only "/bridge/connect": the query-prefixed base gets 404.
    EXPECT_EQ(res.has_value(), c.base_suffix.empty()) << (res ? "" : res.error());
    auto connects = s.all_requests();
    ASSERT_EQ(connects.size(), 1u);
    const auto& r = connects[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(*r.header("authorization"), std::string("Bearer ") + test::kTestToken);
    EXPECT_EQ(*r.header("x-wm-daemon-version"), "1.1.54");
    EXPECT_EQ(*r.header("x-wm2-bridge-capabilities"), kCaps);
    if (c.label_header) {
      ASSERT_NE(r.header("x-wm-device-label"), nullptr);
      EXPECT_EQ(*r.header("x-wm-device-label"), c.label_header);
    } else {
      EXPECT_EQ(r.header("x-wm-device-label"), nullptr);
    }
  }
}

TEST_F(SessionTest, FailedHandshakesAndBadToken) {
  svc.fail_next_connects(1, 401, "no such device");
  auto res = rt.block_on(run_bridge_session(ctx));
  ASSERT_FALSE(res);
  // The error carries the status code with its reason text and the service's body as received.
  EXPECT_EQ(res.error(), "bridge: handshake HTTP 401 Unauthorized — body: no such device");

  BridgeConfig bad;
  bad.url = svc.url();
  // A control byte in the token makes header building fail, so the request is never sent and the
  // connect count stays at 1.
  bad.token = "tok\x01en";
  with_config(bad);
  res = rt.block_on(run_bridge_session(ctx));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "failed to parse header value");
  EXPECT_EQ(svc.connect_count(), 1u);  // nothing sent for the bad token

  // The mock is destroyed at the end of the block, which leaves a URL that nothing answers on;
  // only a non-empty error is required.
  std::string closed;
  {
    MockJobService gone;
    closed = gone.url();
  }
  BridgeConfig unreachable;
  unreachable.url = closed;
  with_config(unreachable);
  res = rt.block_on(run_bridge_session(ctx));
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().empty());
}

TEST_F(SessionTest, StreamEndsCleanlyOrWithAnError) {
  // The first connect sends one event and ends, which counts as a clean end.
  svc.script_next_connect({sse_event("message", "hello")}, /*end=*/true);
  EXPECT_TRUE(rt.block_on(run_bridge_session(ctx)));

  auto out = start_session();
  // Connect counts add up across sessions on one mock, so the second session is waited for as
  // connect 2.
  ASSERT_TRUE(svc.wait_connects(2));
  svc.cut_stream();
  ASSERT_TRUE(session_ended());
  ASSERT_TRUE(out->has_value());
  ASSERT_FALSE(**out);
  // rfind(prefix, 0) == 0 is a starts-with check, since the transport's own text follows the
  // prefix.
  EXPECT_EQ((*out)->error().rfind("bridge: SSE stream error — Transport error: ", 0), 0u)
      << (*out)->error();

  out = start_session();
  ASSERT_TRUE(svc.wait_connects(3));
  // Invalid UTF-8 in the data line ends the stream with the UTF8 error variant instead of a
  // transport error.
  svc.send_raw("event: x\ndata: \xff\xfe\n\n");
  ASSERT_TRUE(session_ended());
  ASSERT_FALSE(**out);
  EXPECT_EQ((*out)->error().rfind("bridge: SSE stream error — UTF8 error: ", 0), 0u);
}

TEST_F(SessionTest, OwnTotalLimitIsACleanEndButASilentStreamIsAnError) {
  // A healthy stream cut by the session's own total limit: reconnect at once.
  ctx.session.total_timeout = 600ms;
  // Reaching the session's own total_timeout returns success, unlike the read-timeout case that
  // follows.
  ctx.heartbeat.interval = 20ms;
  auto res = rt.block_on(run_bridge_session(ctx));
  EXPECT_TRUE(res) << (res ? "" : res.error());
  // Silence past the read limit is a failure.
  ctx.session.total_timeout = 10s;
  // With heartbeats back at an hour and the total limit far away, nothing arrives for 100ms and
  // the read limit ends the session as a transport error.
  ctx.session.read_timeout = 100ms;
  ctx.heartbeat.interval = 1h;
  res = rt.block_on(run_bridge_session(ctx));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().rfind("bridge: SSE stream error — Transport error: ", 0), 0u)
      << res.error();
}

TEST_F(SessionTest, ReconnectEndsTheSessionAndLaterEventsAreNotRead) {
  // Both events come in one scripted chunk; the job_assign after reconnect is never dispatched, so
  // no fake job starts.
  svc.script_next_connect(
      {sse_event("reconnect", "{}") +
       sse_event("job_assign", R"({"jobId":"late","requestId":"r","params":{}})")});
  auto res = rt.block_on(run_bridge_session(ctx));
  EXPECT_TRUE(res);
  EXPECT_EQ(jobs->count(), 0u);
}

TEST_F(SessionTest, ConnectedStoresTheIdAndSendsOneHeartbeat) {
  struct Case {
    std::string data;
    std::optional<std::string> id;
  };
  // Only a non-empty string bridgeConnectionId yields an id; an empty string, a number, a missing
  // key and text that isn't JSON all give nullopt.
  const Case cases[] = {
      {R"({"bridgeConnectionId":"conn-1"})", "conn-1"},
      {R"({})", std::nullopt},
      {R"({"bridgeConnectionId":""})", std::nullopt},
      {R"({"bridgeConnectionId":7})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(extract_connection_id(c.data), c.id);
  }
  auto out = start_session();
  ASSERT_TRUE(svc.wait_connects(1));
  svc.send_event("connected", R"({})");
  // Two connected events but one heartbeat in the end, and it carries conn-1, so the event without
  // an id posts none.
  svc.send_event("connected", R"({"bridgeConnectionId":"conn-1"})");
  ASSERT_TRUE(svc.wait_complete(kHeartbeatPath, 0));
  auto hb = svc.requests(kHeartbeatPath);
  EXPECT_EQ(test::json_body(hb[0])["bridgeConnectionId"], "conn-1");
  svc.end_stream();
  ASSERT_TRUE(session_ended());
  EXPECT_EQ(svc.requests(kHeartbeatPath).size(), 1u);
}

TEST_F(SessionTest, HeartbeatEventIdReachesTheNextPeriodicHeartbeat) {
  ctx.heartbeat.interval = 30ms;
  auto out = start_session();
  ASSERT_TRUE(svc.wait_connects(1));
  svc.send_event("heartbeat", R"({"bridgeConnectionId":"conn-2"})");
  // Any finished request whose body names conn-2 will do; the wait does not depend on the request
  // path or on how many heartbeats came before it.
  ASSERT_TRUE(svc.http().wait_until([](const std::vector<test::MockRequest>& rs) {
    for (const auto& r : rs) {
      if (r.complete && r.body.find(R"("bridgeConnectionId":"conn-2")") != std::string::npos)
        return true;
    }
    return false;
  }));
  svc.end_stream();
  ASSERT_TRUE(session_ended());
  // The loop stops with the session.
  auto n = svc.requests(kHeartbeatPath).size();
  // At a 30ms interval a loop that kept running would add about three heartbeats in 100ms; one
  // extra is allowed for a request already in flight when the session ended.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(svc.requests(kHeartbeatPath).size(), n + 1);
}

TEST_F(SessionTest, JobAssignmentsAcceptedRefusedOrDropped) {
  BridgeConfig capped;
  capped.url = svc.url();
  // With a cap of 2, j1 and j2 fill every slot, so the next valid assignment is refused.
  capped.max_concurrent_jobs = 2;
  with_config(capped);
  auto out = start_session();
  ASSERT_TRUE(svc.wait_connects(1));
  svc.send_job_assign(
      {{"jobId", "j1"}, {"requestId", "r1"}, {"params", {{"messages", Json::array()}}}});
  svc.send_job_assign(
      {{"jobId", "j2"}, {"requestId", "r2"}, {"params", nullptr}, {"lane", "batch"}});
  // An assignment without params is dropped with no result posted; later the result count of 2
  // confirms that nothing was sent for it.
  svc.send_job_assign({{"jobId", "bad"}, {"requestId", "r"}});  // dropped: no params, no answer
  ASSERT_TRUE(test::eventually([&] { return jobs->count() == 2; }));
  EXPECT_EQ(ctx.registry->size(), 2u);
  // At the cap: refused, even for a running job's id; unreadable ones dropped.
  svc.send_job_assign(
      {{"jobId", "j1"}, {"requestId", "r3"}, {"params", {}}, {"bridgeAttemptId", "a3"}});
  // No jobId: dropped silently, so only the j1 refusal appears as result 0.
  svc.send_job_assign({{"requestId", "r4"}, {"params", {}}});
  ASSERT_TRUE(svc.wait_complete(kResultPath, 0));
  auto refusal = svc.requests(kResultPath)[0];
  EXPECT_EQ(refusal.target, "/bridge/jobs/result?jobId=j1&bridgeAttemptId=a3");
  // bridgeConnectionId is null because this session never received a connected event.
  EXPECT_EQ(
      refusal.body,
      R"({"bridgeConnectionId":null,"errorCode":"overloaded","errorDetail":"bridge overload: 2 active >= cap 2","ok":false})");
  {
    std::lock_guard lk(jobs->mu);
    // Jobs start side by side, in any order.
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < jobs->started.size(); ++i)
      seen.emplace(jobs->started[i].jobId, jobs->lanes[i]);
    // j1 names no lane and runs as interactive; j2 keeps the batch lane it asked for.
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"j1", "interactive"},
                                                                   {"j2", "batch"}}));
  }
  // A cancel through the stream stops a job and is acknowledged.
  svc.send_cancel({{"jobId", "j2"}});
  ASSERT_TRUE(svc.wait_complete(test::kCancelAckPath, 0));
  EXPECT_EQ(test::json_body(svc.requests(test::kCancelAckPath)[0])["ackState"], "aborted");
  ASSERT_TRUE(test::eventually([&] { return ctx.registry->size() == 1; }));
  ASSERT_TRUE(svc.wait_complete(kResultPath, 1));
  EXPECT_EQ(test::json_body(svc.requests(kResultPath)[1])["errorCode"], "job_cancelled");
  // A cancel body that is an array and an unknown event kind are both ignored, and the session
  // still ends with success afterwards.
  svc.send_event("cancel", "[]");  // unreadable: no acknowledgement
  svc.send_event("mystery", "{}");
  svc.end_stream();
  ASSERT_TRUE(session_ended());
  EXPECT_TRUE(**out);
  EXPECT_EQ(svc.requests(test::kCancelAckPath).size(), 1u);
  // j1 is still parked on the latch, so it posts no result before the test ends.
  EXPECT_EQ(svc.requests(kResultPath).size(), 2u);  // refusal and the cancel result
}

// Virtual time for the supervisor: waits are recorded; after `limit` waits
// the supervisor parks until the test stops it.
struct Waits {
  std::mutex mu;
  // Every delay the supervisor asked for, in order; nothing actually waits.
  std::vector<std::chrono::milliseconds> seen;
  // How many sleeps to allow: the sleep that brings the count to limit parks instead of returning.
  std::size_t limit = 0;
  LatchSender never_tx;
  LatchReceiver never_rx;
  Waits() { std::tie(never_tx, never_rx) = make_latch(); }
  std::vector<std::chrono::milliseconds> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// Returns at once for early sleeps, so back-off runs at full speed; from the limit-th call on it
// parks on never_rx, holding the supervisor still for the test to read.
Task<void> recorded_sleep(std::shared_ptr<Waits> w, std::chrono::milliseconds d) {
  bool park;
  {
    std::lock_guard lk(w->mu);
    w->seen.push_back(d);
    park = w->seen.size() >= w->limit;
  }
  if (park) co_await w->never_rx.wait_until(Clock::time_point::max());
}

TEST_F(SessionTest, SupervisorBacksOffOnErrorsAndResetsAfterACleanEnd) {
  auto w = std::make_shared<Waits>();
  // Eleven sleeps: 8 back-offs for the first failures, then 3 after the clean end, the last of
  // which parks.
  w->limit = 11;
  // 8 refused handshakes, a clean end, then refusals again.
  svc.fail_next_connects(8, 503, "down");
  svc.script_next_connect({}, /*end=*/true);
  svc.fail_next_connects(100, 500, "still down");
  SupervisorTiming timing;
  // The supervisor's back-off sleeps go through recorded_sleep instead of a real timer.
  timing.sleep = [w](std::chrono::milliseconds d) { return recorded_sleep(w, d); };
  auto stop = spawn_abortable(rt.executor(), run_bridge_supervisor(ctx, timing), "supervisor");
  ASSERT_TRUE(test::eventually([&] { return w->get().size() >= 11; }));
  stop();
  // After stop(), opening the latch frees the parked recorded_sleep so no coroutine stays waiting
  // on it.
  w->never_tx.open();  // nothing stays parked on the test's latch
  // Back-off doubles from 1s and is capped at 60s: 32s doubled to 64s becomes 60s. The clean ninth
  // connect adds no sleep and resets the sequence, so the following failures start again at 1s,
  // 2s, 4s.
  std::vector<std::chrono::milliseconds> expected = {1s,  2s,  4s, 8s, 16s, 32s,
                                                     60s, 60s, 1s, 2s, 4s};
  EXPECT_EQ(w->get(), expected);
  // 8 failed connects, 1 clean one, then 3 more failures before the eleventh sleep parks: 12 in
  // all.
  EXPECT_EQ(svc.connect_count(), 12u);
}

TEST_F(SessionTest, JobKeepsRunningAcrossAReconnectAndPostsItsResultAfterIt) {
  auto w = std::make_shared<Waits>();
  // A limit of 1 means the first back-off sleep would park, so an empty sleep list later shows the
  // reconnect had no delay at all.
  w->limit = 1;
  SupervisorTiming timing;
  timing.sleep = [w](std::chrono::milliseconds d) { return recorded_sleep(w, d); };
  auto stop = spawn_abortable(rt.executor(), run_bridge_supervisor(ctx, timing), "supervisor");
  ASSERT_TRUE(svc.wait_connects(1));
  // The job carries its own connection id, c-1, which its result still reports after the session
  // that assigned it is gone.
  svc.send_job_assign(
      {{"jobId", "long"}, {"requestId", "r"}, {"params", {}}, {"bridgeConnectionId", "c-1"}});
  ASSERT_TRUE(test::eventually([&] { return jobs->count() == 1; }));
  svc.send_reconnect();
  ASSERT_TRUE(svc.wait_connects(2));  // at once: no back-off after a clean end
  EXPECT_TRUE(w->get().empty());
  // The registry lives in the shared context, not in a single session, so the job is still listed
  // after the reconnect.
  EXPECT_EQ(ctx.registry->size(), 1u);
  jobs->release_tx.open();
  ASSERT_TRUE(svc.wait_complete(kResultPath, 0));
  EXPECT_EQ(svc.requests(kResultPath)[0].body, R"({"bridgeConnectionId":"c-1","ok":true})");
  ASSERT_TRUE(test::eventually([&] { return ctx.registry->size() == 0; }));
  stop();
  w->never_tx.open();  // nothing stays parked on the test's latch
}

}  // namespace
}  // namespace wm
