#pragma once
// Running one bridge job: its request read from the assignment, the wait for
// the start-up seeding, the call through the claude-cli provider (never the
// fall-through road), the job's events uploaded while the stream is read,
// and the result or failure posted.
//
// The bridge session starts a job with
//   start_registered_job(ex, registry, job.jobId, lane, job.bridgeAttemptId,
//                        job_dispatch_body(state, config, job));
// so the job runs only once its registry entry exists and the entry is
// removed however the job ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/bridge/endpoints.hpp"
#include "daemon/bridge/event_upload.hpp"
#include "daemon/bridge/records.hpp"
#include "daemon/bridge/registry.hpp"
#include "daemon/bridge/results.hpp"

namespace wm {

// The provider every bridge job is pinned to, and how its prompt is laid out.
inline constexpr std::string_view kBridgeProvider = "claude-cli";
inline constexpr std::string_view kBridgeRenderMode = "xml_messages_v1";

// Time limits of a job and its uploads; tests shorten them. The seeding wait
// is the AppState's.
struct DispatchOptions {
  // An unreachable service must not hold a job (and its place under the
  // cap) for the whole read time-out.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{720'000};
  EventUploadLimits upload{};
  ResultRetry retry{};
};

// The per-job client's settings.
HttpClientConfig job_client_config(const DispatchOptions& options);

struct SessionChoice {
  std::string session_id;  // effectiveSessionId
  bool stateless = false;  // true exactly when the id is a fresh UUID
};
// Sticky policies with a non-empty session key keep one CLI session per key;
// everything else gets a fresh UUID (logged when a sticky policy lacked its
// key).
SessionChoice resolve_session_policy(const JobAssign& job);

// The bridge error code of a stream error item.
std::string map_bridge_error_code(std::string_view code, std::string_view message);

// The INFO line of an arriving job; outside texts shortened and without the
// token.
std::string job_assign_log_line(const JobAssign& job, const BridgeConfig& config);

// Runs the job to its end. `run` decides, once the stream has ended, whether
// this run still owns the job's end (a cancel may have taken it).
Task<void> dispatch_job(AppState state, std::shared_ptr<const BridgeConfig> config, JobAssign job,
                        JobRunPtr run, DispatchOptions options = {});

// The body for start_registered_job.
JobBody job_dispatch_body(AppState state, std::shared_ptr<const BridgeConfig> config, JobAssign job,
                          DispatchOptions options = {});

}  // namespace wm
