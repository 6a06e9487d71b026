#pragma once
// The HTTP API's port: the base port from the environment and the port the
// server actually bound, published once for everyone who needs it (the health
// route, and each CLI session's MCP configuration, whose tool server calls
// back into the daemon).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/runtime.hpp"

namespace wm {

inline constexpr uint16_t kDefaultPort = 7421;

// An unsigned 16-bit decimal number with one optional leading "+" (leading
// zeros allowed); nothing else.
std::optional<uint16_t> parse_port(std::string_view text);

// The process-wide bound port: 0 until the server has bound its listener.
uint16_t bound_port();
// Called once by the server after its bind; wakes `wait_bound_port` waiters.
void store_bound_port(uint16_t port);

// The bound port once bound; else BW_DAEMON_PORT when it parses; else 7421.
uint16_t daemon_port();

// The bound port, waiting up to `limit` for the server to bind; nullopt when
// the limit passes first. Cancellable.
Task<std::optional<uint16_t>> wait_bound_port(std::chrono::milliseconds limit);

}  // namespace wm
