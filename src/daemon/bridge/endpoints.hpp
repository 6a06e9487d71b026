#pragma once
// The bridge's configuration and how its requests to the job service are
// addressed: the endpoint URLs, the bearer header, the capability list, and
// keeping the device token out of every text that may be logged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"

namespace wm {

// Built once at daemon start, shared read-only by every bridge task.
struct BridgeConfig {
  std::string url;  // base of every endpoint, trailing "/" removed
  std::string token;
  std::optional<std::string> label;
  uint64_t max_concurrent_jobs = 0;  // 0: no cap
};

// Sent on the connect request (header and query) and, split, in heartbeats.
inline constexpr std::string_view kBridgeCapabilities =
    "wm2.bridge.tui_status_events.v1,wm2.bridge.event_ack_resume.v1,"
    "wm2.bridge.capacity_metadata.v1";
std::vector<std::string> bridge_capability_list();

// A query value with everything but letters, digits and "-._~:" written as
// %XX, so an id holding "&", "=" or spaces cannot add or change parameters.
std::string encode_query_value(std::string_view value);

// "{base}/bridge/jobs/{kind}?jobId={job}" then "&bridgeAttemptId={attempt}"
// when there is one; values encoded.
std::string bridge_job_url(std::string_view base, std::string_view kind, std::string_view job_id,
                           const std::optional<std::string>& attempt_id);
// The job's result URL (kind "result").
std::string result_url(std::string_view base, std::string_view job_id,
                       const std::optional<std::string>& attempt_id);
// "{base}/bridge/jobs/cancel_ack?jobId={job}" [+ "&bridgeAttemptId={attempt}"].
std::string cancel_ack_url(std::string_view base, std::string_view job_id,
                           const std::optional<std::string>& attempt_id);
std::string heartbeat_url(std::string_view base);

// "Authorization: Bearer {token}".
HttpHeader bearer_header(const BridgeConfig& config);
// True when the text may be sent as a header value: no control byte other
// than tab, no DEL.
bool is_header_value_text(std::string_view value);

// `text` with every occurrence of the device token replaced by "[redacted]".
// Every outside text (service bodies, client errors, event data) goes
// through it before it is logged.
std::string redact_token(std::string_view text, const BridgeConfig& config);

// "503 Service Unavailable"; "599 <unknown status code>" for a number
// without a standard phrase.
std::string bridge_status_text(int status);

}  // namespace wm
