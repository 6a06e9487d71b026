#pragma once
// Live status records of the calls in flight and recently finished, keyed
// by call id, bounded in number; the oldest record goes first.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace wm {

// Wall clock in milliseconds since the Unix epoch (0 before the epoch).
uint64_t unix_time_ms();

enum class JobState : uint8_t {
  Queued = 0,
  Submitted = 1,
  Thinking = 2,
  StreamingText = 3,
  ToolUse = 4,
  Complete = 5,
  Error = 6,
};

// "queued", "submitted", "thinking", "streaming_text", "tool_use",
// "complete", "error".
std::string_view job_state_name(JobState s);

struct JobError {
  std::string code;
  std::string message;
  bool operator==(const JobError&) const = default;
};

struct PaneSample {
  uint64_t elapsed_ms = 0;
  std::string raw_tail;
  uint64_t raw_pane_len = 0;
  uint32_t block_marker_count = 0;
  bool operator==(const PaneSample&) const = default;
};

// Every field optional; absent fields are left out of the JSON form.
struct CallDiagnostic {
  std::optional<uint64_t> rendered_prompt_bytes;
  std::optional<uint64_t> static_settle_ms;
  std::optional<uint64_t> active_settle_ms;
  std::optional<bool> paste_tail_seen;
  std::optional<uint32_t> submit_retry_count;
  std::optional<uint64_t> time_to_first_block_marker_ms;
  std::optional<bool> stream;
  std::optional<std::string> render_mode_effective;
  std::optional<bool> stateless_effective;
  std::optional<std::string> provider;
  std::optional<uint64_t> assistant_text_chars_accumulated;
  std::optional<uint32_t> assistant_text_chunks;
  std::optional<bool> saw_text_delta;
  std::optional<std::string> capture_source;
  std::optional<std::string> response_head;
  std::optional<std::string> response_tail;
  std::optional<bool> tail_recovery_used;
  std::optional<uint64_t> tail_recovered_chars;
  std::optional<uint64_t> first_text_delta_elapsed_ms;
  std::optional<uint32_t> text_delta_count;
  std::optional<uint64_t> largest_text_delta_chars;
  std::optional<bool> poll_loop_fallback_used;
  std::optional<uint32_t> dropped_append_count;
  std::optional<uint32_t> answer_start_occurrence_count;
  std::optional<std::string> turn_complete_reason;
  std::optional<std::string> failure_pane_tail;
  std::optional<std::string> failure_pane_tail_hash;
  std::optional<bool> failure_thinking;
  std::optional<bool> failure_has_permission_prompt;
  std::optional<int32_t> failure_block_marker_count_delta;
  std::optional<int32_t> failure_cooldown_count_delta;
  std::optional<std::string> failure_raw_pane_tail;
  std::optional<bool> failure_block_marker_anywhere;
  std::optional<std::string> failure_claude_process_state;
  std::optional<int32_t> failure_claude_exit_code;
  std::optional<uint64_t> failure_pane_bytes_observed;
  std::optional<std::vector<PaneSample>> failure_pane_samples;

  bool operator==(const CallDiagnostic&) const = default;
};

struct JobStatus {
  std::string id;
  std::string session_id;
  JobState state = JobState::Queued;
  uint64_t started_at = 0;
  uint64_t last_pty_activity_at = 0;
  std::optional<uint64_t> last_assistant_text_at;
  std::optional<uint64_t> last_tool_use_at;
  std::optional<uint64_t> last_cooldown_at;
  std::optional<uint64_t> last_block_marker_seen_at;
  uint64_t sanitized_text_chars = 0;
  uint32_t staged_tool_calls = 0;
  std::optional<std::string> model;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<JobError> error;
  std::optional<CallDiagnostic> diagnostic;

  bool operator==(const JobStatus&) const = default;
};

// The record's JSON form (a dynamic object, keys in byte order): absent
// optional fields are null, except `diagnostic`, which is left out; absent
// diagnostic fields are left out too.
Json job_status_to_json(const JobStatus& s);
Json call_diagnostic_to_json(const CallDiagnostic& d);

struct JobStatusLimits {
  std::size_t capacity = 1000;
};

class JobStatusStore {
 public:
  using NowMs = std::function<uint64_t()>;

  explicit JobStatusStore(JobStatusLimits limits = {}, NowMs now_ms = unix_time_ms);
  JobStatusStore(const JobStatusStore&) = delete;
  JobStatusStore& operator=(const JobStatusStore&) = delete;

  // A fresh queued record for the call id (replacing one already there).
  // A full store first drops the record with the smallest started_at.
  void insert(std::string call_id, std::string session_key);
  // A deep copy of the record, or none.
  std::optional<JobStatus> get(std::string_view call_id) const;
  // Runs `fn` on the record under the write lock; false (and `fn` not run)
  // when the call id is not in the store. `fn` must not block.
  bool update(std::string_view call_id, const std::function<void(JobStatus&)>& fn);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  JobStatusLimits limits_;
  NowMs now_ms_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, JobStatus, Hash, std::equal_to<>> records_;
};

// The daemon's one store. Code that can take a store as a parameter should,
// so that tests can hand it a fresh one.
JobStatusStore& job_status_store();

}  // namespace wm
