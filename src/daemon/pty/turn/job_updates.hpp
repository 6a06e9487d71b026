#pragma once
// The CLI driver's writes to a call's live status record. Each writer takes
// the store's write lock once, changes a fixed set of fields and nothing
// else. A call id that is not in the store (never inserted, or evicted) makes
// every writer a no-op: no step of the driver fails because of the status.
// Timestamps are milliseconds since the Unix epoch; `now_ms` defaults to the
// system clock and is a parameter so that tests can pin it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/state/job_status.hpp"

namespace wm {

// Diagnostic: stream, render_mode_effective (removed when none),
// stateless_effective, provider.
void set_job_call_settings(JobStatusStore& store, std::string_view call_id, bool stream,
                           std::optional<std::string> render_mode, bool stateless,
                           std::string provider);
void set_job_model_input_tokens(JobStatusStore& store, std::string_view call_id, std::string model,
                                uint64_t input_tokens);
void set_job_output_tokens(JobStatusStore& store, std::string_view call_id, uint64_t output_tokens);
// State only; no timestamp moves.
void mark_job_complete(JobStatusStore& store, std::string_view call_id);
// State error and the error, replacing an earlier one.
void mark_job_error(JobStatusStore& store, std::string_view call_id, std::string code,
                    std::string message);
// last_pty_activity_at = now; the state too unless `state` is none (keep).
void touch_job(JobStatusStore& store, std::string_view call_id, std::optional<JobState> state,
               uint64_t now_ms = unix_time_ms());
// A piece of answer text of `chars` characters: activity and text times =
// now, sanitized_text_chars += chars (saturating), state streaming_text
// unless it is tool_use.
void mark_job_streaming_text(JobStatusStore& store, std::string_view call_id, uint64_t chars,
                             uint64_t now_ms = unix_time_ms());
// Diagnostic: capture_source "pty_tail_recovery", tail_recovery_used,
// tail_recovered_chars.
void record_tail_recovery(JobStatusStore& store, std::string_view call_id, uint64_t tail_len);

// What the turn's text accumulator gathered, at the end of the wait.
struct AccumulatorCapture {
  uint64_t text_len = 0;  // bytes
  uint32_t chunks = 0;
  bool saw_text_delta = false;
  std::string head;  // first 200 characters
  std::string tail;  // last 200 characters
  uint32_t dropped_appends = 0;
  uint32_t start_occurrences = 0;
  std::optional<std::string> reason;  // an earlier reason stays when none
};
// capture_source becomes "pty_incremental_accumulator" only when absent.
void record_accumulator_capture(JobStatusStore& store, std::string_view call_id,
                                AccumulatorCapture capture);

struct FailureDetails {
  std::string raw_pane_tail;
  bool marker_anywhere = false;
  std::string process_state;  // "running", "exited" or "unknown"
  std::optional<int32_t> exit_code;
  uint64_t pane_bytes_observed = 0;
  std::vector<PaneSample> pane_samples;  // empty: the field stays as it was
};
void record_job_failure_details(JobStatusStore& store, std::string_view call_id,
                                FailureDetails details);

}  // namespace wm
