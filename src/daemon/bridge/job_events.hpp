#pragma once
// The objects a bridge job uploads while it runs: liveness events (the job's
// milestones and progress), status events (the phase of its call) and the
// envelopes that carry its provider stream. All are dynamic JSON objects
// (keys sorted). The connection id and offsets of liveness and status events
// are added by the event upload; envelopes carry theirs from here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "daemon/state/job_status.hpp"

namespace wm {

class JobResultAccumulator;

// The phase a status event reports for a call state.
std::string_view status_phase(JobState state);
// The phase of a job's first status event (never produced by status_phase).
inline constexpr std::string_view kFirstStatusPhase = "prompt_submitted";

// What the "accepted" liveness event reports of the job.
struct AcceptedJob {
  std::string daemon_call_id;
  std::optional<std::string> lane;
  std::optional<int64_t> priority;
  std::optional<std::string> session_policy;  // as sent; "stateless" when absent
  std::string effective_session_id;
  std::optional<std::string> relay_purpose;
  std::optional<Json> byos_trace;
};

Json liveness_accepted(const AcceptedJob& job, uint64_t ts);
Json liveness_spawned(std::string_view daemon_call_id, std::string_view provider_id, uint64_t ts);
Json liveness_running(uint64_t ts);
// Stamped with the accumulator's first-text time.
Json liveness_first_text(const JobResultAccumulator& acc);
Json liveness_progress(const JobResultAccumulator& acc, uint64_t ts);
Json liveness_completed(const JobResultAccumulator& acc, uint64_t ts);
Json liveness_failed(std::string_view error_code, std::string_view error_detail, uint64_t ts);

Json tui_status_event(std::string_view phase, std::string_view daemon_call_id, uint64_t ts);

// `event` is the item's object (stream_event_to_bridge_json); a text delta's
// envelope gets `snapshot` false.
Json stream_envelope(const std::optional<std::string>& connection_id, uint64_t seq, uint64_t offset,
                     Json event);

}  // namespace wm
