/*
 * Posts a job's outcome as JSON with bearer authorisation through one shared retry loop. Four
 * wrappers use it: the job-task form, which builds the result URL and adds the connection id; the
 * session form, which takes a finished URL and a log label; the failure form; and the over-cap
 * refusal. The loop repeats the POST with doubling waits until a 2xx answer, a status that is not
 * retried, or the give-up time counted from the first attempt.
 */
#include "daemon/bridge/results.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace wm {

namespace {

using std::chrono::milliseconds;

milliseconds doubled(milliseconds d) {
  constexpr auto kMax = milliseconds::max();
  // Saturates at the largest duration instead of overflowing: 250 ms becomes 500, then 1000, and
  // so on.
  return d > kMax / 2 ? kMax : d * 2;
}

// Where a post's lines go and how they begin ("bridge: result POST",
// "bridge: cancel result POST").
struct PostLog {
  std::string_view target;
  std::string prefix;
};

bool retried_status(int status) {
  return (status >= 500 && status <= 599) || status == 408 || status == 429;
}

Task<PostOutcome> post_with_retry(HttpClient client, std::shared_ptr<const BridgeConfig> config,
                                  std::string url, std::string job_id, std::string body, PostLog lg,
                                  ResultRetry retry) {
  // Used only for log lines: slow attempts use up the time, so fewer attempts may be made.
  const unsigned total = retry.max_attempts();
  const auto start = retry.now();
  milliseconds wait = retry.first_wait;
  for (unsigned attempt = 1;; ++attempt) {
    // Rebuilt for each attempt because the request is moved into the client; the body is copied
    // each time.
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {bearer_header(*config), {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = retry.attempt_timeout;
    auto res = co_await client.request(std::move(req));
    if (res && res->status >= 200 && res->status <= 299) {
      log::debug(lg.target, "{} ok for job {}", lg.prefix, job_id);
      co_return PostOutcome::Delivered;
    }
    // The service may echo the request back: its texts are redacted too.
    std::string what;
    if (res) {
      what =
          fmt::format("HTTP {} for job {} attempt {}/{} body={}", bridge_status_text(res->status),
                      job_id, attempt, total, redact_token(res->body, *config));
      // Any status outside 5xx, 408 and 429, such as 400 or 404, ends the post with one WARN line
      // and no retry.
      if (!retried_status(res->status)) {
        log::warn(lg.target, "{} {}", lg.prefix, what);
        co_return PostOutcome::Refused;
      }
    } else {
      // No response at all is always retried.
      what = fmt::format("failed for job {} attempt {}/{}: {}", job_id, attempt, total,
                         redact_token(res.error().message, *config));
    }
    auto elapsed = std::chrono::duration_cast<milliseconds>(retry.now() - start);
    // Elapsed time covers the attempts themselves as well as the sleeps.
    auto remaining = retry.give_up_after - elapsed;
    if (remaining <= milliseconds::zero()) {
      log::warn(lg.target, "{} {}", lg.prefix, what);
      co_return PostOutcome::GaveUp;
    }
    // With warn_attempts 3, the retry lines of attempts 1 and 2 are WARN and later ones DEBUG.
    auto level = attempt < retry.warn_attempts ? log::Level::Warn : log::Level::Debug;
    log::log(lg.target, level, "{} {} — retrying", lg.prefix, what);
    // Capping the wait at the time left puts one last attempt at give_up_after; if that fails,
    // remaining is no longer positive and the post gives up.
    co_await retry.sleep(std::min(wait, remaining));
    wait = doubled(wait);
  }
}

}  // namespace

unsigned ResultRetry::max_attempts() const {
  unsigned attempts = 1;
  milliseconds elapsed{0};
  milliseconds wait = first_wait;
  // Simulates instant failures. With the defaults, the waits 250 to 16000 ms sum to 31750 and the
  // next is capped to 28250 to reach 60000, so eight waits give 9 attempts. The zero check stops
  // the loop when first_wait is zero, since doubling zero stays zero.
  while (elapsed < give_up_after && wait > milliseconds::zero()) {
    elapsed += std::min(wait, give_up_after - elapsed);
    wait = doubled(wait);
    ++attempts;
  }
  return attempts;
}

Task<PostOutcome> post_result_with_retry(HttpClient client,
                                         std::shared_ptr<const BridgeConfig> config,
                                         std::string job_id, Json body,
                                         std::optional<std::string> attempt_id,
                                         std::optional<std::string> connection_id,
                                         ResultRetry retry) {
  std::string url = bridge_job_url(config->url, "result", job_id, attempt_id);
  // A body that is not an object is posted unchanged; an existing bridgeConnectionId is
  // overwritten.
  if (connection_id && body.is_object()) body["bridgeConnectionId"] = *connection_id;
  PostLog lg{log::target::bridge_dispatcher, "bridge: result POST"};
  co_return co_await post_with_retry(std::move(client), std::move(config), std::move(url),
                                     std::move(job_id), dump_json(body), std::move(lg),
                                     std::move(retry));
}

Task<PostOutcome> post_session_result(HttpClient client, std::shared_ptr<const BridgeConfig> config,
                                      std::string url, std::string job_id, Json body,
                                      std::string label, ResultRetry retry) {
  PostLog lg{log::target::bridge_transport, fmt::format("bridge: {} result POST", label)};
  co_return co_await post_with_retry(std::move(client), std::move(config), std::move(url),
                                     std::move(job_id), dump_json(body), std::move(lg),
                                     std::move(retry));
}

Task<PostOutcome> post_failure_result(HttpClient client, std::shared_ptr<const BridgeConfig> config,
                                      std::string job_id, std::string error_code,
                                      std::string error_detail,
                                      std::optional<std::string> attempt_id,
                                      std::optional<std::string> connection_id, ResultRetry retry) {
  Json body = Json::object();
  body["errorCode"] = std::move(error_code);
  body["errorDetail"] = std::move(error_detail);
  body["ok"] = false;
  co_return co_await post_result_with_retry(std::move(client), std::move(config), std::move(job_id),
                                            std::move(body), std::move(attempt_id),
                                            std::move(connection_id), std::move(retry));
}

Json overload_result_body(const std::optional<std::string>& connection_id, uint64_t active,
                          uint64_t cap) {
  Json body = Json::object();
  // Present even without an id, as null. For example, active 4 and cap 4 give "bridge overload: 4
  // active >= cap 4".
  body["bridgeConnectionId"] = connection_id ? Json(*connection_id) : Json(nullptr);
  body["errorCode"] = "overloaded";
  body["errorDetail"] = fmt::format("bridge overload: {} active >= cap {}", active, cap);
  body["ok"] = false;
  return body;
}

Task<void> refuse_job_overloaded(std::shared_ptr<const BridgeConfig> config, std::string job_id,
                                 std::optional<std::string> attempt_id,
                                 std::optional<std::string> connection_id, uint64_t active,
                                 uint64_t cap, ResultRetry retry) {
  HttpClientConfig cc;
  // Uses a client of its own whose total limit equals one attempt's timeout; the post's outcome is
  // discarded.
  cc.total_timeout = retry.attempt_timeout;
  // Built with result_url, not bridge_job_url; the body already holds the connection id, so
  // nothing is added to it.
  std::string url = result_url(config->url, job_id, attempt_id);
  Json body = overload_result_body(connection_id, active, cap);
  co_await post_session_result(HttpClient(cc), std::move(config), std::move(url), std::move(job_id),
                               std::move(body), "overload", std::move(retry));
}

}  // namespace wm
