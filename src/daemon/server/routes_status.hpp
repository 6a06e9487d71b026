#pragma once
// The small state-reporting routes (health, version, availability, provider
// health, debug bundle) and the fixed-answer stubs.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"

namespace wm::server {

inline constexpr std::string_view kDaemonVersion = "1.1.54";
inline constexpr std::string_view kSubstrate = "host-pty";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x86_64";

// Whole milliseconds since `since` on the monotonic clock (0 if `now` is earlier).
uint64_t uptime_ms(Clock::time_point since, Clock::time_point now = Clock::now());

// The health object of one provider: {"status"} or {"reason","status"}.
Json provider_health_json(const ProviderHealth& h);

// /v1/version and /v1/availability bodies from the search's result.
Json version_json(const std::optional<std::string>& claude_path, bool builtin_tools_enabled);
Json availability_json(bool found);

// /v1/debug-bundle body from one copy of the settings.
Json debug_bundle_json(const DaemonSettings& s, std::size_t recent_calls, uint64_t uptime,
                       uint64_t generated_at_ms);

Task<Response> health(AppState state, Request req);
Task<Response> get_version(AppState state, Request req);
Task<Response> get_availability(AppState state, Request req);
Task<Response> list_providers(AppState state, Request req);
Task<Response> debug_bundle(AppState state, Request req);

Task<Response> clear_conversation(Request req);
Task<Response> list_events(Request req);
Task<Response> clear_events(Request req);
Task<Response> warmup(Request req);

}  // namespace wm::server
