#pragma once
// The bridge's configuration, read once at start from the WM_BRIDGE_
// variables. The device token never reaches a log line: only a hint of it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/bridge/endpoints.hpp"

namespace wm {

// The job service's fixed device-token prefix, the first part of the hint.
inline constexpr std::string_view kDeviceTokenPrefix = "wmbr_dt_";

// Reads one environment variable (null when unset); ::getenv by default.
using EnvLookup = std::function<const char*(const char*)>;

// An optional "+" and one or more decimal digits that fit in 64 bits;
// anything else is none.
std::optional<uint64_t> parse_env_usize(std::string_view text);

// The service prefix, the first 8 hex digits of the token's SHA-256, "…":
// names the device in a log line without giving away any of the token.
std::string device_token_hint(std::string_view token);

// The configuration when WM_BRIDGE_ENABLED is "1" or "true" (any case) and
// WM_BRIDGE_URL and WM_BRIDGE_DEVICE_TOKEN are set and not empty; none
// otherwise. Logs the enabled or the disabled line. A value that is not
// valid UTF-8 counts as unset.
std::shared_ptr<const BridgeConfig> bridge_config_from_env(const EnvLookup& env = {});

}  // namespace wm
