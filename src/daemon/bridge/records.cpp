/*
 * Parses the job_assign and cancel records. The text is first read as JSON and must be a non-empty
 * object. The required strings are then checked, each failure with its own message. The optional
 * members are copied only when their type matches.
 */
#include "daemon/bridge/records.hpp"

namespace wm {

namespace {

// A member of another type gives nullopt, the same as a missing member.
std::optional<std::string> optional_string(const Json& obj, std::string_view key) {
  if (const std::string* s = json_string(obj, key)) return *s;
  return std::nullopt;
}

// The value when it is an object with at least one member.
Result<Json> read_object(std::string_view data) {
  auto parsed = parse_json(data);
  if (!parsed) return unexpected(std::move(parsed.error()));
  // A non-object or an empty object reports "missing jobId", the same text as a missing id; for
  // example, "[]" and "{}" both give it.
  if (!parsed->is_object() || parsed->empty()) return unexpected(std::string("missing jobId"));
  return std::move(*parsed);
}

}  // namespace

Result<JobAssign> parse_job_assign(std::string_view data) {
  auto obj = read_object(data);
  if (!obj) return unexpected(std::move(obj.error()));
  const Json& v = *obj;
  JobAssign job;
  const std::string* job_id = json_string(v, "jobId");
  // The required members are checked in the order jobId, requestId, params, so the first one
  // missing decides the error.
  if (job_id == nullptr) return unexpected(std::string("missing jobId"));
  job.jobId = *job_id;
  const std::string* request_id = json_string(v, "requestId");
  if (request_id == nullptr) return unexpected(std::string("missing requestId"));
  job.requestId = *request_id;
  job.bridgeAttemptId = optional_string(v, "bridgeAttemptId");
  job.bridgeConnectionId = optional_string(v, "bridgeConnectionId");
  const Json* params = json_member(v, "params");
  // Only a missing params fails; any value, null included, is accepted.
  if (params == nullptr) return unexpected(std::string("missing params"));
  job.params = *params;
  job.relayPurpose = optional_string(v, "relayPurpose");
  job.structuredOutputKind = optional_string(v, "structuredOutputKind");
  job.lane = optional_string(v, "lane");
  job.priority = json_i64(v, "priority");
  job.sessionPolicy = optional_string(v, "sessionPolicy");
  job.sessionKey = optional_string(v, "sessionKey");
  // byosTrace is copied whatever its JSON type.
  if (const Json* trace = json_member(v, "byosTrace")) job.byosTrace = *trace;
  return job;
}

Result<CancelRequest> parse_cancel_request(std::string_view data) {
  auto obj = read_object(data);
  if (!obj) return unexpected(std::move(obj.error()));
  const Json& v = *obj;
  CancelRequest req;
  const std::string* job_id = json_string(v, "jobId");
  if (job_id == nullptr) return unexpected(std::string("missing jobId"));
  req.jobId = *job_id;
  // The reason keeps its default "user_cancel" unless a string reason is present.
  if (const std::string* reason = json_string(v, "reason")) req.reason = *reason;
  req.bridgeAttemptId = optional_string(v, "bridgeAttemptId");
  req.bridgeConnectionId = optional_string(v, "bridgeConnectionId");
  req.cancelRequestId = optional_string(v, "cancelRequestId");
  return req;
}

}  // namespace wm
