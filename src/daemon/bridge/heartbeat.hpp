#pragma once
// The bridge's heartbeat: every 25 s while a session is connected, one POST
// telling the job service how many jobs run, in which lanes, the cap, the
// health, the capabilities, the version and the connection id.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/bridge/endpoints.hpp"
#include "daemon/bridge/registry.hpp"

namespace wm {

// The session's connection id, written by the session, read by its
// heartbeat loop. Held only while the text is copied in or out.
class ConnectionIdSlot {
 public:
  void set(std::string id) {
    std::lock_guard lk(mu_);
    id_ = std::move(id);
  }
  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

struct HeartbeatTiming {
  std::chrono::milliseconds interval{25'000};
  std::chrono::milliseconds request_timeout{10'000};
  std::function<Task<void>(std::chrono::milliseconds)> sleep = sleep_for;
};

// The heartbeat body (keys sorted): activeByLane, activeJobs,
// bridgeConnectionId (left out without an id), capabilities, daemonHealth,
// daemonVersion, maxConcurrentJobs. Size and lanes are two readings.
Json heartbeat_body(const JobRegistry& registry, const BridgeConfig& config,
                    std::string_view version, const std::optional<std::string>& connection_id);

// One heartbeat; logs its outcome, never retries, reports nothing.
Task<void> send_heartbeat(std::shared_ptr<const BridgeConfig> config,
                          std::shared_ptr<JobRegistry> registry, HttpClient client,
                          std::string version, std::optional<std::string> connection_id,
                          HeartbeatTiming timing = {});

// Waits an interval, sends a heartbeat with the slot's id, and again, until
// its task is stopped. The first heartbeat goes one interval after the start.
Task<void> heartbeat_loop(std::shared_ptr<const BridgeConfig> config,
                          std::shared_ptr<JobRegistry> registry, HttpClient client,
                          std::string version, std::shared_ptr<ConnectionIdSlot> slot,
                          HeartbeatTiming timing = {});

}  // namespace wm
