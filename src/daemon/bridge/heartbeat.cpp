/*
 * Builds a heartbeat body from the job registry and the bridge config, posts it once with the
 * bearer, version and JSON content-type headers, and only logs the outcome. heartbeat_loop repeats
 * this after every sleep and reads the connection id from the shared slot each round, so an id the
 * session sets later shows up in the next heartbeat.
 */
#include "daemon/bridge/heartbeat.hpp"

#include "base/log.hpp"

namespace wm {

Json heartbeat_body(const JobRegistry& registry, const BridgeConfig& config,
                    std::string_view version, const std::optional<std::string>& connection_id) {
  const uint64_t active = registry.size();
  const auto lanes = registry.counts_by_lane();
  Json by_lane = Json::object();
  // Each lane becomes a member of activeByLane holding its job count; with no lanes the member is
  // an empty object, not null.
  for (const auto& [lane, n] : lanes) by_lane[lane] = n;
  Json body = Json::object();
  body["activeByLane"] = std::move(by_lane);
  body["activeJobs"] = active;
  if (connection_id) body["bridgeConnectionId"] = *connection_id;
  body["capabilities"] = bridge_capability_list();
  // The health is derived from the same active count that is sent in activeJobs, checked by
  // over_job_cap against the configured cap.
  body["daemonHealth"] = over_job_cap(active, config.max_concurrent_jobs) ? "overloaded" : "ok";
  body["daemonVersion"] = std::string(version);
  body["maxConcurrentJobs"] = config.max_concurrent_jobs;
  return body;
}

Task<void> send_heartbeat(std::shared_ptr<const BridgeConfig> config,
                          std::shared_ptr<JobRegistry> registry, HttpClient client,
                          std::string version, std::optional<std::string> connection_id,
                          HeartbeatTiming timing) {
  Json body = heartbeat_body(*registry, *config, version, connection_id);
  // The count is read back from the body instead of the registry, so the logged count always
  // matches the count that was sent.
  const uint64_t active = body["activeJobs"].get<uint64_t>();
  HttpRequest req;
  req.method = "POST";
  req.url = heartbeat_url(config->url);
  req.headers = {bearer_header(*config),
                 {"X-WM-Daemon-Version", version},
                 {"Content-Type", "application/json"}};
  req.body = dump_json(body);
  req.timeout = timing.request_timeout;
  auto res = co_await client.request(std::move(req));
  // The transport's error text goes through redact_token with the config before it is logged.
  if (!res) {
    log::warn(log::target::bridge_transport, "bridge: heartbeat send failed — {}",
              redact_token(res.error().message, *config));
  } else if (res->status >= 200 && res->status <= 299) {
    log::debug(log::target::bridge_transport, "bridge: -> heartbeat ok active={}/{}", active,
               config->max_concurrent_jobs);
  } else {
    log::warn(log::target::bridge_transport, "bridge: heartbeat HTTP {}",
              bridge_status_text(res->status));
  }
}

Task<void> heartbeat_loop(std::shared_ptr<const BridgeConfig> config,
                          std::shared_ptr<JobRegistry> registry, HttpClient client,
                          std::string version, std::shared_ptr<ConnectionIdSlot> slot,
                          HeartbeatTiming timing) {
  for (;;) {
    // The wait comes from timing.sleep, which defaults to sleep_for, so the function held by the
    // timing decides the pause.
    co_await timing.sleep(timing.interval);
    // The slot hands out a copy under its lock, so a later set does not change this heartbeat.
    std::optional<std::string> id = slot->get();
    co_await send_heartbeat(config, registry, client, version, std::move(id), timing);
  }
}

}  // namespace wm
