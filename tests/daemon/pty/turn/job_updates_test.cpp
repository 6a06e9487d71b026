/*
 * Checks the writers that update a job record in a JobStatusStore. Each case shapes a starting
 * record, copies it and edits the copy into the expected result, then runs the writer and compares
 * the whole record. Whole-record equality catches any field a writer changes beyond those listed.
 * A second test sends every writer an id the store lacks and expects no change and no new record.
 */
#include "daemon/pty/turn/job_updates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace wm {
namespace {

// The store's clock always returns kStartedAt, and writers are handed kNow, so a field holding
// kNow can only have been set by a writer.
constexpr uint64_t kStartedAt = 1000;
constexpr uint64_t kNow = 5000;

// One writer applied to a record in a given starting form; the whole record
// after it must equal the expected one.
struct Transition {
  const char* name;
  std::function<void(JobStatus&)> before;  // shapes the starting record
  // Runs one or more writers against the store, which holds the record under id "c".
  std::function<void(JobStatusStore&)> write;
  std::function<void(JobStatus&)> expect;  // turns the starting record into the expected one
};

TEST(JobUpdates, WriterTransitions) {
  const Transition cases[] = {
      {"touch keep changes only the activity time",
       [](JobStatus& j) { j.state = JobState::ToolUse; },
       [](JobStatusStore& s) { touch_job(s, "c", std::nullopt, kNow); },
       [](JobStatus& j) { j.last_pty_activity_at = kNow; }},
      {"touch thinking sets the state even from tool_use",
       [](JobStatus& j) { j.state = JobState::ToolUse; },
       [](JobStatusStore& s) { touch_job(s, "c", JobState::Thinking, kNow); },
       [](JobStatus& j) {
         // Unlike streaming text, touching with Thinking overwrites a tool_use state.
         j.last_pty_activity_at = kNow;
         j.state = JobState::Thinking;
       }},
      {"streaming text keeps tool_use", [](JobStatus& j) { j.state = JobState::ToolUse; },
       [](JobStatusStore& s) { mark_job_streaming_text(s, "c", 5, kNow); },
       [](JobStatus& j) {
         // From tool_use, streaming text stamps both times and counts the characters but leaves
         // the state alone.
         j.last_pty_activity_at = kNow;
         j.last_assistant_text_at = kNow;
         j.sanitized_text_chars = 5;
       }},
      {"streaming text moves thinking on and adds up",
       [](JobStatus& j) { j.state = JobState::Thinking; },
       [](JobStatusStore& s) {
         // Two calls add up: 5 + 7 = 12 characters, and Thinking moves to StreamingText.
         mark_job_streaming_text(s, "c", 5, kNow);
         mark_job_streaming_text(s, "c", 7, kNow);
       },
       [](JobStatus& j) {
         j.state = JobState::StreamingText;
         j.last_pty_activity_at = kNow;
         j.last_assistant_text_at = kNow;
         j.sanitized_text_chars = 12;
       }},
      {"streaming text saturates",
       [](JobStatus& j) { j.sanitized_text_chars = std::numeric_limits<uint64_t>::max() - 1; },
       [](JobStatusStore& s) { mark_job_streaming_text(s, "c", 5, kNow); },
       [](JobStatus& j) {
         j.state = JobState::StreamingText;
         j.last_pty_activity_at = kNow;
         j.last_assistant_text_at = kNow;
         // Plain addition would wrap (max - 1) + 5 around to 3; the count stops at the maximum
         // instead.
         j.sanitized_text_chars = std::numeric_limits<uint64_t>::max();
       }},
      {"complete changes only the state", [](JobStatus&) {},
       [](JobStatusStore& s) { mark_job_complete(s, "c"); },
       [](JobStatus& j) { j.state = JobState::Complete; }},
      {"error replaces an earlier error",
       [](JobStatus& j) {
         // The whole earlier error, code and message, is replaced by the new one.
         j.error = JobError{"old", "old message"};
       },
       [](JobStatusStore& s) { mark_job_error(s, "c", "daemon_stuck_no_output", " no marker"); },
       [](JobStatus& j) {
         j.state = JobState::Error;
         j.error = JobError{"daemon_stuck_no_output", " no marker"};
       }},
      {"output tokens touch no diagnostic", [](JobStatus&) {},
       [](JobStatusStore& s) { set_job_output_tokens(s, "c", 42); },
       [](JobStatus& j) { j.output_tokens = 42; }},
      {"model and input tokens", [](JobStatus&) {},
       [](JobStatusStore& s) { set_job_model_input_tokens(s, "c", "claude-sonnet", 17); },
       [](JobStatus& j) {
         j.model = "claude-sonnet";
         j.input_tokens = 17;
       }},
      {"call settings without a render mode remove an earlier one",
       [](JobStatus& j) {
         // An earlier render mode is put in place so the writer has one to remove.
         j.diagnostic.emplace();
         j.diagnostic->render_mode_effective = "xml";
       },
       [](JobStatusStore& s) {
         // Arguments in order: stream true, no render mode, stateless false, then the provider.
         set_job_call_settings(s, "c", true, std::nullopt, false, "claude-cli");
       },
       [](JobStatus& j) {
         // A missing render mode resets the field instead of keeping "xml".
         j.diagnostic->render_mode_effective.reset();
         j.diagnostic->stream = true;
         j.diagnostic->stateless_effective = false;
         j.diagnostic->provider = "claude-cli";
       }},
      {"tail recovery then capture keeps the tail source", [](JobStatus&) {},
       [](JobStatusStore& s) {
         // Tail recovery comes first. The later capture, with reason "tail_recovery", fills the
         // accumulator fields but keeps capture_source as "pty_tail_recovery".
         record_tail_recovery(s, "c", 600);
         record_accumulator_capture(s, "c", {600, 0, false, "h", "t", 0, 1, "tail_recovery"});
       },
       [](JobStatus& j) {
         // No diagnostic existed before, so the writers create it.
         auto& d = j.diagnostic.emplace();
         d.capture_source = "pty_tail_recovery";
         d.tail_recovery_used = true;
         d.tail_recovered_chars = 600;
         d.assistant_text_chars_accumulated = 600;
         d.assistant_text_chunks = 0;
         d.saw_text_delta = false;
         d.response_head = "h";
         d.response_tail = "t";
         d.dropped_append_count = 0;
         d.answer_start_occurrence_count = 1;
         d.turn_complete_reason = "tail_recovery";
       }},
      {"capture alone, no reason keeps the earlier reason",
       [](JobStatus& j) { j.diagnostic.emplace().turn_complete_reason = "cooldown_verb"; },
       [](JobStatusStore& s) {
         // The capture's reason is nullopt here.
         record_accumulator_capture(s, "c", {10, 2, true, "head", "tail", 1, 1, std::nullopt});
       },
       [](JobStatus& j) {
         auto& d = *j.diagnostic;
         // With no tail recovery recorded, the source becomes the incremental accumulator, and
         // turn_complete_reason stays "cooldown_verb".
         d.capture_source = "pty_incremental_accumulator";
         d.assistant_text_chars_accumulated = 10;
         d.assistant_text_chunks = 2;
         d.saw_text_delta = true;
         d.response_head = "head";
         d.response_tail = "tail";
         d.dropped_append_count = 1;
         d.answer_start_occurrence_count = 1;
       }},
      {"failure details without samples or exit code",
       [](JobStatus& j) { j.diagnostic.emplace().failure_claude_exit_code = 3; },
       [](JobStatusStore& s) {
         // The nullopt exit code clears the earlier 3, and the empty sample list leaves
         // failure_pane_samples as it was.
         record_job_failure_details(s, "c", {"tail", true, "running", std::nullopt, 99, {}});
       },
       [](JobStatus& j) {
         auto& d = *j.diagnostic;
         d.failure_raw_pane_tail = "tail";
         d.failure_block_marker_anywhere = true;
         d.failure_claude_process_state = "running";
         d.failure_claude_exit_code.reset();
         d.failure_pane_bytes_observed = 99;
       }},
      {"failure details with samples and an exit code", [](JobStatus&) {},
       [](JobStatusStore& s) {
         record_job_failure_details(s, "c",
                                    {"t", false, "exited", 1, 7, {PaneSample{1, "x", 2, 3}}});
       },
       [](JobStatus& j) {
         auto& d = j.diagnostic.emplace();
         d.failure_raw_pane_tail = "t";
         d.failure_block_marker_anywhere = false;
         d.failure_claude_process_state = "exited";
         d.failure_claude_exit_code = 1;
         d.failure_pane_bytes_observed = 7;
         // A non-empty sample list is stored as given.
         d.failure_pane_samples = std::vector<PaneSample>{PaneSample{1, "x", 2, 3}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, holding only record "c" for session "sess".
    JobStatusStore store({}, [] { return kStartedAt; });
    store.insert("c", "sess");
    // update succeeds because "c" was just inserted; before shapes the record in place.
    ASSERT_TRUE(store.update("c", c.before));
    // The expected record starts as a copy taken after before, so expect only needs the fields the
    // writer changes.
    JobStatus want = *store.get("c");
    c.expect(want);
    c.write(store);
    EXPECT_EQ(*store.get("c"), want);
  }
}

// Every writer is called with id "x", which was never inserted. No record is created, the size
// stays 1, and "c" is untouched.
TEST(JobUpdates, UnknownCallIdChangesNothing) {
  JobStatusStore store({}, [] { return kStartedAt; });
  store.insert("c", "sess");
  JobStatus before = *store.get("c");
  touch_job(store, "x", JobState::Thinking, kNow);
  mark_job_streaming_text(store, "x", 3, kNow);
  mark_job_complete(store, "x");
  mark_job_error(store, "x", "a", "b");
  set_job_call_settings(store, "x", true, "xml", true, "claude-cli");
  set_job_model_input_tokens(store, "x", "m", 1);
  set_job_output_tokens(store, "x", 1);
  record_tail_recovery(store, "x", 1);
  // Default-built capture and failure structs are enough, since nothing should be written.
  record_accumulator_capture(store, "x", {});
  record_job_failure_details(store, "x", {});
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(*store.get("c"), before);
  EXPECT_FALSE(store.get("x"));
}

}  // namespace
}  // namespace wm
