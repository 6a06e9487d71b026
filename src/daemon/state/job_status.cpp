/*
 * Renders call progress as JSON and keeps the status of each call in a bounded map guarded by a
 * lock. JobStatusStore creates a record when a call starts and lets callers change it in place
 * through update under the exclusive lock. get hands out copies under a shared lock, and
 * job_status_to_json and call_diagnostic_to_json render those copies. Store timestamps come from
 * the injected now_ms function; unix_time_ms reads the system clock.
 */
#include "daemon/state/job_status.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace wm {

namespace {

// An absent optional becomes an explicit null, so the key is always present.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// An absent optional leaves the key out entirely, unlike or_null.
template <class T>
void put_present(Json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

Json pane_sample_to_json(const PaneSample& p) {
  Json o = Json::object();
  o["elapsed_ms"] = p.elapsed_ms;
  o["raw_tail"] = p.raw_tail;
  o["raw_pane_len"] = p.raw_pane_len;
  o["block_marker_count"] = p.block_marker_count;
  return o;
}

}  // namespace

// A clock set before the epoch yields 0 instead of wrapping when cast to unsigned.
uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string_view job_state_name(JobState s) {
  switch (s) {
    case JobState::Queued:
      return "queued";
    case JobState::Submitted:
      return "submitted";
    case JobState::Thinking:
      return "thinking";
    case JobState::StreamingText:
      return "streaming_text";
    case JobState::ToolUse:
      return "tool_use";
    case JobState::Complete:
      return "complete";
    case JobState::Error:
      return "error";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  std::abort();
}

// Each member is written only when set, so a diagnostic with nothing set renders as {}.
Json call_diagnostic_to_json(const CallDiagnostic& d) {
  Json o = Json::object();
  put_present(o, "rendered_prompt_bytes", d.rendered_prompt_bytes);
  put_present(o, "static_settle_ms", d.static_settle_ms);
  put_present(o, "active_settle_ms", d.active_settle_ms);
  put_present(o, "paste_tail_seen", d.paste_tail_seen);
  put_present(o, "submit_retry_count", d.submit_retry_count);
  put_present(o, "time_to_first_block_marker_ms", d.time_to_first_block_marker_ms);
  put_present(o, "stream", d.stream);
  put_present(o, "render_mode_effective", d.render_mode_effective);
  put_present(o, "stateless_effective", d.stateless_effective);
  put_present(o, "provider", d.provider);
  put_present(o, "assistant_text_chars_accumulated", d.assistant_text_chars_accumulated);
  put_present(o, "assistant_text_chunks", d.assistant_text_chunks);
  put_present(o, "saw_text_delta", d.saw_text_delta);
  put_present(o, "capture_source", d.capture_source);
  put_present(o, "response_head", d.response_head);
  put_present(o, "response_tail", d.response_tail);
  put_present(o, "tail_recovery_used", d.tail_recovery_used);
  put_present(o, "tail_recovered_chars", d.tail_recovered_chars);
  put_present(o, "first_text_delta_elapsed_ms", d.first_text_delta_elapsed_ms);
  put_present(o, "text_delta_count", d.text_delta_count);
  put_present(o, "largest_text_delta_chars", d.largest_text_delta_chars);
  put_present(o, "poll_loop_fallback_used", d.poll_loop_fallback_used);
  put_present(o, "dropped_append_count", d.dropped_append_count);
  put_present(o, "answer_start_occurrence_count", d.answer_start_occurrence_count);
  put_present(o, "turn_complete_reason", d.turn_complete_reason);
  put_present(o, "failure_pane_tail", d.failure_pane_tail);
  put_present(o, "failure_pane_tail_hash", d.failure_pane_tail_hash);
  put_present(o, "failure_thinking", d.failure_thinking);
  put_present(o, "failure_has_permission_prompt", d.failure_has_permission_prompt);
  put_present(o, "failure_block_marker_count_delta", d.failure_block_marker_count_delta);
  put_present(o, "failure_cooldown_count_delta", d.failure_cooldown_count_delta);
  put_present(o, "failure_raw_pane_tail", d.failure_raw_pane_tail);
  put_present(o, "failure_block_marker_anywhere", d.failure_block_marker_anywhere);
  put_present(o, "failure_claude_process_state", d.failure_claude_process_state);
  put_present(o, "failure_claude_exit_code", d.failure_claude_exit_code);
  put_present(o, "failure_pane_bytes_observed", d.failure_pane_bytes_observed);
  // Each sample becomes an object with its four fields, in the original order.
  if (d.failure_pane_samples) {
    Json samples = Json::array();
    for (const auto& p : *d.failure_pane_samples) samples.push_back(pane_sample_to_json(p));
    o["failure_pane_samples"] = std::move(samples);
  }
  return o;
}

// The top-level optionals are always emitted, as null when absent; only diagnostic is left out
// when missing.
Json job_status_to_json(const JobStatus& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["session_id"] = s.session_id;
  o["state"] = std::string(job_state_name(s.state));
  o["started_at"] = s.started_at;
  o["last_pty_activity_at"] = s.last_pty_activity_at;
  o["last_assistant_text_at"] = or_null(s.last_assistant_text_at);
  o["last_tool_use_at"] = or_null(s.last_tool_use_at);
  o["last_cooldown_at"] = or_null(s.last_cooldown_at);
  o["last_block_marker_seen_at"] = or_null(s.last_block_marker_seen_at);
  o["sanitized_text_chars"] = s.sanitized_text_chars;
  o["staged_tool_calls"] = s.staged_tool_calls;
  o["model"] = or_null(s.model);
  o["input_tokens"] = or_null(s.input_tokens);
  o["output_tokens"] = or_null(s.output_tokens);
  // The error renders as an object of code and message, or as null.
  o["error"] =
      s.error ? Json{{"code", s.error->code}, {"message", s.error->message}} : Json(nullptr);
  if (s.diagnostic) o["diagnostic"] = call_diagnostic_to_json(*s.diagnostic);
  return o;
}

JobStatusStore::JobStatusStore(JobStatusLimits limits, NowMs now_ms)
    : limits_(limits), now_ms_(std::move(now_ms)) {}

void JobStatusStore::insert(std::string call_id, std::string session_key) {
  std::unique_lock lock(mu_);
  // Eviction drops the record with the smallest started_at, found by a linear scan; among ties the
  // first one in iteration order goes, because the comparison is strict.
  if (!records_.empty() && records_.size() >= limits_.capacity) {
    auto oldest = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->second.started_at < oldest->second.started_at) oldest = it;
    }
    records_.erase(oldest);
  }
  JobStatus s;
  s.id = call_id;
  s.session_id = std::move(session_key);
  s.started_at = now_ms_();
  // A fresh record shows activity at its start rather than at 0.
  s.last_pty_activity_at = s.started_at;
  // Replaces any existing record of the same call id, resetting all its progress fields.
  records_.insert_or_assign(std::move(call_id), std::move(s));
}

std::optional<JobStatus> JobStatusStore::get(std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(call_id);
  if (it == records_.end()) return std::nullopt;
  // Returns a copy, so the caller may read it after the lock is released.
  return it->second;
}

bool JobStatusStore::update(std::string_view call_id, const std::function<void(JobStatus&)>& fn) {
  std::unique_lock lock(mu_);
  auto it = records_.find(call_id);
  if (it == records_.end()) return false;
  // fn runs under the exclusive lock, so it must not call other methods of this store, which would
  // take the same lock again.
  fn(it->second);
  return true;
}

std::size_t JobStatusStore::size() const {
  std::shared_lock lock(mu_);
  return records_.size();
}

JobStatusStore& job_status_store() {
  static JobStatusStore* store = new JobStatusStore();  // never destroyed: used until exit
  return *store;
}

}  // namespace wm
