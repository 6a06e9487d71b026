/*
 * Builds the JSON objects that a bridge job uploads, without sending any of them. The liveness
 * events share a base of state, ts and type "liveness", and each kind adds its own members. The
 * status events name a phase derived from the call state. The stream envelopes wrap one provider
 * event with the connection id, offset and seq.
 */
#include "daemon/bridge/job_events.hpp"

#include <utility>

#include "daemon/bridge/result_content.hpp"

namespace wm {

namespace {

// Every liveness builder starts from this base and then adds or overwrites members.
Json liveness(std::string_view state, uint64_t ts) {
  return Json{{"state", state}, {"ts", ts}, {"type", "liveness"}};
}

// An absent optional becomes JSON null, so the key is always present; for example, a job without a
// lane gives "lane": null.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Returns true only when type is "content_block_delta" and delta.type is "text_delta"; a missing
// or non-string member at either level gives false.
bool is_text_delta(const Json& event) {
  const auto* type = json_string(event, "type");
  if (type == nullptr || *type != "content_block_delta") return false;
  const auto* delta = json_member(event, "delta");
  const auto* delta_type = delta == nullptr ? nullptr : json_string(*delta, "type");
  return delta_type != nullptr && *delta_type == "text_delta";
}

}  // namespace

std::string_view status_phase(JobState state) {
  switch (state) {
    // ToolUse and Error both report "running", so a call in Error still shows the running phase;
    // Complete reports "ready".
    case JobState::ToolUse:
    case JobState::Error:
      return "running";
    case JobState::Complete:
      return "ready";
    default:
      return job_state_name(state);  // the other phases carry the state's own name
  }
}

Json liveness_accepted(const AcceptedJob& job, uint64_t ts) {
  Json e = liveness("accepted", ts);
  e["daemonCallId"] = job.daemon_call_id;
  e["lane"] = or_null(job.lane);
  e["priority"] = or_null(job.priority);
  // An absent session policy is reported as "stateless".
  e["sessionPolicy"] = job.session_policy.value_or("stateless");
  e["effectiveSessionId"] = job.effective_session_id;
  e["relayPurpose"] = or_null(job.relay_purpose);
  e["byosTrace"] = or_null(job.byos_trace);
  return e;
}

Json liveness_spawned(std::string_view daemon_call_id, std::string_view provider_id, uint64_t ts) {
  Json e = liveness("spawned", ts);
  e["daemonCallId"] = daemon_call_id;
  e["providerId"] = provider_id;
  return e;
}

Json liveness_running(uint64_t ts) {
  return liveness("running", ts);
}

Json liveness_first_text(const JobResultAccumulator& acc) {
  // Stamped with the first-text time, or with the start time when no text has arrived yet.
  Json e = liveness("first_assistant_text", acc.first_text_ms().value_or(acc.start_ms()));
  e["firstTextDeltaElapsedMs"] = acc.first_text_elapsed_ms();
  return e;
}

Json liveness_progress(const JobResultAccumulator& acc, uint64_t ts) {
  Json e = liveness("progress", ts);
  e["textDeltaCount"] = acc.text_delta_count();
  e["largestTextDeltaChars"] = acc.largest_text_delta_chars();
  return e;
}

Json liveness_completed(const JobResultAccumulator& acc, uint64_t ts) {
  // Reuses the progress event and then renames its state, so a completed event carries the
  // progress counters plus the first-text elapsed time.
  Json e = liveness_progress(acc, ts);
  e["state"] = "completed";
  e["firstTextDeltaElapsedMs"] = acc.first_text_elapsed_ms();
  return e;
}

Json liveness_failed(std::string_view error_code, std::string_view error_detail, uint64_t ts) {
  Json e = liveness("failed", ts);
  e["errorCode"] = error_code;
  e["errorDetail"] = error_detail;
  return e;
}

Json tui_status_event(std::string_view phase, std::string_view daemon_call_id, uint64_t ts) {
  return Json{
      {"daemonCallId", daemon_call_id}, {"phase", phase}, {"ts", ts}, {"type", "wm_status"}};
}

Json stream_envelope(const std::optional<std::string>& connection_id, uint64_t seq, uint64_t offset,
                     Json event) {
  // This must be checked before the event is moved into the envelope below.
  bool snapshot = is_text_delta(event);
  // The connection id is written as null when it is absent, unlike the heartbeat, which leaves the
  // key out.
  Json e = Json{{"bridgeConnectionId", or_null(connection_id)},
                {"daemonOffset", offset},
                {"event", std::move(event)},
                {"seq", seq},
                {"type", "anthropic"}};
  // Only text deltas get snapshot false; any other event has no snapshot key at all.
  if (snapshot) e["snapshot"] = false;
  return e;
}

}  // namespace wm
