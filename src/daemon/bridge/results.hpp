#pragma once
// Posting a job's outcome to the job service: the result body, the post with
// retries, the failure form, and the refusal of a job over the cap.
//
// A finished result is worth keeping through a short outage: after the
// first waits (250 ms, 500 ms) the post goes on with doubling waits until
// about 60 s have passed since the first attempt, and only then gives up
// (one WARN line). Retried: no response, 5xx, 408, 429; any other status
// ends the post at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/bridge/endpoints.hpp"

namespace wm {

// The waits and limits of a result post; clock and sleep are injectable so
// tests run in virtual time.
struct ResultRetry {
  std::chrono::milliseconds first_wait{250};
  // Retries after the first attempts are logged at DEBUG; the retry lines of
  // these first attempts and the give-up line at WARN.
  unsigned warn_attempts = 3;
  std::chrono::milliseconds give_up_after{60'000};
  std::chrono::milliseconds attempt_timeout{15'000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<Task<void>(std::chrono::milliseconds)> sleep = sleep_for;

  // Attempts made when every attempt fails at once: the number written as
  // the total in the log lines.
  unsigned max_attempts() const;
};

// How the result post ends (for the caller's tests; callers go on either way).
enum class PostOutcome { Delivered, Refused, GaveUp };

// Job-task form: URL from `bridge_job_url` with "result"; the connection id,
// when given and the body is an object, is set in the body. Log target
// "...bridge::dispatcher".
Task<PostOutcome> post_result_with_retry(HttpClient client,
                                         std::shared_ptr<const BridgeConfig> config,
                                         std::string job_id, Json body,
                                         std::optional<std::string> attempt_id,
                                         std::optional<std::string> connection_id,
                                         ResultRetry retry = {});

// Session form: the URL given finished, the body complete; `label` names the
// kind of result in the log lines ("overload", "cancel"). Log target
// "...bridge::transport".
Task<PostOutcome> post_session_result(HttpClient client, std::shared_ptr<const BridgeConfig> config,
                                      std::string url, std::string job_id, Json body,
                                      std::string label, ResultRetry retry = {});

// {errorCode, errorDetail, ok: false} posted with the job-task form.
Task<PostOutcome> post_failure_result(HttpClient client, std::shared_ptr<const BridgeConfig> config,
                                      std::string job_id, std::string error_code,
                                      std::string error_detail,
                                      std::optional<std::string> attempt_id,
                                      std::optional<std::string> connection_id,
                                      ResultRetry retry = {});

// {bridgeConnectionId (or null), errorCode "overloaded", errorDetail
// "bridge overload: {active} active >= cap {cap}", ok: false}.
Json overload_result_body(const std::optional<std::string>& connection_id, uint64_t active,
                          uint64_t cap);

// The task of a job refused over the cap: posts the "overloaded" failure
// with the session form and the label "overload".
Task<void> refuse_job_overloaded(std::shared_ptr<const BridgeConfig> config, std::string job_id,
                                 std::optional<std::string> attempt_id,
                                 std::optional<std::string> connection_id, uint64_t active,
                                 uint64_t cap, ResultRetry retry = {});

}  // namespace wm
