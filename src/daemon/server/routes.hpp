#pragma once
// The daemon's route table and serve_http, the frame of the HTTP API.
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/server/http.hpp"
#include "daemon/server/port.hpp"
#include "daemon/app_state.hpp"

namespace wm::server {

// Every route of the API, bound to its handler over `state`. Routes whose
// handlers are not built yet answer 404 with an empty body.
Router build_router(const AppState& state);

struct ServeOptions {
  ServerOptions server;  // allowed_origins taken from the environment when empty
  BindOptions bind;
};

// Binds the first usable port from daemon_port(), publishes it as the bound
// port and serves until the process ends. Returns only with an error.
Task<Result<void>> serve_http(AppState state, ServeOptions options = {});

}  // namespace wm::server
