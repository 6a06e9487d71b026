/*
 * Turns a cancel from the job service into a registry step and the replies it owes. handle_cancel
 * asks the registry synchronously, so whether the job was aborted is known before anything is
 * sent. It then spawns send_cancel_ack without waiting for it. That task posts the acknowledgement
 * built by cancel_ack_body. Only for an aborted job does it go on to post the failure body from
 * cancel_result_body to the result URL of the same job and attempt.
 */
#include "daemon/bridge/cancel.hpp"

#include "base/log.hpp"

namespace wm {

namespace {
// Absent values become JSON null rather than being left out, so both bodies always carry these
// keys.
Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}
}  // namespace

Json cancel_ack_body(const CancelRequest& cancel, bool aborted) {
  Json body = Json::object();
  // Any registry outcome other than Aborted reaches this body as not_active.
  body["ackState"] = aborted ? "aborted" : "not_active";
  body["bridgeConnectionId"] = text_or_null(cancel.bridgeConnectionId);
  body["cancelRequestId"] = text_or_null(cancel.cancelRequestId);
  body["detail"] = cancel.reason;
  return body;
}

Json cancel_result_body(const CancelRequest& cancel) {
  Json body = Json::object();
  body["bridgeConnectionId"] = text_or_null(cancel.bridgeConnectionId);
  body["errorCode"] = "job_cancelled";
  body["errorDetail"] = cancel.reason;
  body["ok"] = false;
  return body;
}

Task<void> send_cancel_ack(CancelRequest cancel, std::shared_ptr<const BridgeConfig> config,
                           bool aborted, ResultRetry retry) {
  // The whole-request limit and the per-request timeout both use the retry's attempt time-out, and
  // the same settings build the client for the result post below.
  HttpClientConfig cc;
  cc.total_timeout = retry.attempt_timeout;
  const HttpClient client(cc);
  // Kept as text only for the log lines below; it always matches the body's ackState.
  const char* state = aborted ? "aborted" : "not_active";
  HttpRequest req;
  req.method = "POST";
  req.url = cancel_ack_url(config->url, cancel.jobId, cancel.bridgeAttemptId);
  req.headers = {bearer_header(*config), {"Content-Type", "application/json"}};
  req.body = dump_json(cancel_ack_body(cancel, aborted));
  req.timeout = retry.attempt_timeout;
  auto res = co_await client.request(std::move(req));
  // Three outcomes are only logged: a transport error, a 2xx, or any other status. None is retried
  // here, and the service's body and error text pass through redact_token first.
  if (!res) {
    log::warn(log::target::bridge_transport, "bridge: cancel ACK failed for job {} state={}: {}",
              cancel.jobId, state, redact_token(res.error().message, *config));
  } else if (res->status >= 200 && res->status <= 299) {
    log::debug(log::target::bridge_transport, "bridge: cancel ACK ok for job {} state={}",
               cancel.jobId, state);
  } else {
    log::warn(
        log::target::bridge_transport, "bridge: cancel ACK HTTP {} for job {} state={} body={}",
        bridge_status_text(res->status), cancel.jobId, state, redact_token(res->body, *config));
  }
  // For not_active, no result is posted from here.
  if (!aborted) co_return;
  std::string url = result_url(config->url, cancel.jobId, cancel.bridgeAttemptId);
  Json body = cancel_result_body(cancel);
  // cancel.jobId is moved only after its last use in the URL and body above.
  co_await post_session_result(HttpClient(cc), std::move(config), std::move(url),
                               std::move(cancel.jobId), std::move(body), "cancel",
                               std::move(retry));
}

bool handle_cancel(Executor ex, JobRegistry& registry, std::shared_ptr<const BridgeConfig> config,
                   CancelRequest cancel, ResultRetry retry) {
  // Runs before the spawn, because the acknowledgement's state depends on this outcome.
  CancelOutcome outcome = registry.cancel_job(cancel.jobId, cancel.bridgeAttemptId);
  const bool aborted = outcome == CancelOutcome::Aborted;
  log::info(log::target::bridge_transport, "bridge: cancel job_id={} reason={} aborted={}",
            cancel.jobId, cancel.reason, aborted ? "true" : "false");
  // The task name is built before the spawn's arguments move cancel out.
  std::string name = "bridge cancel ack " + cancel.jobId;
  spawn(ex, send_cancel_ack(std::move(cancel), std::move(config), aborted, std::move(retry)),
        std::move(name));
  return aborted;
}

}  // namespace wm
