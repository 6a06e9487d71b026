/*
 * Serves the small status routes. Each JSON body is built by a function that does no I/O, and each
 * coroutine handler first gathers that function's inputs. The inputs come from a settings read, a
 * search for the CLI binary limited to five seconds, sequential provider probes, and the
 * recent-calls count. The remaining handlers return fixed bodies without touching any state.
 */
#include "daemon/server/routes_status.hpp"

#include <chrono>

#include "base/utf8.hpp"
#include "daemon/pty/sessions/find_bin.hpp"
#include "daemon/state/job_status.hpp"

namespace wm::server {

uint64_t uptime_ms(Clock::time_point since, Clock::time_point now) {
  // Without this guard, a `since` later than `now` would give a negative duration, which would
  // wrap when cast to uint64_t.
  if (now < since) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

Json provider_health_json(const ProviderHealth& h) {
  Json j = Json::object();
  // No default case: a State outside the three listed leaves the object empty.
  switch (h.state) {
    case ProviderHealth::State::Up:
      j["status"] = "up";
      break;
    case ProviderHealth::State::Degraded:
      j["reason"] = h.reason;
      j["status"] = "degraded";
      break;
    case ProviderHealth::State::Down:
      j["reason"] = h.reason;
      j["status"] = "down";
      break;
  }
  return j;
}

Json version_json(const std::optional<std::string>& claude_path, bool builtin_tools_enabled) {
  Json j = Json::object();
  j["arch"] = kArch;
  j["builtinToolsEnabled"] = builtin_tools_enabled;
  j["claudeAvailable"] = claude_path.has_value();
  // "claude" is listed as missing exactly when the search found no path, mirroring
  // claudeAvailable.
  j["claudeMissing"] = claude_path ? Json::array() : Json::array({"claude"});
  j["claudePath"] = claude_path ? Json(utf8::lossy(*claude_path)) : Json(nullptr);
  // claudeVersion, electron and node are always null in this body.
  j["claudeVersion"] = nullptr;
  j["electron"] = nullptr;
  j["node"] = nullptr;
  j["platform"] = kPlatform;
  j["substrate"] = kSubstrate;
  j["wm"] = kDaemonVersion;
  return j;
}

Json availability_json(bool found) {
  Json j = Json::object();
  j["missing"] = found ? Json::array() : Json::array({"claude"});
  j["ok"] = found;
  return j;
}

Json debug_bundle_json(const DaemonSettings& s, std::size_t recent_calls, uint64_t uptime,
                       uint64_t generated_at_ms) {
  Json summary = Json::object();
  // The key itself never leaves the daemon; only whether one is set.
  summary["anthropicApiKeyConfigured"] = !s.anthropic_api_key.empty();
  summary["autoStartOnLogin"] = s.auto_start_on_login;
  summary["builtinToolsEnabled"] = s.builtin_tools_enabled;
  summary["cascadeEnabled"] = s.cascade_enabled;
  summary["debugLogging"] = s.debug_logging;
  summary["maxSessions"] = s.max_sessions;
  summary["port"] = s.port;
  summary["responseTimeoutMs"] = s.response_timeout_ms;
  summary["updateNotificationsEnabled"] = s.update_notifications_enabled;
  summary["workingDir"] = s.working_dir;

  Json j = Json::object();
  j["arch"] = kArch;
  j["events"] = Json::array();
  j["generatedAt"] = generated_at_ms;
  j["platform"] = kPlatform;
  // providersOpen is always 0 and events is always empty here, whatever the daemon's state.
  j["providersOpen"] = 0;
  j["recentCallsCount"] = recent_calls;
  j["settings"] = std::move(summary);
  j["substrate"] = kSubstrate;
  j["uptimeMs"] = uptime;
  j["wm"] = kDaemonVersion;
  return j;
}

namespace {

constexpr unsigned kCliSearchLimitSeconds = 5;

Task<std::optional<std::string>> search_cli() {
  // A falsey search result becomes nullopt, and a found path is returned as its string form.
  auto found = co_await pty::find_bin_with_timeout(kCliSearchLimitSeconds);
  if (!found) co_return std::nullopt;
  co_return found->string();
}

}  // namespace

Task<Response> get_version(AppState state, Request) {
  // Read the setting first: a settings writer must not wait for a search
  // that can take seconds.
  bool builtin =
      state.settings->read([](const DaemonSettings& s) { return s.builtin_tools_enabled; });
  // The search runs with no settings lock held, using the value already copied out.
  auto path = co_await search_cli();
  co_return Response::json(200, version_json(path, builtin));
}

Task<Response> get_availability(AppState, Request) {
  auto path = co_await search_cli();
  co_return Response::json(200, availability_json(path.has_value()));
}

Task<Response> list_providers(AppState state, Request) {
  Json list = Json::array();
  // Without a provider registry, the reply is {"providers": []}.
  if (state.providers) {
    // One after another, in cascade order: the reply's time is the sum of the probes.
    for (const auto& p : state.providers->providers()) {
      ProviderHealth h = co_await p->probe();
      Json entry = Json::object();
      entry["health"] = provider_health_json(h);
      entry["id"] = p->name();
      list.push_back(std::move(entry));
    }
  }
  Json body = Json::object();
  body["providers"] = std::move(list);
  co_return Response::json(200, body);
}

Task<Response> debug_bundle(AppState state, Request) {
  // One lock after the other, never both at once.
  DaemonSettings copy = state.settings->snapshot();
  // A missing recent-calls store counts as 0 calls.
  std::size_t calls = state.recent_calls ? state.recent_calls->size() : 0;
  co_return Response::json(
      200, debug_bundle_json(copy, calls, uptime_ms(state.started_at), unix_time_ms()));
}

Task<Response> clear_conversation(Request) {
  co_return Response::json(200, Json{{"ok", true}});
}

Task<Response> list_events(Request) {
  co_return Response::json(200, Json{{"events", Json::array()}});
}

Task<Response> clear_events(Request) {
  co_return Response::json(200, Json{{"ok", true}});
}

Task<Response> warmup(Request) {
  co_return Response::json(503, Json{{"error", "TODO Days 5-7"}});
}

}  // namespace wm::server
