/*
 * Checks the heartbeat the daemon posts to the job service. heartbeat_body builds JSON from the
 * job registry, the bridge config, a daemon version and an optional connection id; send_heartbeat
 * posts it once, and heartbeat_loop repeats this on an interval, reading the id from a shared slot
 * each round. The mock service records each heartbeat, so tests can check headers and body fields,
 * that failures are not retried, and that the loop ends on cancellation.
 */
#include "daemon/bridge/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "bridge_test_support.hpp"
#include "support/mock_job_service.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::kHeartbeatPath;
using test::MockJobService;

// Capabilities expected in every heartbeat body, in this order.
constexpr const char* kCaps =
    R"(["wm2.bridge.tui_status_events.v1","wm2.bridge.event_ack_resume.v1","wm2.bridge.capacity_metadata.v1"])";

TEST(HeartbeatBody, ExactForEachLoad) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> jobs;  // id, lane
    uint64_t cap;
    std::optional<std::string> conn;
    std::string body;
  };
  // activeByLane counts jobs per lane. Health is overloaded only when a nonzero cap is reached: 2
  // jobs under cap 2 is overloaded, 1 job under cap 2 is ok, and cap 0 stays ok even with 3 jobs.
  // bridgeConnectionId is written only when an id is given.
  const Case cases[] = {
      {{},
       0,
       std::nullopt,
       std::string(R"({"activeByLane":{},"activeJobs":0,"capabilities":)") + kCaps +
           R"(,"daemonHealth":"ok","daemonVersion":"1.1.54","maxConcurrentJobs":0})"},
      {{{"a", "x"}, {"b", "y"}, {"c", "x"}},
       0,
       "conn-9",
       std::string(
           R"({"activeByLane":{"x":2,"y":1},"activeJobs":3,"bridgeConnectionId":"conn-9","capabilities":)") +
           kCaps + R"(,"daemonHealth":"ok","daemonVersion":"1.1.54","maxConcurrentJobs":0})"},
      {{{"a", "interactive"}, {"b", "batch"}},
       2,
       std::nullopt,
       std::string(
           R"({"activeByLane":{"batch":1,"interactive":1},"activeJobs":2,"capabilities":)") +
           kCaps +
           R"(,"daemonHealth":"overloaded","daemonVersion":"1.1.54","maxConcurrentJobs":2})"},
      {{{"a", "interactive"}},
       2,
       std::nullopt,
       std::string(R"({"activeByLane":{"interactive":1},"activeJobs":1,"capabilities":)") + kCaps +
           R"(,"daemonHealth":"ok","daemonVersion":"1.1.54","maxConcurrentJobs":2})"},
  };
  for (const auto& c : cases) {
    JobRegistry reg;
    for (const auto& [id, lane] : c.jobs)
      reg.register_job(std::make_shared<JobRun>(id, lane, std::nullopt));
    BridgeConfig cfg;
    cfg.max_concurrent_jobs = c.cap;
    EXPECT_EQ(dump_json(heartbeat_body(reg, cfg, "1.1.54", c.conn)), c.body);
  }
}

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() { http_global_init(); }
  MockJobService svc;
  Runtime rt{2};
  std::shared_ptr<JobRegistry> registry = std::make_shared<JobRegistry>();
};

TEST_F(HeartbeatTest, SendsHeadersAndBody) {
  // With one batch job registered, this config makes the body report overloaded.
  registry->register_job(std::make_shared<JobRun>("j", "batch", std::nullopt));
  rt.block_on(
      send_heartbeat(test::bridge_config(svc.url(), 1), registry, HttpClient{}, "1.1.54", "c-1"));
  auto hb = svc.requests(kHeartbeatPath);
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].method, "POST");
  EXPECT_EQ(*hb[0].header("authorization"), std::string("Bearer ") + test::kTestToken);
  EXPECT_EQ(*hb[0].header("x-wm-daemon-version"), "1.1.54");
  EXPECT_EQ(*hb[0].header("content-type"), "application/json");
  EXPECT_EQ(test::json_body(hb[0])["bridgeConnectionId"], "c-1");
  EXPECT_EQ(test::json_body(hb[0])["daemonHealth"], "overloaded");
}

TEST_F(HeartbeatTest, FailuresAreNotRetried) {
  // The first heartbeat gets a 500 and the second hangs; the 200ms request time-out lets it
  // return. Exactly two recorded requests show neither failure was retried.
  svc.fail_next(kHeartbeatPath, 1, 500);
  svc.script_next(kHeartbeatPath, 1, [] {
    test::MockResponse r;
    r.hang = true;
    return r;
  }());
  auto cfg = test::bridge_config(svc.url());
  HeartbeatTiming timing;
  timing.request_timeout = 200ms;
  rt.block_on(send_heartbeat(cfg, registry, HttpClient{}, "1.1.54", std::nullopt, timing));
  rt.block_on(send_heartbeat(cfg, registry, HttpClient{}, "1.1.54", std::nullopt, timing));
  EXPECT_EQ(svc.requests(kHeartbeatPath).size(), 2u);
}

TEST_F(HeartbeatTest, LoopSendsEveryIntervalWithTheSlotsCurrentId) {
  auto slot = std::make_shared<ConnectionIdSlot>();
  HeartbeatTiming timing;
  timing.interval = 20ms;
  // The cancellation signal stops the loop, and its completion handler sets ended so the test can
  // see the coroutine finish.
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The loop runs on a strand, and the terminal cancel is posted to the same strand, because asio
  // cancellation signals must not be emitted concurrently with the operation.
  auto strand = asio::make_strand(rt.executor());
  asio::co_spawn(strand,
                 heartbeat_loop(test::bridge_config(svc.url()), registry, HttpClient{}, "1.1.54",
                                slot, timing),
                 asio::bind_cancellation_slot(
                     stop->slot(), [stop, ended](std::exception_ptr) { *ended = true; }));
  ASSERT_TRUE(svc.wait_requests(kHeartbeatPath, 1));
  // The id changes after the first heartbeat; a later heartbeat carrying c-2 shows the slot is
  // read on every round.
  slot->set("c-2");
  ASSERT_TRUE(svc.http().wait_until([](const std::vector<test::MockRequest>& rs) {
    for (const auto& r : rs) {
      if (r.complete && r.body.find(R"("bridgeConnectionId":"c-2")") != std::string::npos)
        return true;
    }
    return false;
  }));
  asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(test::eventually([&] { return ended->load(); }));
  auto first = svc.requests(kHeartbeatPath)[0];
  // The first heartbeat went out before the slot held an id, so the field is left out.
  EXPECT_FALSE(test::json_body(first).contains("bridgeConnectionId"));
}

}  // namespace
}  // namespace wm
