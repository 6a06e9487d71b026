#include "daemon/state/job_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace wm {
namespace {

// A clock the test moves by hand.
struct FakeWallClock {
  std::atomic<uint64_t> now{1700000000123};
  JobStatusStore::NowMs fn() {
    return [this] { return now.load(); };
  }
};

TEST(JobStatusJson, FreshRecordExactForm) {
  FakeWallClock clock;
  JobStatusStore store({}, clock.fn());
  store.insert("call-1", "sess-1");
  auto s = store.get("call-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(dump_json(job_status_to_json(*s)),
            "{\"error\":null,\"id\":\"call-1\",\"input_tokens\":null,"
            "\"last_assistant_text_at\":null,\"last_block_marker_seen_at\":null,"
            "\"last_cooldown_at\":null,\"last_pty_activity_at\":1700000000123,"
            "\"last_tool_use_at\":null,\"model\":null,\"output_tokens\":null,"
            "\"sanitized_text_chars\":0,\"session_id\":\"sess-1\",\"staged_tool_calls\":0,"
            "\"started_at\":1700000000123,\"state\":\"queued\"}");
}

TEST(JobStatusJson, StateNames) {
  const std::pair<JobState, const char*> cases[] = {
      {JobState::Queued, "queued"},     {JobState::Submitted, "submitted"},
      {JobState::Thinking, "thinking"}, {JobState::StreamingText, "streaming_text"},
      {JobState::ToolUse, "tool_use"},  {JobState::Complete, "complete"},
      {JobState::Error, "error"},
  };
  for (auto [state, name] : cases) {
    JobStatus s;
    s.state = state;
    EXPECT_EQ(job_status_to_json(s)["state"], name);
  }
}

TEST(JobStatusJson, SparseDiagnosticHasOnlyItsPresentFields) {
  JobStatus s;
  s.diagnostic = CallDiagnostic{};
  EXPECT_EQ(dump_json(job_status_to_json(s)["diagnostic"]), "{}");
  s.diagnostic->rendered_prompt_bytes = 42;
  EXPECT_EQ(dump_json(job_status_to_json(s)["diagnostic"]), "{\"rendered_prompt_bytes\":42}");
  s.diagnostic->failure_pane_samples = std::vector<PaneSample>{};
  EXPECT_EQ(dump_json(job_status_to_json(s)["diagnostic"]),
            "{\"failure_pane_samples\":[],\"rendered_prompt_bytes\":42}");
}

TEST(JobStatusJson, FilledRecordWithNegativesAndSamples) {
  JobStatus s;
  s.id = "c";
  s.session_id = "k";
  s.state = JobState::Error;
  s.started_at = 5;
  s.last_pty_activity_at = 9;
  s.last_assistant_text_at = 6;
  s.last_tool_use_at = 7;
  s.last_cooldown_at = 8;
  s.last_block_marker_seen_at = 9;
  s.sanitized_text_chars = 18446744073709551615ull;
  s.staged_tool_calls = 2;
  s.model = "claude-opus";
  s.input_tokens = 10;
  s.output_tokens = 0;
  s.error = JobError{"daemon_stuck_no_output", "no output \"at all\""};
  CallDiagnostic d;
  d.failure_block_marker_count_delta = -2;
  d.failure_cooldown_count_delta = 0;
  d.failure_claude_exit_code = -9;
  d.paste_tail_seen = false;
  d.turn_complete_reason = "prompt_ready_footer";
  d.failure_pane_samples = std::vector<PaneSample>{{100, "tail\n", 4096, 1}};
  s.diagnostic = d;
  EXPECT_EQ(dump_json(job_status_to_json(s)),
            "{\"diagnostic\":{\"failure_block_marker_count_delta\":-2,"
            "\"failure_claude_exit_code\":-9,\"failure_cooldown_count_delta\":0,"
            "\"failure_pane_samples\":[{\"block_marker_count\":1,\"elapsed_ms\":100,"
            "\"raw_pane_len\":4096,\"raw_tail\":\"tail\\n\"}],\"paste_tail_seen\":false,"
            "\"turn_complete_reason\":\"prompt_ready_footer\"},"
            "\"error\":{\"code\":\"daemon_stuck_no_output\",\"message\":\"no output \\\"at "
            "all\\\"\"},\"id\":\"c\",\"input_tokens\":10,\"last_assistant_text_at\":6,"
            "\"last_block_marker_seen_at\":9,\"last_cooldown_at\":8,\"last_pty_activity_at\":9,"
            "\"last_tool_use_at\":7,\"model\":\"claude-opus\",\"output_tokens\":0,"
            "\"sanitized_text_chars\":18446744073709551615,\"session_id\":\"k\","
            "\"staged_tool_calls\":2,\"started_at\":5,\"state\":\"error\"}");
}

TEST(JobStatusStore, ThousandAndFirstInsertDropsTheOldest) {
  FakeWallClock clock;
  JobStatusStore store({}, clock.fn());
  for (int i = 0; i < 1000; ++i) {
    store.insert("id-" + std::to_string(i), "k");
    ++clock.now;
  }
  ASSERT_EQ(store.size(), 1000u);
  store.insert("id-new", "k");
  EXPECT_EQ(store.size(), 1000u);
  EXPECT_FALSE(store.get("id-0"));
  EXPECT_TRUE(store.get("id-1"));
  EXPECT_TRUE(store.get("id-new"));

  // An id already stored still costs one eviction in a full store.
  ++clock.now;
  store.insert("id-500", "k2");
  EXPECT_EQ(store.size(), 999u);
  EXPECT_FALSE(store.get("id-1"));
  EXPECT_EQ(store.get("id-500")->session_id, "k2");
}

TEST(JobStatusStore, EvictionFollowsStartedAtNotInsertionOrder) {
  FakeWallClock clock;
  JobStatusStore store({.capacity = 3}, clock.fn());
  const std::pair<const char*, uint64_t> inserts[] = {{"b", 50}, {"a", 10}, {"c", 90}};
  for (auto [id, at] : inserts) {
    clock.now = at;
    store.insert(id, "k");
  }
  clock.now = 100;
  store.insert("d", "k");
  EXPECT_FALSE(store.get("a"));
  EXPECT_TRUE(store.get("b"));
  EXPECT_TRUE(store.get("c"));
  EXPECT_TRUE(store.get("d"));
}

TEST(JobStatusStore, ReinsertGivesAFreshRecord) {
  FakeWallClock clock;
  JobStatusStore store({}, clock.fn());
  store.insert("c", "k1");
  ASSERT_TRUE(store.update("c", [](JobStatus& s) {
    s.state = JobState::Complete;
    s.sanitized_text_chars = 12;
    s.last_pty_activity_at += 500;
    s.diagnostic = CallDiagnostic{};
    s.error = JobError{"x", "y"};
  }));
  clock.now += 1000;
  store.insert("c", "k2");
  auto s = store.get("c");
  ASSERT_TRUE(s);
  JobStatus want;
  want.id = "c";
  want.session_id = "k2";
  want.started_at = clock.now;
  want.last_pty_activity_at = clock.now;
  EXPECT_EQ(*s, want);
}

TEST(JobStatusStore, ReadsAreCopiesAndUnknownIdsAreIgnored) {
  JobStatusStore store;
  store.insert("c", "k");
  auto copy = store.get("c");
  ASSERT_TRUE(copy);
  copy->state = JobState::Thinking;
  copy->model = "m";
  EXPECT_EQ(store.get("c")->state, JobState::Queued);
  EXPECT_FALSE(store.get("c")->model);

  EXPECT_FALSE(store.get("never"));
  bool ran = false;
  EXPECT_FALSE(store.update("never", [&](JobStatus&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace
}  // namespace wm
