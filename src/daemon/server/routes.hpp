#pragma once
// The daemon's route table and serve_http, the frame of the HTTP API.
#include <functional>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"
#include "daemon/server/port.hpp"

namespace wm::server {

// Every route of the API, bound to its handler over `state`.
Router build_router(const AppState& state);

struct ServeOptions {
  ServerOptions server;  // allowed_origins taken from the environment when empty
  BindOptions bind;
  // Called once the port is bound, before the first request is served (the
  // daemon starts its housekeeping only then, so a second instance refused
  // here never touches the first one's CLIs).
  std::function<void()> on_bound;
};

// Binds the first usable port from daemon_port(), publishes it as the bound
// port and serves until the process ends. Returns only with an error.
Task<Result<void>> serve_http(AppState state, ServeOptions options = {});

}  // namespace wm::server
