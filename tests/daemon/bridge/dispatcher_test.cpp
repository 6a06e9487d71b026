/*
 * Tests the bridge dispatcher that turns a job assignment into a provider call. The fixture builds
 * an AppState around a scripted FakeProvider, runs the job through start_registered_job with
 * job_dispatch_body, and inspects the event-upload and result requests the mock job service
 * records. A job uploads liveness states, status events and stream envelopes that share one offset
 * counter, then posts one result. The options use a one-hour keepalive interval, a 1 ms replay
 * backoff and virtual time for result retries. Standalone tests cover the session policy,
 * error-code mapping, the assignment log line and the per-job client timeouts.
 */
#include "daemon/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_test_support.hpp"
#include "support/fake_provider.hpp"
#include "support/mock_job_service.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::body_lines;
using test::FakeProvider;
using test::json_body;
using test::kEventsPath;
using test::kResultPath;
using test::MockJobService;

// A complete six-item answer: message start, one text block holding the given text, block stop, an
// end_turn delta and message stop.
std::vector<StreamEvent> answer_items(const std::string& text) {
  return {ev::MessageStart{"msg_1", "claude-x", "", 7},
          ev::TextBlockStart{0},
          ev::TextDelta{text, 0},
          ev::BlockStop{0},
          ev::MessageDelta{"end_turn", 3},
          ev::MessageStop{}};
}

// A minimal assignment with one user message; tests add session fields or remove messages on top
// of it.
nlohmann::json job_json(const std::string& id = "job-1") {
  return {{"jobId", id},
          {"requestId", "req-1"},
          {"params",
           {{"model", "claude-x"},
            {"max_tokens", 64},
            {"messages", {{{"role", "user"}, {"content", "say hi"}}}}}}};
}

// Goes through the JSON parser so every test also exercises parse_job_assign, and fails the test
// if parsing fails.
JobAssign assign(const nlohmann::json& j) {
  auto parsed = parse_job_assign(j.dump());
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    http_global_init();
    provider = FakeProvider::make("claude-cli");
    // The failure test replaces config for each case with one that points at that case's own mock
    // service.
    config = test::bridge_config(svc.url());
  }

  // latch_open set to false leaves the seeding latch closed. The job then waits the 50 ms
  // seeding_wait and fails as still initializing, before any upload.
  AppState state_with(std::vector<ProviderPtr> providers, bool latch_open = true) {
    AppState s;
    s.providers = std::make_shared<const Cascade>(Cascade(std::move(providers)));
    auto [tx, rx] = make_latch();
    s.seeding_rx = rx;
    s.seeding_tx = std::make_shared<SeedingLatchSender>(tx);
    if (latch_open) s.seeding_tx->open();
    s.seeding_wait = 50ms;
    s.jobs = std::make_shared<JobStatusStore>();
    return s;
  }

  DispatchOptions options() {
    DispatchOptions o;
    o.upload.keepalive_interval = 1h;
    o.upload.replay_backoff = 1ms;
    // Result retries sleep on virtual time, so retry paths such as a 503 do not wait in real time.
    o.retry = test::virtual_retry(std::make_shared<test::VirtualTime>());
    return o;
  }

  // Runs the job through the entry point the bridge session uses, and waits
  // until its registry entry is gone.
  void run_job(AppState state, const JobAssign& job) {
    auto ex = rt.executor();
    start_registered_job(ex, registry, job.jobId, "interactive", job.bridgeAttemptId,
                         job_dispatch_body(state, config, job, options()));
    // Fails the test if the job is still registered after five seconds.
    ASSERT_TRUE(test::eventually([&] { return registry->size() == 0; }));
  }

  // Each uploaded line in short: "liveness:state", "tui_status:phase" or
  // the envelope's event type.
  std::vector<std::string> uploaded() {
    std::vector<std::string> out;
    for (const auto& req : svc.requests(kEventsPath)) {
      for (const auto& line : body_lines(req)) {
        auto j = nlohmann::json::parse(line);
        std::string type = j.value("type", "");
        if (type == "liveness") {
          out.push_back("liveness:" + j.value("state", ""));
        } else if (j.contains("phase")) {
          out.push_back(type + ":" + j.value("phase", ""));
        } else if (j.contains("event")) {
          // Stream envelopes nest the item under event, so their short form is the item's type,
          // such as message_start.
          out.push_back(j["event"].value("type", ""));
        } else {
          out.push_back(type);
        }
      }
    }
    return out;
  }

  // Expects exactly one result post and returns its JSON body, or null JSON if none came.
  nlohmann::json result_body() {
    EXPECT_TRUE(svc.wait_requests(kResultPath, 1));
    auto reqs = svc.requests(kResultPath);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? nlohmann::json() : json_body(reqs.front());
  }

  MockJobService svc;
  Runtime rt{2};
  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<const BridgeConfig> config;
  std::shared_ptr<JobRegistry> registry = std::make_shared<JobRegistry>();
};

// A conversation_sticky job. The result carries the answer text. The upload starts with accepted,
// spawned, running, prompt_submitted and the first envelope, ends with completed, and reports
// first_assistant_text once. The provider request uses session conv_sticky:abc, is not stateless,
// streams, uses the xml_messages_v1 render mode and has no timeout.
TEST_F(DispatcherTest, JobUploadsItsEventsAndPostsTheAnswer) {
  provider->script_stream(answer_items("Hello there"));
  auto state = state_with({provider});
  auto j = job_json();
  j["sessionPolicy"] = "conversation_sticky";
  j["sessionKey"] = "abc";
  run_job(state, assign(j));

  auto body = result_body();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["result"]["content"][0]["text"], "Hello there") << body.dump();

  ASSERT_TRUE(svc.wait_complete(kEventsPath, 0));
  auto events = uploaded();
  // Takes at most five lines, so a short upload fails the comparison instead of being read past
  // its end.
  std::vector<std::string> head(events.begin(),
                                events.begin() + std::min<size_t>(5, events.size()));
  EXPECT_EQ(head,
            (std::vector<std::string>{"liveness:accepted", "liveness:spawned", "liveness:running",
                                      "wm_status:prompt_submitted", "message_start"}));
  EXPECT_EQ(events.back(), "liveness:completed");
  EXPECT_EQ(std::count(events.begin(), events.end(), "liveness:first_assistant_text"), 1);

  ASSERT_EQ(provider->calls(), 1);
  auto req = provider->requests().front();
  EXPECT_EQ(req.session_id, "conv_sticky:abc");
  EXPECT_FALSE(req.stateless);
  EXPECT_EQ(req.render_mode, "xml_messages_v1");
  EXPECT_EQ(req.params.stream, true);
  EXPECT_FALSE(req.timeout_ms.has_value());
  // The call is registered before the provider is called.
  EXPECT_TRUE(state.jobs->get(req.call_id).has_value());
}

// The status events and the envelopes share one offset counter; "progress"
// follows every 25th item.
TEST_F(DispatcherTest, OffsetsAreSharedAndProgressFollowsEvery25thItem) {
  // Two header items, 45 deltas and three closing items make 50 envelopes, seq 1 to 50.
  // prompt_submitted takes offset 0 and one queued status takes offset 2, so from envelope 2 on
  // envelope n sits at offset n+1: env25 at 26 and env50 at 51.
  std::vector<StreamEvent> items = {ev::MessageStart{"m", "x", "", 1}, ev::TextBlockStart{0}};
  std::string answer;
  for (int i = 0; i < 45; ++i) {
    items.push_back(ev::TextDelta{"w" + std::to_string(i), 0});
    answer += "w" + std::to_string(i);
  }
  items.push_back(ev::BlockStop{0});
  items.push_back(ev::MessageDelta{"end_turn", 9});
  items.push_back(ev::MessageStop{});
  ASSERT_EQ(items.size(), 50u);
  provider->script_stream(items);
  run_job(state_with({provider}), assign(job_json()));

  auto body = result_body();
  EXPECT_EQ(body["result"]["content"][0]["text"], answer);
  ASSERT_TRUE(svc.wait_complete(kEventsPath, 0));
  // (what, seq or phase, daemonOffset) of every line after "running".
  std::vector<std::string> seen;
  bool started = false;
  for (const auto& l : body_lines(svc.requests(kEventsPath).front())) {
    auto e = nlohmann::json::parse(l);
    if (e.value("state", "") == "running") started = true;
    // Skips the accepted and spawned lines before running, and also skips keepalive lines, whose
    // timing is not fixed.
    if (!started || e.value("type", "") == "keepalive") continue;
    // Lines without daemonOffset show as a dash; liveness lines fall through to the last branch
    // and show by their state.
    std::string off =
        e.contains("daemonOffset") ? std::to_string(e["daemonOffset"].get<int>()) : "-";
    if (e.contains("seq")) {
      seen.push_back("env" + std::to_string(e["seq"].get<int>()) + "@" + off);
    } else if (e.contains("phase")) {
      seen.push_back(e["phase"].get<std::string>() + "@" + off);
    } else {
      seen.push_back(e.value("state", "?"));
    }
  }
  // The store still says "queued" (the fake provider leaves the record
  // alone), so one status event follows the first item.
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 7),
            (std::vector<std::string>{"running", "prompt_submitted@0", "env1@1", "queued@2",
                                      "env2@3", "first_assistant_text", "env3@4"}));
  // Index of the first matching entry; the progress checks look at the entry right after it.
  auto at = [&](const std::string& s) {
    return std::find(seen.begin(), seen.end(), s) - seen.begin();
  };
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "progress"), 2);
  EXPECT_EQ(seen[at("env25@26") + 1], "progress");
  EXPECT_EQ(seen[at("env50@51") + 1], "progress");
  EXPECT_EQ(seen.back(), "completed");
}

// Every failure posts ok false, the mapped errorCode and a detail starting with the expected
// prefix. When the job got as far as uploading, the upload has exactly one failed line, no
// completed line and nothing from items after an error item. A closed latch or bad params fail
// before the provider is called, so nothing is uploaded and the provider sees no call.
TEST_F(DispatcherTest, EveryFailurePostsItsCodeAndDetailAndNeverCompletes) {
  struct Case {
    std::string name;
    std::optional<FakeProvider::StreamOutcome> outcome;  // none: never called
    bool latch_open = true;
    bool without_messages = false;
    std::string provider_name = "claude-cli";
    std::string code;
    std::string detail_prefix;
    bool uploads;  // whether the job opened its event upload
  };
  const std::vector<Case> cases = {
      {"provider error", FakeProvider::StreamOutcome{ProviderError::unavailable("cli gone")}, true,
       false, "claude-cli", "daemon_unavailable",
       "pinned provider claude-cli: unavailable: cli gone", true},
      {"no claude-cli in the cascade", std::nullopt, true, false, "other", "daemon_unavailable",
       "pinned provider claude-cli: refused: unknown provider: claude-cli", true},
      {"pty write error item, later items never read",
       FakeProvider::StreamOutcome{std::vector<StreamEvent>{
           ev::MessageStart{"m", "x", "", 1}, ev::Error{"daemon_error", "PTY WRITE FAILED: EIO"},
           ev::TextBlockStart{0}, ev::TextDelta{"late", 0}, ev::MessageStop{}}},
       true, false, "claude-cli", "pty_write_failed", "PTY WRITE FAILED: EIO", true},
      {"stream without message_stop",
       FakeProvider::StreamOutcome{std::vector<StreamEvent>{
           ev::MessageStart{"m", "x", "", 1}, ev::TextBlockStart{0}, ev::TextDelta{"partial", 0}}},
       true, false, "claude-cli", "daemon_unavailable", "provider stream ended before message_stop",
       true},
      {"stream without any item", FakeProvider::StreamOutcome{std::vector<StreamEvent>{}}, true,
       false, "claude-cli", "job_timeout_no_output", "provider stream ended without any item",
       true},
      {"latch never opens", std::nullopt, false, false, "claude-cli", "daemon_unavailable",
       "daemon initializing: daemon is still initializing", false},
      {"params without messages", std::nullopt, true, true, "claude-cli", "tool_input_malformed",
       "param parse: ", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mock service per case keeps each case's requests apart.
    MockJobService local;
    config = test::bridge_config(local.url());
    auto p = FakeProvider::make(c.provider_name);
    if (c.outcome) p->script_stream(*c.outcome);
    auto j = job_json("job-" + std::to_string(++n));
    if (c.without_messages) j["params"].erase("messages");
    auto state = state_with({p}, c.latch_open);
    run_job(state, assign(j));

    ASSERT_TRUE(local.wait_requests(kResultPath, 1));
    auto body = json_body(local.requests(kResultPath).front());
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["errorCode"], c.code);
    // rfind at position 0 works as a starts-with test.
    EXPECT_EQ(body["errorDetail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << body.dump();

    auto uploads = local.requests(kEventsPath);
    if (!c.uploads) {
      EXPECT_TRUE(uploads.empty());
      EXPECT_EQ(p->calls(), 0);
      continue;
    }
    ASSERT_TRUE(local.wait_complete(kEventsPath, 0));
    std::vector<std::string> lines;
    for (const auto& l : body_lines(local.requests(kEventsPath).front())) {
      auto e = nlohmann::json::parse(l);
      // Liveness lines yield their state and envelopes their item type; status lines yield an
      // empty string.
      lines.push_back(e.value("state", e.contains("event") ? e["event"].value("type", "") : ""));
      EXPECT_NE(lines.back(), "completed") << l;
      EXPECT_EQ(l.find("late"), std::string::npos) << "an item after the error was sent";
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "failed"), 1) << c.name;
  }
}

// The job is registered and cancelled before dispatch_job runs, so the cancel already holds the
// job's end and dispatch posts no result.
TEST_F(DispatcherTest, JobWhoseEndACancelTookPostsNothing) {
  provider->script_stream(answer_items("never posted"));
  auto state = state_with({provider});
  auto job = assign(job_json());
  auto run = std::make_shared<JobRun>(job.jobId, "interactive", std::nullopt);
  registry->register_job(run);
  ASSERT_EQ(registry->cancel_job(job.jobId, std::nullopt), CancelOutcome::Aborted);
  rt.block_on(dispatch_job(state, config, job, run, options()));
  EXPECT_TRUE(svc.requests(kResultPath).empty());
}

// Only the exact lower-case conversation_sticky and lane_sticky policies with a key give a sticky
// id made of a prefix and that key; for conversation_sticky the key must also be non-empty. Every
// other combination, including a missing key or a differently cased policy, gets a fresh stateless
// id.
TEST(DispatchSessionPolicy, StickyKeysAndFreshIds) {
  struct Case {
    std::optional<std::string> policy;
    std::optional<std::string> key;
    std::optional<std::string> session;  // none: a fresh UUID, stateless
  };
  const std::vector<Case> cases = {
      {"conversation_sticky", "abc", "conv_sticky:abc"},
      {"conversation_sticky", "", std::nullopt},
      {"conversation_sticky", std::nullopt, std::nullopt},
      {"lane_sticky", "k", "lane_sticky:k"},
      {"lane_sticky", std::nullopt, std::nullopt},
      {"Conversation_Sticky", "abc", std::nullopt},
      {"stateless", "abc", std::nullopt},
      {std::nullopt, "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    JobAssign job;
    job.jobId = "j";
    job.sessionPolicy = c.policy;
    job.sessionKey = c.key;
    job.lane = "batch";
    auto got = resolve_session_policy(job);
    SCOPED_TRACE(c.policy.value_or("(none)"));
    if (c.session) {
      EXPECT_EQ(got.session_id, *c.session);
      EXPECT_FALSE(got.stateless);
    } else {
      // A fresh id is checked only by its shape: 36 characters, with the UUID version digit 4 at
      // index 14.
      EXPECT_EQ(got.session_id.size(), 36u) << got.session_id;
      EXPECT_EQ(got.session_id[14], '4');
      EXPECT_TRUE(got.stateless);
    }
  }
}

// daemon_error maps to pty_write_failed only when its message contains pty write failed in any
// letter case. The no-output codes all become job_timeout_no_output. daemon_pty_died stays
// daemon_unavailable even with that message, and unknown codes fall back to daemon_unavailable.
TEST(DispatchErrorCodes, StreamErrorItemsMapToBridgeCodes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"daemon_error", "the PTY Write Failed here", "pty_write_failed"},
      {"daemon_error", "something else", "daemon_unavailable"},
      {"pty_write_failed", "", "pty_write_failed"},
      {"spawn_failed", "", "spawn_failed"},
      {"claude_missing", "", "claude_missing"},
      {"daemon_no_activity", "", "job_timeout_no_output"},
      {"daemon_empty_response", "", "job_timeout_no_output"},
      {"daemon_stuck_no_output", "", "job_timeout_no_output"},
      {"daemon_pty_died", "pty write failed", "daemon_unavailable"},
      {"whatever", "", "daemon_unavailable"},
  };
  for (const auto& [code, msg, want] : cases) {
    EXPECT_EQ(map_bridge_error_code(code, msg), want) << code << " / " << msg;
  }
}

// The log line writes optional fields as None or Some(...) and escapes quotes in the lane. It
// stays under 500 characters even with a 5000-character trace, and it never contains the token,
// even when the trace holds it. Without a trace it says legacy_identity_missing.
TEST(DispatchLogLine, AssignmentIsShortenedAndNeverCarriesTheToken) {
  auto config = test::bridge_config("http://127.0.0.1:1");
  JobAssign job;
  job.jobId = "job-7";
  job.requestId = "req-7";
  job.lane = "batch \"x\"";
  job.priority = 3;
  job.byosTrace = Json{{"leak", config->token}, {"pad", std::string(5000, 'p')}};
  auto line = job_assign_log_line(job, *config);
  EXPECT_EQ(line.find(config->token), std::string::npos) << line;
  EXPECT_LT(line.size(), 500u);
  EXPECT_NE(line.find("job_id=job-7 request_id=req-7 attempt_id=None purpose=None "
                      "lane=Some(\"batch \\\"x\\\"\") priority=Some(3) policy=None byos_trace="),
            std::string::npos)
      << line;

  job.byosTrace.reset();
  EXPECT_NE(job_assign_log_line(job, *config).find("byos_trace=legacy_identity_missing"),
            std::string::npos);
}

// Default options give a 10 s connect timeout, a 720 s read timeout and no total timeout.
TEST(DispatchClient, PerJobClientHasAConnectTimeOut) {
  auto c = job_client_config(DispatchOptions{});
  EXPECT_EQ(c.connect_timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(c.read_timeout, std::chrono::milliseconds(720'000));
  EXPECT_FALSE(c.total_timeout.has_value());
}

}  // namespace
}  // namespace wm
