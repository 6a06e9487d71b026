#pragma once
// The daemon mode: builds the shared state, starts the background tasks and
// serves the HTTP API until the server returns.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm::daemon {

// The daemon's version text, reported by the API and handed to the bridge.
inline constexpr const char* kDaemonVersion = "1.1.54";

// Full Messages address from ANTHROPIC_BASE_URL (the address before
// "/v1/messages"), or the public API when unset or empty.
std::string anthropic_endpoint(const char* base_url);
// Full chat-completions address from OPENAI_BASE_URL (ending in "/v1"), or
// the public API when unset or empty.
std::string openai_endpoint(const char* base_url);

// Runs on the runtime; completes only when the HTTP server has returned
// (success, or the error text the entry writes as "daemon error: {}").
Task<Result<void>> start_daemon();

}  // namespace wm::daemon
