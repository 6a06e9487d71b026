/*
 * Builds the GET /v1/jobs/:id reply from a copy of one job record. The reply is the record's JSON
 * form plus keys computed from its counters and the current time, or a 404 body when the id is
 * unknown.
 */
#include "daemon/server/routes_jobs.hpp"

#include <exception>
#include <string>

namespace wm::server {

namespace {

// ToolUse, Complete and Error keep their own name. Every other state is named by progress:
// streaming_text once any sanitized text has arrived, pre_output before that.
std::string_view deliverable_state(const JobStatus& s) {
  switch (s.state) {
    case JobState::ToolUse:
    case JobState::Complete:
    case JobState::Error:
      return job_state_name(s.state);
    default:
      return s.sanitized_text_chars > 0 ? "streaming_text" : "pre_output";
  }
}

}  // namespace

Json job_snapshot_json(const JobStatus& status, uint64_t now_ms) {
  Json out;
  try {
    // If the conversion throws, the reply falls back to an empty object.
    out = job_status_to_json(status);
  } catch (const std::exception&) {
    // The computed keys still tell the caller where the call stands.
    out = Json::object();
  }
  out["deliverable_state"] = std::string(deliverable_state(status));
  out["first_text_deadline_ms"] = kFirstTextDeadlineMs;
  // Clamped at zero so the unsigned difference cannot wrap. For example, started_at 5000 and now
  // 4900 give 0.
  out["first_deliverable_elapsed_ms"] = now_ms > status.started_at ? now_ms - status.started_at : 0;
  out["has_deliverable_output"] = status.sanitized_text_chars > 0 || status.staged_tool_calls > 0;
  return out;
}

Response job_reply(const JobStatusStore& store, std::string_view id,
                   const JobStatusStore::NowMs& now_ms) {
  auto status = store.get(id);
  if (!status) {
    Json body = Json::object();
    body["code"] = "job_not_found";
    body["error"] = "unknown job id";
    body["id"] = std::string(id);
    return Response::json(404, body);
  }
  return Response::json(200, job_snapshot_json(*status, now_ms()));
}

Task<Response> get_job(AppState state, Request req) {
  // A state without a job store falls back to the shared job_status_store(). A missing :id is
  // looked up as the empty string.
  const JobStatusStore& store = state.jobs ? *state.jobs : job_status_store();
  co_return job_reply(store, req.param.value_or(std::string()));
}

}  // namespace wm::server
