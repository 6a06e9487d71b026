/*
 * Reads the bridge settings from the environment into a shared, read-only BridgeConfig, or yields
 * none when the bridge is off or incomplete. Each variable goes through read_var, which uses the
 * supplied lookup when one is given and the process environment otherwise. The URL and token are
 * read only once the enable flag passes enabled_value.
 */
#include "daemon/bridge/config.hpp"

#include <cstdlib>
#include <limits>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace wm {

namespace {

std::optional<std::string> read_var(const EnvLookup& env, const char* name) {
  const char* v = env ? env(name) : std::getenv(name);
  // A value with invalid UTF-8 is treated exactly like a missing one.
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

bool enabled_value(const std::optional<std::string>& v) {
  if (!v) return false;
  if (*v == "1") return true;
  // Only a 4-character value can spell true: "TRUE" and "True" pass, " true" and "yes" do not.
  if (v->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*v)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_env_usize(std::string_view text) {
  // One leading + is allowed, but "+" alone is empty afterwards and gives none; "+42" gives 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: v*10+d fits only when v ≤ (max−d)/10, so "18446744073709551616",
    // one past the maximum, gives none instead of wrapping.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string device_token_hint(std::string_view token) {
  return std::string(kDeviceTokenPrefix) + sha256_hex(token).substr(0, 8) + "…";
}

std::shared_ptr<const BridgeConfig> bridge_config_from_env(const EnvLookup& env) {
  const bool on = enabled_value(read_var(env, "WM_BRIDGE_ENABLED"));
  std::optional<std::string> url, token;
  if (on) {
    url = read_var(env, "WM_BRIDGE_URL");
    token = read_var(env, "WM_BRIDGE_DEVICE_TOKEN");
  }
  // Any missing piece disables the whole bridge; the log line names the variables but never their
  // values.
  if (!on || !url || url->empty() || !token || token->empty()) {
    log::info(log::target::bridge,
              "bridge: disabled (set WM_BRIDGE_ENABLED=true + WM_BRIDGE_URL + "
              "WM_BRIDGE_DEVICE_TOKEN to enable)");
    return nullptr;
  }
  auto config = std::make_shared<BridgeConfig>();
  std::string_view trimmed = *url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  config->url = std::string(trimmed);
  config->token = std::move(*token);
  config->label = read_var(env, "WM_BRIDGE_DEVICE_LABEL");
  if (auto jobs = read_var(env, "WM_BRIDGE_MAX_CONCURRENT_JOBS")) {
    // A value that does not parse leaves 0, which means no cap, and the start goes on.
    config->max_concurrent_jobs = parse_env_usize(*jobs).value_or(0);
  }
  log::info(log::target::bridge, "bridge: enabled — endpoint={}, executorIdHint={}", config->url,
            device_token_hint(config->token));
  return config;
}

}  // namespace wm
