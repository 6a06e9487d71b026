#pragma once
// A "cancel" from the job service: the registry step (stop the job's task
// when it is still running this attempt), the acknowledgement, and for a
// stopped job its "job_cancelled" result, since the job posts none itself.
#include <memory>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/bridge/endpoints.hpp"
#include "daemon/bridge/records.hpp"
#include "daemon/bridge/registry.hpp"
#include "daemon/bridge/results.hpp"

namespace wm {

// {ackState: "aborted"/"not_active", bridgeConnectionId, cancelRequestId
// (null when absent), detail: the reason}.
Json cancel_ack_body(const CancelRequest& cancel, bool aborted);
// {bridgeConnectionId (or null), errorCode "job_cancelled", errorDetail:
// the reason, ok: false}.
Json cancel_result_body(const CancelRequest& cancel);

// Sends the acknowledgement (one POST, 15 s, no retry) and, when `aborted`,
// posts the cancel result whatever the acknowledgement's outcome.
Task<void> send_cancel_ack(CancelRequest cancel, std::shared_ptr<const BridgeConfig> config,
                           bool aborted, ResultRetry retry = {});

// What the session does with a parsed cancel: the registry step, its INFO
// line, and `send_cancel_ack` spawned on `ex` (not awaited). Returns whether
// a running job was stopped. A job that is finishing, or running another
// attempt than the one named, is left alone and answered "not_active".
bool handle_cancel(Executor ex, JobRegistry& registry, std::shared_ptr<const BridgeConfig> config,
                   CancelRequest cancel, ResultRetry retry = {});

}  // namespace wm
