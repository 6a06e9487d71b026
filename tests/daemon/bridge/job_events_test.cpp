/*
 * Pins the exact JSON of job-level events: the status phase for each job state, the liveness
 * events from accept to failure, the wm_status event, and the envelope that wraps a bridge stream
 * event with connection id, seq and daemonOffset. Whole dump_json strings are compared, so
 * alphabetical key order and fields written as null are checked too.
 */
#include "daemon/bridge/job_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/bridge/result_content.hpp"
#include "daemon/bridge/stream_events.hpp"

namespace wm {
namespace {

TEST(StatusPhase, Table) {
  // ToolUse and Error both map to running, and Complete maps to ready.
  const std::vector<std::pair<JobState, std::string>> cases = {
      {JobState::Queued, "queued"},     {JobState::Submitted, "submitted"},
      {JobState::Thinking, "thinking"}, {JobState::StreamingText, "streaming_text"},
      {JobState::ToolUse, "running"},   {JobState::Complete, "ready"},
      {JobState::Error, "running"},
  };
  for (const auto& [state, phase] : cases) EXPECT_EQ(status_phase(state), phase) << phase;
}

TEST(LivenessEvents, AcceptedWithAndWithoutTheOptionalFields) {
  AcceptedJob bare;
  bare.daemon_call_id = "call-1";
  bare.effective_session_id = "sess";
  // Without optional fields the accepted event still writes them as null, and sessionPolicy
  // becomes stateless.
  EXPECT_EQ(dump_json(liveness_accepted(bare, 17)),
            R"({"byosTrace":null,"daemonCallId":"call-1","effectiveSessionId":"sess","lane":null,)"
            R"("priority":null,"relayPurpose":null,"sessionPolicy":"stateless","state":"accepted",)"
            R"("ts":17,"type":"liveness"})");

  AcceptedJob full = bare;
  full.lane = "batch";
  full.priority = -5;
  full.session_policy = "lane_sticky";
  full.relay_purpose = "review";
  // Keys given out of order come back sorted at every nesting level.
  full.byos_trace = Json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  EXPECT_EQ(dump_json(liveness_accepted(full, 17)),
            R"({"byosTrace":{"a":{"b":null,"y":true},"z":1},"daemonCallId":"call-1",)"
            R"("effectiveSessionId":"sess","lane":"batch","priority":-5,"relayPurpose":"review",)"
            R"("sessionPolicy":"lane_sticky","state":"accepted","ts":17,"type":"liveness"})");
}

TEST(LivenessEvents, MilestonesAndCounters) {
  uint64_t now = 1000;
  // The accumulator reads time from now, so the test sets now before each update to fix the
  // elapsed values.
  JobResultAccumulator acc([&now] { return now; });
  // Before any delta, the counters and first-text elapsed time are all 0.
  EXPECT_EQ(dump_json(liveness_completed(acc, 1500)),
            R"({"firstTextDeltaElapsedMs":0,"largestTextDeltaChars":0,"state":"completed",)"
            R"("textDeltaCount":0,"ts":1500,"type":"liveness"})")
      << "a job without text deltas";

  now = 1040;
  // First delta at 1040: firstTextDeltaElapsedMs = 1040 - 1000 = 40. Its size is counted as 4
  // characters although it is longer in bytes. The 2-character delta at 2000 leaves the largest at
  // 4 and the count at 2.
  ASSERT_TRUE(acc.update(ev::TextDelta{"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 0}));
  now = 2000;
  acc.update(ev::TextDelta{"ab", 0});

  const std::vector<std::pair<Json, std::string>> cases = {
      {liveness_spawned("call-1", "claude-cli", 5),
       R"({"daemonCallId":"call-1","providerId":"claude-cli","state":"spawned","ts":5,"type":"liveness"})"},
      {liveness_running(6), R"({"state":"running","ts":6,"type":"liveness"})"},
      {liveness_first_text(acc),
       R"({"firstTextDeltaElapsedMs":40,"state":"first_assistant_text","ts":1040,"type":"liveness"})"},
      {liveness_progress(acc, 7),
       R"({"largestTextDeltaChars":4,"state":"progress","textDeltaCount":2,"ts":7,"type":"liveness"})"},
      {liveness_completed(acc, 8),
       R"({"firstTextDeltaElapsedMs":40,"largestTextDeltaChars":4,"state":"completed",)"
       R"("textDeltaCount":2,"ts":8,"type":"liveness"})"},
      {liveness_failed("pty_write_failed", "pty write failed: EIO", 9),
       R"({"errorCode":"pty_write_failed","errorDetail":"pty write failed: EIO","state":"failed",)"
       R"("ts":9,"type":"liveness"})"},
      {tui_status_event("prompt_submitted", "call-1", 10),
       R"({"daemonCallId":"call-1","phase":"prompt_submitted","ts":10,"type":"wm_status"})"},
  };
  for (const auto& [event, line] : cases) EXPECT_EQ(dump_json(event), line);
}

TEST(StreamEnvelope, SnapshotOnlyOnTextDeltasAndConnectionIdAlwaysPresent) {
  struct Case {
    StreamEvent item;
    bool snapshot;
  };
  // Only the TextDelta envelope gets snapshot false.
  const std::vector<Case> cases = {
      {ev::MessageStart{"m", "x", "c", 1}, false},
      {ev::TextBlockStart{0}, false},
      {ev::TextDelta{"hi", 0}, true},
      {ev::ToolUseStart{"t", "f", 1}, false},
      {ev::InputJsonDelta{"{}", 1}, false},
      {ev::BlockStop{0}, false},
      {ev::MessageDelta{"end_turn", 1}, false},
      {ev::MessageStop{}, false},
      {ev::Error{"c", "m"}, false},
  };
  for (const auto& c : cases) {
    auto event = stream_event_to_bridge_json(c.item);
    auto env = stream_envelope(std::string("c1"), 4, 9, event);
    std::string expected = R"({"bridgeConnectionId":"c1","daemonOffset":9,"event":)" +
                           dump_json(event) + R"(,"seq":4,)" +
                           (c.snapshot ? R"("snapshot":false,)" : "") + R"("type":"anthropic"})";
    EXPECT_EQ(dump_json(env), expected);
  }
  // Without a connection id the key is still written, as null.
  auto no_id = stream_envelope(std::nullopt, 1, 0, stream_event_to_bridge_json(ev::MessageStop{}));
  EXPECT_EQ(dump_json(no_id),
            R"({"bridgeConnectionId":null,"daemonOffset":0,"event":{"type":"message_stop"},)"
            R"("seq":1,"type":"anthropic"})");
}

}  // namespace
}  // namespace wm
