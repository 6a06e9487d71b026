#pragma once
// The daemon's port: the base port from the environment, the port actually
// bound (published once for everyone who reports it), and the bind loop that
// refuses to start beside a live daemon.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/server/http.hpp"
#include "daemon/state/bound_port.hpp"

namespace wm::server {

inline constexpr unsigned kBindAttempts = 11;

// The port holder lives in the state library, where the CLI driver reads it.
using wm::bound_port;
using wm::daemon_port;
using wm::kDefaultPort;
using wm::parse_port;
using wm::store_bound_port;

struct BindOptions {
  unsigned attempts = kBindAttempts;
  std::chrono::milliseconds probe_timeout{1500};  // per probe attempt
  std::chrono::milliseconds probe_pause{150};     // between the two attempts
};

// True when something answers GET /v1/health on 127.0.0.1:port with a 2xx
// status (two attempts, each bounded by probe_timeout).
Task<bool> probe_live_daemon(uint16_t port, BindOptions opts = {});

// Binds the first usable port of base, base+1, ... (saturating at 65535).
// A busy port held by a live daemon ends the search with an error; a busy
// port nobody answers on is skipped; any other bind error ends the search.
Task<Result<ListenSocket>> bind_daemon_port(uint16_t base, BindOptions opts = {});

}  // namespace wm::server
