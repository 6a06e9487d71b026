/*
 * Writes single facts about a call into its JobStatus, each through one store.update call keyed by
 * the call id. Diagnostic fields live in an optional CallDiagnostic that the diagnostic helper
 * creates on first use, so any diagnostic writer may be the one that creates it. Most writers
 * overwrite their fields outright. capture_source, turn_complete_reason and the pane samples keep
 * their earlier values when the new input lacks them.
 */
#include "daemon/pty/turn/job_updates.hpp"

#include <limits>
#include <utility>

namespace wm {

namespace {

CallDiagnostic& diagnostic(JobStatus& job) {
  // The record is default-constructed once; later writers change the same record.
  if (!job.diagnostic) job.diagnostic.emplace();
  return *job.diagnostic;
}

}  // namespace

void set_job_call_settings(JobStatusStore& store, std::string_view call_id, bool stream,
                           std::optional<std::string> render_mode, bool stateless,
                           std::string provider) {
  store.update(call_id, [&](JobStatus& job) {
    auto& d = diagnostic(job);
    d.stream = stream;
    // A nullopt is moved in too, clearing an earlier render mode.
    d.render_mode_effective = std::move(render_mode);
    d.stateless_effective = stateless;
    d.provider = std::move(provider);
  });
}

void set_job_model_input_tokens(JobStatusStore& store, std::string_view call_id, std::string model,
                                uint64_t input_tokens) {
  store.update(call_id, [&](JobStatus& job) {
    job.model = std::move(model);
    job.input_tokens = input_tokens;
  });
}

void set_job_output_tokens(JobStatusStore& store, std::string_view call_id,
                           uint64_t output_tokens) {
  store.update(call_id, [&](JobStatus& job) { job.output_tokens = output_tokens; });
}

void mark_job_complete(JobStatusStore& store, std::string_view call_id) {
  // Only the state changes, so the lambda captures nothing.
  store.update(call_id, [](JobStatus& job) { job.state = JobState::Complete; });
}

void mark_job_error(JobStatusStore& store, std::string_view call_id, std::string code,
                    std::string message) {
  store.update(call_id, [&](JobStatus& job) {
    job.state = JobState::Error;
    job.error = JobError{std::move(code), std::move(message)};
  });
}

void touch_job(JobStatusStore& store, std::string_view call_id, std::optional<JobState> state,
               uint64_t now_ms) {
  store.update(call_id, [&](JobStatus& job) {
    job.last_pty_activity_at = now_ms;
    // A nullopt state keeps the current one; the activity time moves regardless.
    if (state) job.state = *state;
  });
}

void mark_job_streaming_text(JobStatusStore& store, std::string_view call_id, uint64_t chars,
                             uint64_t now_ms) {
  store.update(call_id, [&](JobStatus& job) {
    job.last_pty_activity_at = now_ms;
    job.last_assistant_text_at = now_ms;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // This is a saturating add: if chars exceeds the room left below max, the count pins at max.
    // For example, a count of max-3 plus 5 chars gives max.
    job.sanitized_text_chars =
        chars > max - job.sanitized_text_chars ? max : job.sanitized_text_chars + chars;
    // A tool use in progress keeps its state while text arrives.
    if (job.state != JobState::ToolUse) job.state = JobState::StreamingText;
  });
}

void record_tail_recovery(JobStatusStore& store, std::string_view call_id, uint64_t tail_len) {
  store.update(call_id, [&](JobStatus& job) {
    auto& d = diagnostic(job);
    // Set unconditionally, so tail recovery overrides the accumulator's source whichever writer
    // ran first.
    d.capture_source = "pty_tail_recovery";
    d.tail_recovery_used = true;
    d.tail_recovered_chars = tail_len;
  });
}

void record_accumulator_capture(JobStatusStore& store, std::string_view call_id,
                                AccumulatorCapture c) {
  store.update(call_id, [&](JobStatus& job) {
    auto& d = diagnostic(job);
    d.assistant_text_chars_accumulated = c.text_len;
    d.assistant_text_chunks = c.chunks;
    d.saw_text_delta = c.saw_text_delta;
    // Set only when no earlier writer recorded a source.
    if (!d.capture_source) d.capture_source = "pty_incremental_accumulator";
    d.response_head = std::move(c.head);
    d.response_tail = std::move(c.tail);
    d.dropped_append_count = c.dropped_appends;
    d.answer_start_occurrence_count = c.start_occurrences;
    // Without a new reason the earlier one stays.
    if (c.reason) d.turn_complete_reason = std::move(c.reason);
  });
}

void record_job_failure_details(JobStatusStore& store, std::string_view call_id, FailureDetails f) {
  store.update(call_id, [&](JobStatus& job) {
    auto& d = diagnostic(job);
    d.failure_raw_pane_tail = std::move(f.raw_pane_tail);
    d.failure_block_marker_anywhere = f.marker_anywhere;
    d.failure_claude_process_state = std::move(f.process_state);
    d.failure_claude_exit_code = f.exit_code;
    d.failure_pane_bytes_observed = f.pane_bytes_observed;
    // Empty samples leave the earlier samples in place.
    if (!f.pane_samples.empty()) d.failure_pane_samples = std::move(f.pane_samples);
  });
}

}  // namespace wm
