#pragma once
// The daemon mode: builds the shared state, starts the background tasks and
// serves the HTTP API until the server returns.
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm::daemon {

// Runs on the runtime; completes only when the HTTP server has returned
// (success, or the error text the entry writes as "daemon error: {}").
Task<Result<void>> start_daemon();

}  // namespace wm::daemon
