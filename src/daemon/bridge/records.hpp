#pragma once
// The records the job service sends on the bridge's event stream: a job
// assignment ("job_assign") and a cancel request ("cancel"). Read member by
// member; unknown members are ignored and a member of another type counts
// as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace wm {

struct JobAssign {
  std::string jobId;
  std::string requestId;
  std::optional<std::string> bridgeAttemptId;
  std::optional<std::string> bridgeConnectionId;
  Json params;  // any JSON value, null included
  std::optional<std::string> relayPurpose;
  std::optional<std::string> structuredOutputKind;
  std::optional<std::string> lane;
  std::optional<int64_t> priority;
  std::optional<std::string> sessionPolicy;
  std::optional<std::string> sessionKey;
  std::optional<Json> byosTrace;  // present whenever the member exists
};

// The lane a job is registered under when it names none.
inline constexpr std::string_view kDefaultLane = "interactive";

struct CancelRequest {
  std::string jobId;
  std::string reason = "user_cancel";
  std::optional<std::string> bridgeAttemptId;
  std::optional<std::string> bridgeConnectionId;
  std::optional<std::string> cancelRequestId;
};

// Errors: "missing jobId", "missing requestId", "missing params", or the
// JSON reader's own text when the data is not JSON.
Result<JobAssign> parse_job_assign(std::string_view data);
// Errors: "missing jobId", or the JSON reader's own text.
Result<CancelRequest> parse_cancel_request(std::string_view data);

}  // namespace wm
