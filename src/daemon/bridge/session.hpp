#pragma once
// One bridge session: the connect request to the job service, the
// handshake check, and the event loop over the server-sent-event stream
// (connected, heartbeat, reconnect, job_assign, cancel). Every request an
// event causes is made by a task of its own; the loop only reads events.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/bridge/endpoints.hpp"
#include "daemon/bridge/heartbeat.hpp"
#include "daemon/bridge/records.hpp"
#include "daemon/bridge/registry.hpp"
#include "daemon/bridge/results.hpp"

namespace wm {

struct SessionTiming {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{90'000};
  // A session ended by this limit while its stream was healthy ends cleanly.
  std::chrono::milliseconds total_timeout{570'000};
};

// Runs an accepted job once its registry entry exists (the dispatcher).
using JobRunner = std::function<Task<void>(JobAssign, JobRunPtr)>;

// What every session of one bridge shares. Copies share the objects.
struct BridgeContext {
  std::shared_ptr<const BridgeConfig> config;
  std::shared_ptr<JobRegistry> registry = std::make_shared<JobRegistry>();
  std::string version;
  JobRunner run_job;
  SessionTiming session{};
  HeartbeatTiming heartbeat{};
  ResultRetry result_retry{};
};

// "bridge: SSE stream error — ..." and the other session errors.
using SessionResult = Result<void, std::string>;

// The connect URL: "{url}/bridge/connect", then "?" or "&" (when that text
// already holds a "?"), then "capabilities=" and the list.
std::string connect_url(std::string_view base);

// Runs one session to its end: success for a clean end (the stream ended,
// "reconnect", or the session's own total time limit), else the error text.
Task<SessionResult> run_bridge_session(BridgeContext ctx);

// The connection id an event's data carries: a non-empty string member
// `bridgeConnectionId` of a JSON object; nothing otherwise.
std::optional<std::string> extract_connection_id(std::string_view data);

}  // namespace wm
