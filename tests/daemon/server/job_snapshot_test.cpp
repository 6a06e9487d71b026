// The job-status snapshot: the record's keys, the four computed ones, and
// the 404 for an unknown id.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "daemon/server/routes_jobs.hpp"
#include "daemon/state/job_status.hpp"

namespace wm::server {
namespace {

// Builds a queued job with no output: the start time also seeds the last terminal-activity time,
// so both keys print the same value and every other optional key stays null.
JobStatus fresh(uint64_t started_at) {
  JobStatus s;
  s.id = "call-1";
  s.session_id = "sess";
  s.started_at = started_at;
  s.last_pty_activity_at = started_at;
  return s;
}

TEST(JobSnapshot, FreshJobBytes) {
  // The keys come out in sorted order and "diagnostic" is left out entirely when none is set. The
  // elapsed time is now minus started_at, 1250 - 1000 = 250, and the deadline shows its default of
  // 120000 ms.
  EXPECT_EQ(
      dump_json(job_snapshot_json(fresh(1000), 1250)),
      R"({"deliverable_state":"pre_output","error":null,"first_deliverable_elapsed_ms":250,"first_text_deadline_ms":120000,"has_deliverable_output":false,"id":"call-1","input_tokens":null,"last_assistant_text_at":null,"last_block_marker_seen_at":null,"last_cooldown_at":null,"last_pty_activity_at":1000,"last_tool_use_at":null,"model":null,"output_tokens":null,"sanitized_text_chars":0,"session_id":"sess","staged_tool_calls":0,"started_at":1000,"state":"queued"})");
}

// An error job whose clock reads before its start, with a diagnostic in which only some fields are
// set; only the set fields appear in the output.
TEST(JobSnapshot, SparseDiagnosticBytes) {
  JobStatus s = fresh(5000);
  s.state = JobState::Error;
  s.sanitized_text_chars = 12;
  s.model = "claude-x";
  s.input_tokens = 3;
  s.error = JobError{"daemon_empty_response", "nothing came"};
  CallDiagnostic d;
  d.rendered_prompt_bytes = 42;
  d.failure_block_marker_count_delta = -2;
  d.failure_claude_exit_code = -1;
  d.failure_pane_samples = std::vector<PaneSample>{};
  s.diagnostic = d;
  // now (4000) is earlier than started_at (5000), yet the elapsed time shows 0 rather than a
  // wrapped-around huge number. has_deliverable_output is true because 12 sanitized characters
  // exist, even though the job ended in error.
  EXPECT_EQ(
      dump_json(job_snapshot_json(s, 4000)),
      R"({"deliverable_state":"error","diagnostic":{"failure_block_marker_count_delta":-2,"failure_claude_exit_code":-1,"failure_pane_samples":[],"rendered_prompt_bytes":42},"error":{"code":"daemon_empty_response","message":"nothing came"},"first_deliverable_elapsed_ms":0,"first_text_deadline_ms":120000,"has_deliverable_output":true,"id":"call-1","input_tokens":3,"last_assistant_text_at":null,"last_block_marker_seen_at":null,"last_cooldown_at":null,"last_pty_activity_at":5000,"last_tool_use_at":null,"model":"claude-x","output_tokens":null,"sanitized_text_chars":12,"session_id":"sess","staged_tool_calls":0,"started_at":5000,"state":"error"})");

  s.diagnostic = CallDiagnostic{};
  // The sample's fields are given by position, so the expected key order (block_marker_count,
  // elapsed_ms, raw_pane_len, raw_tail) differs from the construction order.
  s.diagnostic->failure_pane_samples = std::vector<PaneSample>{{7, "tail", 90, 1}};
  Json with_sample = job_snapshot_json(s, 5000);
  EXPECT_EQ(
      dump_json(with_sample["diagnostic"]),
      R"({"failure_pane_samples":[{"block_marker_count":1,"elapsed_ms":7,"raw_pane_len":90,"raw_tail":"tail"}]})");
  // A diagnostic with nothing set still appears, as an empty object, rather than being left out
  // the way an unset diagnostic is.
  s.diagnostic = CallDiagnostic{};
  EXPECT_EQ(dump_json(job_snapshot_json(s, 5000)["diagnostic"]), "{}");
}

// The two computed keys from state, text length and staged calls. Error and Complete name
// themselves whatever the counts. ToolUse with a staged call gives tool_use. Otherwise any
// sanitized text gives streaming_text and no text gives pre_output. has_deliverable_output is true
// whenever text or staged calls exist.
TEST(JobSnapshot, DeliverableKeys) {
  struct Row {
    JobState state;
    uint64_t chars;
    uint32_t staged;
    const char* deliverable;
    bool has_output;
  };
  const Row rows[] = {
      {JobState::Queued, 0, 0, "pre_output", false},
      {JobState::StreamingText, 0, 0, "pre_output", false},
      {JobState::Submitted, 5, 0, "streaming_text", true},
      {JobState::Thinking, 5, 0, "streaming_text", true},
      {JobState::Thinking, 0, 2, "pre_output", true},
      {JobState::ToolUse, 0, 1, "tool_use", true},
      {JobState::Complete, 0, 0, "complete", false},
      {JobState::Error, 9, 0, "error", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(job_state_name(r.state)) + " chars=" + std::to_string(r.chars) +
                 " staged=" + std::to_string(r.staged));
    // Each row starts from a fresh job with now equal to the start time, so only state and the two
    // counts vary.
    JobStatus s = fresh(100);
    s.state = r.state;
    s.sanitized_text_chars = r.chars;
    s.staged_tool_calls = r.staged;
    Json j = job_snapshot_json(s, 100);
    EXPECT_EQ(j["deliverable_state"], r.deliverable);
    EXPECT_EQ(j["has_deliverable_output"], r.has_output);
    EXPECT_EQ(j["state"], job_state_name(r.state));
  }
}

TEST(JobSnapshot, ReplyReadsTheStoreAndTheClock) {
  uint64_t now = 1000;
  // The store stamps the job's start from its own clock, which reads 1000 at insert; the reply
  // later takes a separate clock.
  JobStatusStore store({}, [&now] { return now; });
  store.insert("known", "s");

  now = 1600;
  // With the reply clock at 1600, the elapsed time is 1600 - 1000 = 600. Moving the clock to 2000
  // gives 1000, so the value is computed at each reply and not stored.
  Response found = job_reply(store, "known", [&now] { return now; });
  EXPECT_EQ(found.status, 200u);
  Json body = Json::parse(found.body);
  EXPECT_EQ(body["first_deliverable_elapsed_ms"], 600);
  now = 2000;
  EXPECT_EQ(
      Json::parse(
          job_reply(store, "known", [&now] { return now; }).body)["first_deliverable_elapsed_ms"],
      1000);

  // Ids are matched case-sensitively, so "Known" misses "known". The 404 body echoes the requested
  // id and is sent as JSON.
  Response missing = job_reply(store, "Known", [&now] { return now; });
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"code":"job_not_found","error":"unknown job id","id":"Known"})");
  EXPECT_EQ(*missing.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace wm::server
