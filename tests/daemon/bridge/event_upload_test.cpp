/*
 * Exercises the streamed event upload against a mock job service. Each test starts an upload on a
 * coroutine, feeds it lines through emit_job_event, emit_offset_event or push_replay_buffer, and
 * finishes it to get an outcome made of a failure count and a truncated flag. The mock records
 * every POST to the events path, so the tests compare the recorded bodies, query parameters and
 * headers with the expected NDJSON. Replays are provoked by having the mock cut a body, answer
 * outside 2xx or disappear, and result_warning turns an outcome into the warning a job result
 * would carry.
 */
#include "daemon/bridge/event_upload.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "daemon/bridge/job_events.hpp"
#include "daemon/bridge/result_content.hpp"
#include "daemon/bridge/stream_events.hpp"
#include "support/mock_job_service.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::body_lines;
using test::kEventsPath;
using test::MockJobService;
using test::MockRequest;
using test::query_param;

// Sent as the bearer credential; the first test checks the authorization header carries exactly
// this value.
constexpr std::string_view kToken = "dev-token-secret";

// Limits for tests: no keepalive unless asked for, replays without a wait.
EventUploadLimits quiet_limits() {
  EventUploadLimits l;
  // An hour is far longer than any test runs, so no keepalive line appears unless a test lowers
  // the interval.
  l.keepalive_interval = 1h;
  // A replay waits only 1ms before reopening; the backoff test raises this to measure how the
  // waits grow.
  l.replay_backoff = 1ms;
  return l;
}

// Points the upload at the mock's events URL for job-1 with no resume position. When connection_id
// is set, the expected lines carry it as bridgeConnectionId; client lets a test change HTTP
// settings such as the read time-out.
EventUploadTarget target_for(const MockJobService& svc,
                             std::optional<std::string> connection_id = std::nullopt,
                             HttpClientConfig client = {}) {
  return EventUploadTarget{HttpClient(client), std::string(kToken),
                           svc.url(fmt::format("{}?jobId=job-1", kEventsPath)),
                           std::move(connection_id)};
}

// What a job task sends for a scripted stream: "accepted", the first status
// event, one envelope per item (offsets shared with the status event), then
// "completed" and the finish.
Task<EventUploadOutcome> run_job(EventUploadTarget target, EventUploadLimits limits,
                                 std::vector<StreamEvent> items) {
  auto ex = co_await asio::this_coro::executor;
  // Copied before target is moved into the upload, because the events below still need the id.
  auto conn = target.connection_id;
  auto up = start_event_upload(ex, std::move(target), limits);
  AcceptedJob job;
  job.daemon_call_id = "call-1";
  job.effective_session_id = "conv_sticky:k";
  job.session_policy = "conversation_sticky";
  // Fixed timestamps 1000, 1001 and 1002 let the test compare whole lines exactly.
  auto accepted = liveness_accepted(job, 1000);
  co_await emit_job_event(up, std::move(accepted), conn);
  auto status = tui_status_event(kFirstStatusPhase, job.daemon_call_id, 1001);
  // The status event takes offset 0, so the items start at offset 1 while seq starts at 1: item n
  // has seq n and daemonOffset n.
  co_await emit_offset_event(up, std::move(status), conn, 0);
  uint64_t offset = 1;
  uint64_t seq = 0;
  for (const auto& item : items) {
    ++seq;
    auto line =
        dump_json(stream_envelope(conn, seq, offset, stream_event_to_bridge_json(item))) + "\n";
    co_await push_replay_buffer(up, offset, std::move(line));
    ++offset;
  }
  auto running = liveness_running(1002);
  co_await emit_job_event(up, std::move(running), conn);
  // Finishing waits for the upload to end and returns its failures and truncated flag.
  co_return co_await finish_event_upload(up);
}

// Waits, idle, until the service has seen three keepalives on request
// `index`, then sends one event and finishes.
Task<EventUploadOutcome> idle_job(MockJobService* svc, std::size_t index, EventUploadTarget target,
                                  EventUploadLimits limits) {
  auto conn = target.connection_id;
  auto ex = co_await asio::this_coro::executor;
  auto up = start_event_upload(ex, std::move(target), limits);
  // Request index picks the upload that belongs to the current case, since each case in the
  // keepalive test opens a new POST on the same mock.
  auto seen = [svc, index] {
    return svc->http().wait_until([index](const std::vector<MockRequest>& rs) {
      // No event has been sent yet, so three lines on that body can only be keepalives.
      return rs.size() > index && body_lines(rs[index]).size() >= 3;
    });
  };
  auto ok = co_await run_blocking(std::move(seen));
  EXPECT_TRUE(ok.value_or(false));
  // State completed is what the keepalive test looks for on the body's last line.
  Json done{{"type", "liveness"}, {"state", "completed"}};
  co_await emit_job_event(up, std::move(done), conn);
  co_return co_await finish_event_upload(up);
}

// The warning the result of a job with this upload outcome carries.
std::string result_warning(const EventUploadOutcome& outcome) {
  // An empty accumulator and no error, so the warning depends only on the outcome's failures and
  // truncated values.
  JobResultAccumulator acc;
  auto result = build_job_result(acc, std::nullopt, outcome.failures, outcome.truncated);
  // Falls back to Json() when the result has no _wm_warn key.
  return dump_json(result.value("_wm_warn", Json()));
}

class EventUploadTest : public ::testing::Test {
 protected:
  // Global HTTP setup runs in the constructor, before any client in the test is built.
  EventUploadTest() { http_global_init(); }

  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }

  // One entry per POST to the events path, each with its received body and whether the body
  // completed.
  std::vector<MockRequest> uploads() const { return svc.requests(kEventsPath); }

  MockJobService svc;
  Runtime rt{2};
};

// One POST carries the whole job: accepted liveness, the status event at offset 0, one envelope
// per stream event kind, then running. The exact strings pin key order, null fields, escaping of
// quotes and line feeds, and that only the text delta envelope has snapshot false.
TEST_F(EventUploadTest, ExactLinesForEveryStreamEventKind) {
  struct Case {
    StreamEvent item;
    std::string line;
  };
  // seq n carries daemonOffset n (offset 0 is the first status event).
  const std::vector<Case> cases = {
      {ev::MessageStart{"msg_1", "claude-x", "call-1", 5},
       R"({"bridgeConnectionId":"c1","daemonOffset":1,"event":{"_wm":{"daemonCallId":"call-1"},)"
       R"("message":{"content":[],"id":"msg_1","model":"claude-x","role":"assistant",)"
       R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":5,)"
       R"("output_tokens":0}},"type":"message_start"},"seq":1,"type":"anthropic"})"},
      {ev::TextBlockStart{0},
       R"({"bridgeConnectionId":"c1","daemonOffset":2,"event":{"content_block":{"text":"",)"
       R"("type":"text"},"index":0,"type":"content_block_start"},"seq":2,"type":"anthropic"})"},
      {ev::TextDelta{"Hi \"there\"\n", 0},
       R"({"bridgeConnectionId":"c1","daemonOffset":3,"event":{"delta":{"text":"Hi \"there\"\n",)"
       R"("type":"text_delta"},"index":0,"type":"content_block_delta"},"seq":3,)"
       R"("snapshot":false,"type":"anthropic"})"},
      {ev::BlockStop{0}, R"({"bridgeConnectionId":"c1","daemonOffset":4,"event":{"index":0,)"
                         R"("type":"content_block_stop"},"seq":4,"type":"anthropic"})"},
      {ev::ToolUseStart{"tu_1", "search", 1},
       R"({"bridgeConnectionId":"c1","daemonOffset":5,"event":{"content_block":{"id":"tu_1",)"
       R"("input":{},"name":"search","type":"tool_use"},"index":1,"type":"content_block_start"},)"
       R"("seq":5,"type":"anthropic"})"},
      {ev::InputJsonDelta{R"({"q":"x"})", 1},
       R"({"bridgeConnectionId":"c1","daemonOffset":6,"event":{"delta":{"partial_json":)"
       R"("{\"q\":\"x\"}","type":"input_json_delta"},"index":1,"type":"content_block_delta"},)"
       R"("seq":6,"type":"anthropic"})"},
      {ev::MessageDelta{"tool_use", 17},
       R"({"bridgeConnectionId":"c1","daemonOffset":7,"event":{"delta":{"stop_reason":"tool_use",)"
       R"("stop_sequence":null},"type":"message_delta","usage":{"output_tokens":17}},"seq":7,)"
       R"("type":"anthropic"})"},
      {ev::MessageStop{},
       R"({"bridgeConnectionId":"c1","daemonOffset":8,"event":{"type":"message_stop"},"seq":8,)"
       R"("type":"anthropic"})"},
      {ev::Error{"daemon_error", "pty write failed: EIO"},
       R"({"bridgeConnectionId":"c1","daemonOffset":9,"event":{"error":{"code":"daemon_error",)"
       R"("message":"pty write failed: EIO","type":"api_error"},"type":"error"},"seq":9,)"
       R"("type":"anthropic"})"},
  };
  std::vector<StreamEvent> items;
  std::vector<std::string> expected = {
      R"({"bridgeConnectionId":"c1","byosTrace":null,"daemonCallId":"call-1",)"
      R"("effectiveSessionId":"conv_sticky:k","lane":null,"priority":null,"relayPurpose":null,)"
      R"("sessionPolicy":"conversation_sticky","state":"accepted","ts":1000,"type":"liveness"})",
      R"({"bridgeConnectionId":"c1","daemonCallId":"call-1","daemonOffset":0,)"
      R"("phase":"prompt_submitted","ts":1001,"type":"wm_status"})",
  };
  for (const auto& c : cases) {
    items.push_back(c.item);
    expected.push_back(c.line);
  }
  expected.push_back(
      R"({"bridgeConnectionId":"c1","state":"running","ts":1002,"type":"liveness"})");

  // Connection id c1 is stamped into every line, including the liveness and status events.
  auto outcome = run(run_job(target_for(svc, "c1"), quiet_limits(), items));
  EXPECT_EQ(outcome.failures, 0u);
  EXPECT_FALSE(outcome.truncated);

  auto reqs = uploads();
  ASSERT_EQ(reqs.size(), 1u) << "one streamed POST for the whole job";
  const auto& req = reqs[0];
  EXPECT_TRUE(req.complete);
  EXPECT_EQ(body_lines(req), expected);
  EXPECT_EQ(req.target, fmt::format("{}?jobId=job-1", kEventsPath)) << "no resume position";
  ASSERT_NE(req.header("authorization"), nullptr);
  EXPECT_EQ(*req.header("authorization"), fmt::format("Bearer {}", kToken));
  ASSERT_NE(req.header("content-type"), nullptr);
  EXPECT_EQ(*req.header("content-type"), "application/x-ndjson");
  // The body is streamed as chunked NDJSON, so it has no content-length, and no expect header is
  // sent.
  ASSERT_NE(req.header("transfer-encoding"), nullptr);
  EXPECT_EQ(*req.header("transfer-encoding"), "chunked");
  EXPECT_EQ(req.header("content-length"), nullptr);
  EXPECT_EQ(req.header("expect"), nullptr);
}

TEST_F(EventUploadTest, KeepalivesWhileIdleAndNoneAfterTheLastLine) {
  struct Case {
    std::optional<std::string> connection_id;
    std::string keepalive;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"type":"keepalive"})"},
      {"c1", R"({"bridgeConnectionId":"c1","type":"keepalive"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto limits = quiet_limits();
    // At 20ms the idle job sees at least three keepalives before it sends its one event.
    limits.keepalive_interval = 20ms;
    auto outcome = run(idle_job(&svc, i, target_for(svc, c.connection_id), limits));
    EXPECT_EQ(outcome.failures, 0u);
    auto lines = body_lines(uploads().at(i));
    // At least three keepalives plus the completed event.
    ASSERT_GE(lines.size(), 4u);
    // Every line but the last is a keepalive, with the connection id only when one is set; no
    // keepalive follows the last event.
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) EXPECT_EQ(lines[k], c.keepalive) << k;
    EXPECT_NE(lines.back().find("\"completed\""), std::string::npos)
        << "the job's last event is the body's last line";
  }
}

TEST_F(EventUploadTest, PostCutMidBodyIsReopenedWithTheResumePositionAndEveryLineOnce) {
  // The next upload's body is cut partway, so exactly one failure and one reopened POST are
  // expected.
  svc.cut_next_upload_after(3);
  std::vector<StreamEvent> items;
  items.push_back(ev::TextBlockStart{0});
  // Forty deltas make the body long enough that the cut lands before the end of the job.
  for (int i = 0; i < 40; ++i) items.push_back(ev::TextDelta{fmt::format("part {} ", i), 0});
  items.push_back(ev::BlockStop{0});
  auto outcome = run(run_job(target_for(svc), quiet_limits(), items));
  EXPECT_EQ(outcome.failures, 1u);
  EXPECT_FALSE(outcome.truncated);

  auto reqs = uploads();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].complete) << "the first POST was cut";
  const auto& second = reqs[1];
  EXPECT_TRUE(second.complete);
  // The oldest buffered line with an offset is the first status event.
  EXPECT_EQ(query_param(second, "resumeFromSeq"), std::optional<std::string>("0"));
  EXPECT_EQ(query_param(second, "jobId"), std::optional<std::string>("job-1"));
  auto lines = body_lines(second);
  // Items plus accepted, status and running: for 42 items that is 45 lines. The accepted line has
  // no offset yet is replayed, and no line appears twice.
  ASSERT_EQ(lines.size(), items.size() + 3) << "every line once, the older one without offset too";
  EXPECT_NE(lines.front().find("\"accepted\""), std::string::npos);
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    auto line = parse_json(lines[k]);
    ASSERT_TRUE(line) << lines[k];
    EXPECT_EQ(json_u64(*line, "daemonOffset"), std::optional<uint64_t>(k - 1)) << lines[k];
  }
  EXPECT_NE(lines.back().find("\"running\""), std::string::npos);

  // The result of such a job says the upload was retried, and recovered.
  EXPECT_EQ(
      result_warning(outcome),
      R"({"code":"bridge_event_upload_retried","detail":"event upload failures=1, replay_truncated=false"})");
}

TEST_F(EventUploadTest, ReplayBufferLimitsDropTheOldestLinesAndSetTruncated) {
  struct Case {
    const char* name;
    std::size_t max_lines;
    uint64_t max_bytes;
    std::vector<std::size_t> line_sizes;  // bytes of each line, line feed included
    std::size_t kept_lines;
    bool truncated;
  };
  // Kept lines are the newest. "one over the line limit" drops the 10-byte line and keeps 11+12+13
  // = 36 bytes. "over the byte limit" holds 10+10+11 = 31 > 30, so the oldest line goes and 21
  // bytes remain. A limit reached exactly, 3 lines or 30 bytes, drops nothing.
  const std::vector<Case> cases = {
      {"at the line limit", 3, 1'000'000, {10, 10, 10}, 3, false},
      {"one over the line limit", 3, 1'000'000, {10, 11, 12, 13}, 3, true},
      {"byte limit inclusive", 100, 30, {10, 10, 10}, 3, false},
      {"over the byte limit", 100, 30, {10, 10, 11}, 2, true},
      {"a line over the byte limit empties the buffer", 100, 30, {10, 31}, 0, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto limits = quiet_limits();
    limits.replay_max_lines = c.max_lines;
    limits.replay_max_bytes = c.max_bytes;
    struct Seen {
      std::size_t lines = 0;
      uint64_t bytes = 0;
      EventUploadOutcome outcome;
    };
    auto seen = run([&]() -> Task<Seen> {
      auto ex = co_await asio::this_coro::executor;
      auto up = start_event_upload(ex, target_for(svc), limits);
      uint64_t offset = 0;
      for (auto size : c.line_sizes) {
        // A different letter for each offset, one byte short so the line feed brings the line to
        // the listed size.
        std::string line(size - 1, static_cast<char>('a' + offset));
        line += '\n';
        co_await push_replay_buffer(up, offset++, std::move(line));
      }
      // Sizes are read before finishing, so they show the buffer exactly as the pushes left it.
      Seen s{up.buffered_lines(), up.buffered_bytes(), {}};
      s.outcome = co_await finish_event_upload(up);
      co_return s;
    }());
    EXPECT_EQ(seen.lines, c.kept_lines) << c.name;
    uint64_t kept_bytes = 0;
    // Expected bytes sum the last kept_lines entries of line_sizes, matching the oldest-first
    // drop.
    for (std::size_t k = c.line_sizes.size() - c.kept_lines; k < c.line_sizes.size(); ++k)
      kept_bytes += c.line_sizes[k];
    EXPECT_EQ(seen.bytes, kept_bytes) << c.name;
    EXPECT_EQ(seen.outcome.truncated, c.truncated) << c.name;
    EXPECT_EQ(seen.outcome.failures, 0u) << c.name;
    // Every line was still sent once, the oversized one too.
    EXPECT_EQ(body_lines(uploads().at(i)).size(), c.line_sizes.size()) << c.name;
  }
}

TEST_F(EventUploadTest, OverflowBeforeAReplayResumesFromTheOldestKeptOffset) {
  // The first POST is cut after some lines, with the buffer limited to 4 lines below.
  svc.cut_next_upload_after(9);
  auto limits = quiet_limits();
  // With four lines kept, the replay body shows 7, 8, 9 and completed: the job event without an
  // offset also takes a slot, so the oldest kept offset is 7.
  limits.replay_max_lines = 4;
  auto outcome = run([&]() -> Task<EventUploadOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto up = start_event_upload(ex, target_for(svc), limits);
    for (uint64_t offset = 0; offset < 10; ++offset) {
      {
        auto line = fmt::format("{{\"o\":{}}}\n", offset);
        co_await push_replay_buffer(up, offset, std::move(line));
      }
    }
    Json done{{"state", "completed"}};
    co_await emit_job_event(up, std::move(done), std::nullopt);
    co_return co_await finish_event_upload(up);
  }());
  EXPECT_EQ(outcome.failures, 1u);
  // Offsets 0 to 6 were dropped before the replay, so the outcome is truncated even though the
  // replay succeeded.
  EXPECT_TRUE(outcome.truncated);
  auto reqs = uploads();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(query_param(reqs[1], "resumeFromSeq"), std::optional<std::string>("7"));
  EXPECT_EQ(body_lines(reqs[1]), (std::vector<std::string>{R"({"o":7})", R"({"o":8})", R"({"o":9})",
                                                           R"({"state":"completed"})"}));
  EXPECT_NE(result_warning(outcome).find("bridge_event_replay_truncated"), std::string::npos);
}

TEST_F(EventUploadTest, ThreeFailedReplayAttemptsBackOffAndReportTheLoss) {
  // The service goes away after taking the lines; every reopening then fails
  // before the lines can be handed over (more lines than the channel, the
  // body buffer and the line in hand can hold).
  auto gone = std::make_unique<MockJobService>();
  auto limits = quiet_limits();
  // A one-line channel keeps the lines waiting on the sender instead of queueing them.
  limits.channel_lines = 1;
  limits.replay_backoff = 20ms;
  const std::string big(100 * 1024, 'x');
  auto started = Clock::now();
  auto outcome = run([&]() -> Task<EventUploadOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto up = start_event_upload(ex, target_for(*gone), limits);
    for (uint64_t offset = 0; offset < 6; ++offset) {
      auto line = fmt::format("{{\"o\":{},\"p\":\"{}\"}}\n", offset, big);
      co_await push_replay_buffer(up, offset, std::move(line));
    }
    auto all_seen = [&gone] {
      // 600 KB through a one-line channel: slow under the sanitizers.
      return gone->http().wait_until(
          [](const std::vector<MockRequest>& rs) {
            return !rs.empty() && body_lines(rs[0]).size() == 6;
          },
          30s);
    };
    // The service must have read all six lines on the first POST before it goes away.
    EXPECT_TRUE((co_await run_blocking(std::move(all_seen))).value_or(false));
    co_await run_blocking([&gone] {
      // Destroying the mock service makes every later reopening fail.
      gone.reset();
      return true;
    });
    co_return co_await finish_event_upload(up);
  }());
  // Three reopening attempts, each failing, count as three failures.
  EXPECT_EQ(outcome.failures, 3u);
  EXPECT_TRUE(outcome.truncated) << "a replay whose attempts all failed lost its lines";
  // Each attempt waits twice the previous one, starting at 20ms: at least 20 + 40 + 80 = 140ms.
  EXPECT_GE(Clock::now() - started, 20ms + 40ms + 80ms) << "the attempts back off";

  EXPECT_EQ(
      result_warning(outcome),
      R"({"code":"bridge_event_replay_truncated","detail":"event upload failures=3, replay_truncated=true"})");
}

TEST_F(EventUploadTest, AnswerOutside2xxAtTheEndIsReplayedOnce) {
  // The first events POST is answered 503, so the whole buffer is sent again from offset 0.
  svc.fail_next(kEventsPath, 1, 503, "busy");
  auto outcome = run(run_job(target_for(svc), quiet_limits(), {ev::MessageStop{}}));
  EXPECT_EQ(outcome.failures, 1u);
  EXPECT_FALSE(outcome.truncated);
  auto reqs = uploads();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(body_lines(reqs[1]), body_lines(reqs[0])) << "the whole buffer again";
  EXPECT_EQ(query_param(reqs[1], "resumeFromSeq"), std::optional<std::string>("0"));

  // A replayed POST that is refused too loses the lines: reported, not hidden.
  svc.fail_next(kEventsPath, 2, 500, "down");
  // Both the POST and its replay are refused: failures stays 1, truncated is set, and no third
  // POST follows.
  outcome = run(run_job(target_for(svc), quiet_limits(), {ev::MessageStop{}}));
  EXPECT_EQ(outcome.failures, 1u);
  EXPECT_TRUE(outcome.truncated);
  // Two POSTs from the first run plus two from this one.
  EXPECT_EQ(uploads().size(), 4u) << "no second replay";
}

TEST_F(EventUploadTest, DiscardedUploadStillSendsItsQueuedLinesAndEndsItsBody) {
  auto limits = quiet_limits();
  limits.keepalive_interval = 5ms;
  // The task returns without calling finish_event_upload, dropping the upload handle with lines
  // still queued.
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto up = start_event_upload(ex, target_for(svc), limits);
    for (uint64_t offset = 0; offset < 200; ++offset) {
      auto line = fmt::format("{{\"o\":{}}}\n", offset);
      co_await push_replay_buffer(up, offset, std::move(line));
    }
  }());
  // run returns before the body ends, so the test waits for the mock to see the first POST
  // complete.
  ASSERT_TRUE(svc.wait_complete(kEventsPath, 0));
  auto lines = body_lines(uploads().at(0));
  std::vector<std::string> events;
  for (auto& l : lines) {
    // The 5ms interval lets keepalives fall between events, so they are removed before the 200
    // events are compared in order.
    if (l != R"({"type":"keepalive"})") events.push_back(l);
  }
  ASSERT_EQ(events.size(), 200u);
  for (std::size_t k = 0; k < events.size(); ++k)
    EXPECT_EQ(events[k], fmt::format("{{\"o\":{}}}", k));
}

TEST_F(EventUploadTest, ReadTimeoutNeverCutsABodyStillBeingSent) {
  HttpClientConfig client;
  client.read_timeout = 100ms;
  auto outcome = run([&]() -> Task<EventUploadOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto up = start_event_upload(ex, target_for(svc, std::nullopt, client), quiet_limits());
    for (uint64_t offset = 0; offset < 3; ++offset) {
      {
        auto line = fmt::format("{{\"o\":{}}}\n", offset);
        co_await push_replay_buffer(up, offset, std::move(line));
      }
      co_await sleep_for(250ms);  // a job quiet for longer than the read time-out
    }
    co_return co_await finish_event_upload(up);
  }());
  EXPECT_EQ(outcome.failures, 0u);
  EXPECT_FALSE(outcome.truncated);
  // Still one POST and no failures: three pauses of 250ms under a 100ms read time-out did not cut
  // the body.
  EXPECT_EQ(uploads().size(), 1u);
}

TEST(BridgeLogExcerpt, ShortAndWithoutTheToken) {
  std::string body = "error for Bearer tok-123: " + std::string(300, 'y');
  auto out = bridge_log_excerpt(body, "tok-123");
  EXPECT_EQ(out.find("tok-123"), std::string::npos);
  // The token is removed and the excerpt is cut to 200 characters from a 326-character body.
  EXPECT_EQ(utf8::char_count(out), 200u);
  // Length is counted in characters, so short multibyte text comes back unchanged.
  EXPECT_EQ(bridge_log_excerpt("\xC3\xA9t\xC3\xA9", ""), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace wm
